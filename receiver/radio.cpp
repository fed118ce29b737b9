// The controller object: construction, opening and closing the adapter, and
// the bank callback that takes every bank into the bank queue.

#include "receiver/radio.h"

#include "driver/logger.h"
#include "receiver/log.h"
#include "receiver/threads.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

namespace zk {
namespace {

constexpr uint16_t kChipPid = 0xB812;
constexpr double kStartHz = 5'769'000'000.0;  // where every open starts

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace


Radio::Radio(FrameSink sink) : gate(std::move(sink)) {
  video.searching = true;
  // The adapter's DC filter as it usually is; the repair measures it itself.
  for (DcRestore* restorer : {&repair.restorer_a, &repair.restorer_b}) {
    restorer->reset(20'000'000.0);
    restorer->set_tau(5.6e-6);
    restorer->ease_over(0.5);
  }
  repair.enabled.store(true);
}

Radio::~Radio() {
  close();
  end_hdz();
}

void Radio::open(int fd) {
  close();

  auto driver_log = std::make_shared<Logger>();
  driver_log->level = 1;
  driver_log->log = stderr;
  driver_log->sink = quarnell::EventSink{stdout, 0, true};
  auto rx = std::make_unique<wsdr::Receiver>(driver_log);

  wsdr::RxSettings settings;
  settings.freq_hz = kStartHz;
  settings.centre_hz = 0;
  settings.rate_sel = 1;
  settings.allow_40mhz = true;
  settings.keep_chip_gain = false;
  settings.gain_db = 15;
  settings.allow_gapped = false;
  settings.urb_depth = parse_urb_depth(std::getenv("WSDR_URB_DEPTH"));

  logf(kInfo, "radio: opening adapter (%s)", fd < 0 ? "bus scan" : "host fd");
  rx->open(kChipPid, settings, -1, "", fd);

  const wsdr::RxInfo info = rx->info;
  logf(kInfo, "radio: %s, USB %s, fastest continuous rate %.1f MS/s", info.chip.c_str(), info.usb3 ? "3" : "2",
       rate_of_shift(info.fastest_shift) / 1e6);
  if (!info.usb3) {
    settings.rate_sel = info.fastest_shift;
    rx->set(settings);
  }

  {
    std::lock_guard lock(state_mutex);
    usb3 = info.usb3;
    chip = info.chip;
    max_gain_db = info.max_gain_db;
    rf_paths = info.paths;
    adapter_open = true;
    mode = kIdle;
    ++generation;
    hdz_dropped = 0;
    freq_hz = kStartHz;
    rate_shift = settings.rate_sel;
    fallback.adapter_opened();
    receiver_dead = false;
    receiver_wedged = false;
  }
  bank_count.store(0);
  bank_dropped.store(0);
  stop.store(false);

  {
    std::lock_guard lock(receiver_mutex);
    receiver = std::move(rx);
  }
  // From here on a failure must not leave threads or a half-open receiver
  // behind: close, then let the caller see the original error.
  try {
    decode_queue.dropped.store(0);
    gate.reset();
    faults_seen = 0;
    running.store(false);
    load_at_ms.store(now_ms());  // the dsp thread's load counts from its start
    dsp_thread = std::thread([this] { dsp_loop(); });
    decode_thread = std::thread([this] { decode_loop(); });
    receiver->start([this](uint8_t const* bytes, size_t length, wsdr::BankMeta const& meta) {
      on_bank(bytes, length, meta);
    });
    running.store(true);
  } catch (...) {
    close();
    throw;
  }
}

void Radio::close() {
  {
    std::lock_guard lock(bank_mutex);
    stop.store(true);
  }
  bank_ready.notify_all();

  // Only this thread replaces or removes the receiver, so it may be used
  // outside the lock here.
  wsdr::Receiver* rx = nullptr;
  {
    std::lock_guard lock(receiver_mutex);
    rx = receiver.get();
  }
  if (rx != nullptr) rx->stop();
  if (dsp_thread.joinable()) dsp_thread.join();

  end_hdz();

  {
    std::lock_guard lock(decode_queue.mutex);
  }
  decode_queue.not_empty.notify_all();
  if (decode_thread.joinable()) decode_thread.join();
  {
    std::lock_guard lock(decode_queue.mutex);
    decode_queue.items.clear();
  }
  front_end.reset();
  recording->close();

  std::unique_ptr<wsdr::Receiver> old;
  {
    std::lock_guard lock(receiver_mutex);
    old = std::move(receiver);
  }
  if (old) {
    old->close();
    old.reset();
    logf(kInfo, "radio: closed");
  }

  {
    std::lock_guard lock(state_mutex);
    adapter_open = false;
    mode = kIdle;
  }
  std::lock_guard lock(bank_mutex);
  banks.clear();
}

bool Radio::dead() const {
  std::lock_guard lock(state_mutex);
  return receiver_dead;
}

bool Radio::is_open() const {
  std::lock_guard lock(state_mutex);
  return adapter_open;
}

bool Radio::superspeed() const {
  std::lock_guard lock(state_mutex);
  return usb3;
}

Combiner::Stats Radio::combine_status() const {
  std::lock_guard lock(state_mutex);
  return antenna_status.stats;
}

void Radio::set_conceal(bool on) { gate.conceal.store(on); }

void Radio::set_fast_cores(bool on) { fast_cores.store(on); }

void Radio::on_bank(uint8_t const* bytes, size_t length, wsdr::BankMeta const& meta) {
  const double arrival_s = steady_seconds();

  // The sampler's worker is not ours to start, so it is raised here, on the
  // first bank each worker hands over.
  thread_local bool boosted = false;
  if (!boosted) {
    boosted = true;
    boost_thread("usb stream");
  }

  std::vector<uint8_t> buffer;
  {
    std::lock_guard lock(bank_mutex);
    if (!byte_pool.empty()) {
      buffer = std::move(byte_pool.back());
      byte_pool.pop_back();
    }
  }
  // The copy is the long part; the lock is held only for the pool and queue.
  if (length > 0) {
    buffer.assign(bytes, bytes + length);
  } else {
    buffer.clear();
  }

  {
    std::lock_guard lock(bank_mutex);
    if (banks.size() >= bank_cap) {
      byte_pool.push_back(std::move(banks.front().bytes));
      banks.pop_front();
      bank_dropped.fetch_add(1);
    }
    banks.push_back(Bank{std::move(buffer), meta, arrival_s - meta.age_us * 1e-6});
  }
  bank_count.fetch_add(1);
  bank_ready.notify_one();
}

void Radio::give_back(std::vector<uint8_t>&& buffer) {
  std::lock_guard lock(bank_mutex);
  if (byte_pool.size() < bank_cap) byte_pool.push_back(std::move(buffer));
}

bool Radio::has_receiver() {
  std::lock_guard lock(receiver_mutex);
  return receiver != nullptr;
}

wsdr::RxStatus Radio::receiver_status() {
  std::lock_guard lock(receiver_mutex);
  if (receiver) return receiver->status();
  return wsdr::RxStatus{};
}

}  // namespace zk
