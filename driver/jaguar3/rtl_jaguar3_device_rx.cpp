// Receive side of the Jaguar3 radio: the driver RX loop over the bulk-IN
// stream (frames, firmware TX reports, PHY-status sums, CFO tracking, the
// TXBF gate), the PHY tuning thread that runs beside it, and the
// coex/PHY runtime thread.
//
// The completion callback runs on the transport's reaping thread: it
// works in place on the transfer, never allocates, and takes device_mutex
// only by try-lock, so it never waits behind a register operation.

#include "driver/clock.h"
#include "driver/events.h"
#include "driver/jaguar3/rtl_jaguar3_device.h"
#include "driver/jaguar3/rx_parse.h"
#include "driver/jaguar3/tx_desc.h"
#include "driver/stop_flag.h"
#include "driver/tonemask.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kTransfersInFlight = 8;
constexpr int kDefaultTransferBytes = 16384;
constexpr int kMinTransferBytes = 4096;
constexpr int kJaguar3Family = 3;

bool should_stop() { return g_quarnell_should_stop.load(); }

}  // namespace

// Clears an earlier StopRxLoop, whereas start_rx_loop called with clear_stop false honours a stop
// that came first.
void RtlJaguar3Device::StartRxLoop(RxCallback callback) { start_rx_loop(std::move(callback), true); }

// Sets the flag and returns without waiting; the loop ends when the transport next evaluates its
// stop predicate.
void RtlJaguar3Device::StopRxLoop() { rx_stop = true; }

void RtlJaguar3Device::start_rx_loop(RxCallback callback, bool clear_stop) {
  if (should_stop()) return;
  // One loop per device: a second start returns before it touches the
  // callback the running loop reads.
  if (rx_running.exchange(true)) return;
  // Both are declared before cleanup, so they are destroyed after its destructor has used them.
  std::atomic<bool> phy_stop{false};
  std::thread phy_thread;
  // Every exit clears the claim and ends the PHY thread: a joinable thread
  // left behind would end the process, and a claim left set would make
  // InitWrite refuse for good.
  struct Cleanup {
    RtlJaguar3Device& d;
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Cleanup() {
      // The claim is released last. Released before the join, it would let a second loop start
      // while this PHY thread was still ticking.
      stop = true;
      if (thread.joinable()) thread.join();
      d.rx_running = false;
    }
  } cleanup{*this, phy_stop, phy_thread};

  rx_callback = std::move(callback);
  if (clear_stop) {
    rx_stop = false;
  } else if (rx_stop) {
    return;
  }
  auto& clk = quarnell::clock();

  // Pending writes are flushed and given 200 ms before the filters are rewritten. The flag falls
  // only after both calls succeed, so after five failures the loop still runs and the next start
  // tries again. Each retry sleeps with device_mutex released.
  if (rx_filters_closed) {
    adapter.transport->flush_writes();
    clk.sleep_for(200ms);
    for (int attempt = 1; attempt <= 5; ++attempt) {
      try {
        std::lock_guard lock(device_mutex);
        hal.write_rx_filter_maps();
        hal.enable_rx_path();
        rx_filters_closed = false;
        logger->info("Jaguar3: RX filters re-opened + RX path enabled for concurrent TX+RX");
        break;
      } catch (const std::exception& ex) {
        logger->error("Jaguar3: RX-path restore failed ({}){}", ex.what(),
                      attempt == 5 ? " — giving up" : " — retrying");
        clk.sleep_for(250ms);
      }
    }
  }

  if (config.rx.csi_mask || config.rx.nbi) {
    std::lock_guard lock(device_mutex);
    quarnell::tonemask::apply(adapter, logger, kJaguar3Family, channel, 2,
                              config.rx.csi_mask ? config.rx.csi_mask->c_str() : nullptr,
                              config.rx.nbi ? config.rx.nbi->c_str() : nullptr);
  }

  if (config.rx.own_addr_only) {
    // The check serves a warning and nothing else, so a failed register read is swallowed and the
    // loop starts anyway.
    try {
      std::lock_guard lock(device_mutex);
      auto& t = *adapter.transport;
      if (t.read32(0x0610) == 0 && t.read16(0x0614) == 0) {
        logger->warn(
            "Jaguar3: rx.own_addr_only with MACID 00:00:00:00:00:00: no unicast passes until "
            "SetAckResponder or a station or beacon arm sets an identity");
      }
    } catch (const std::exception&) {
    }
  }

  logger->info("Jaguar3: entering RX loop (kernel-style async URB queue)");

  rx_run = RxRun{};
  if (config.cfo.track) {
    try {
      // The mask clears bits 10 to 23, the two seven-bit fields that cfo_step fills, and keeps the
      // rest as the base for each later write. Without a valid base cfo_step does nothing.
      rx_run.cfo_base = adapter.transport->read32(0x1040) & 0xFF0003FF;
      rx_run.cfo_base_valid = true;
    } catch (const std::exception&) {
      logger->info("Jaguar3 cfo.track: 0x1040 base read failed — disabled");
    }
  }

  // The runtime thread already ticks phydm in coex_runtime_loop; a second ticker beside it would
  // double the rate.
  if (!runtime_thread.joinable()) {
    phy_thread = std::thread([this, &phy_stop] { phy_thread_loop(phy_stop); });
  }
  rx_run.cfo_deadline = clk.now() + 2s;

  // An unset size becomes 16384 bytes, and a small one is raised: 1024 becomes 4096.
  int size = config.rx.buffer_bytes.value_or(kDefaultTransferBytes);
  size = std::max(size, kMinTransferBytes);
  // The completion runs inside the transport's completion handling, which
  // must not be unwound: an exception of the caller's callback ends the
  // loop through the stop predicate and leaves start_rx_loop afterwards.
  std::exception_ptr failure;
  // The exception is stored before this flag is set with release order, so whoever reads the flag
  // as true with acquire order also sees the exception. Completions arriving after that are
  // ignored.
  std::atomic<bool> failed{false};
  adapter.transport->rx_loop(
      size, kTransfersInFlight,
      [this, &failure, &failed](const uint8_t* data, int length) {
        if (failed.load(std::memory_order_acquire)) return;
        try {
          on_rx_completion(data, length);
        } catch (...) {
          failure = std::current_exception();
          failed.store(true, std::memory_order_release);
        }
      },
      [this, &failed] { return failed.load() || rx_stop.load() || should_stop(); });
  if (failed.load(std::memory_order_acquire)) std::rethrow_exception(failure);
}

// Sleeps in 100 ms slices so that the join in start_rx_loop waits little, while the tick itself
// comes every two seconds. Adding to the deadline, not to the current time, keeps the pace from
// drifting.
void RtlJaguar3Device::phy_thread_loop(std::atomic<bool>& stop) {
  auto& clk = quarnell::clock();
  auto deadline = clk.now() + 2s;
  try {
    while (!stop && !should_stop()) {
      clk.sleep_for(100ms);
      if (stop || should_stop()) break;  // no tick once the loop is ending
      if (clk.now() >= deadline) {
        std::lock_guard lock(device_mutex);
        phydm.tick(channel.channel, !edcca_gate, !config.tuning.no_dig);
        deadline += 2s;
      }
    }
  } catch (...) {
    // The tuning is an extra: the loop goes on without it.
  }
}

// Called for each completion, but acts about every two seconds. When device_mutex is busy the
// deadline stays where it was, so the next completion tries again.
void RtlJaguar3Device::cfo_step() {
  if (!config.cfo.track || !rx_run.cfo_base_valid) return;
  if (quarnell::clock().now() < rx_run.cfo_deadline) return;
  std::unique_lock lock(device_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  rx_run.cfo_deadline += 2s;
  const int32_t held = xtal_cap;
  // A negative xtal_cap means that no value is held yet; stepping then starts from 32.
  const int cap = held < 0 ? 32 : held;
  auto& ct = cfo_track;
  if (ct.samples == 0) return;
  // Mean raw offset times 2.5: a sum of 480 over 100 samples gives 4.8 * 2.5 = 12. The sums are
  // then cleared so that the next window measures the effect of this step alone.
  const double cfo = double(ct.tail_sum) / double(ct.samples) * 2.5;
  ct.tail_sum = 0;
  ct.samples = 0;
  const double a = std::fabs(cfo);
  // Learns which way the crystal setting moves the offset. If the last step made things worse by
  // more than 1.0, say from 12.0 to 13.5, the direction is flipped for this and later steps.
  if (ct.stepped_last && a > ct.last_abs_cfo + 1.0) ct.inverted = !ct.inverted;
  ct.stepped_last = false;
  // Two thresholds stop the tracking from flapping: it starts above 11 and ends at 10 or below. An
  // offset of 10.5 keeps a running correction going but does not start one.
  if (!ct.active) {
    if (!(a > 11.0)) {
      ct.last_abs_cfo = a;
      return;
    }
    ct.active = true;
  } else if (a <= 10.0) {
    ct.active = false;
    ct.last_abs_cfo = a;
    return;
  }
  // One unit a window, held within 0 to 127. At either end next equals cap, nothing is written,
  // and stepped_last stays false so the direction is not judged on a step that never happened.
  const int step = ((cfo > 0) != ct.inverted) ? 1 : -1;
  const int next = std::clamp(cap + step, 0, 127);
  ct.last_abs_cfo = a;
  if (next == cap) return;
  ct.stepped_last = true;
  // Multiplying by 0x20400 puts the same seven-bit value at bit 10 and at bit 17. For 32 this is
  // 0x8000 plus 0x400000, or 0x408000.
  adapter.rtw_write<uint32_t>(0x1040, uint32_t(next) * 0x20400 | rx_run.cfo_base);
  xtal_cap = next;
  lock.unlock();
  logger->info("Jaguar3 cfo.track: cfo~{} (raw*2.5) xtal_cap=0x{:02x}", int(cfo), next);
}

// Zero stands for a missing reading throughout. A frame without power on path 0 adds nothing to
// the link sums, though path 1 can still count in rx_paths.
void RtlJaguar3Device::rx_statistics(const Packet& p, uint8_t page) {
  const int p_a = p.power[0];
  const int s = p.snr[0];
  const int e = p.evm[0];
  if (p_a != 0) {
    std::lock_guard lock(rx_stats_mutex);
    auto& st = rx_stats;
    ++st.power_frames;
    st.power_sum += p_a;
    st.power_max = std::max(st.power_max, p_a);
    if (s != 0) {
      st.snr_sum += s;
      ++st.snr_count;
      st.snr_min = std::min(st.snr_min, s);
    }
    if (e != 0) {
      st.evm_sum += e;
      ++st.evm_count;
    }
    if (s != 0) {
      // Raw power less 110 is dBm and the SNR is in half decibels. Power 60 with SNR 40 gives -50
      // - 20 = -70 dBm of noise.
      st.noise_sum_dbm += (p_a - 110) - 0.5 * s;
      ++st.noise_count;
    }
  }
  {
    std::lock_guard lock(rx_paths.mutex);
    rx_paths.paths = 2;
    for (size_t path = 0; path < 2; ++path) {
      if (p.power[path] == 0) continue;
      rx_paths.rssi_sum[path] += p.power[path];
      ++rx_paths.rssi_count[path];
      if (p.snr[path] != 0) {
        rx_paths.snr_sum[path] += p.snr[path];
        ++rx_paths.snr_count[path];
      }
      // The mask skips a reading that has nothing but bit 7 set, as well as plain zero.
      if (p.evm[path] & 0x7F) {
        rx_paths.evm_sum[path] += p.evm[path];
        ++rx_paths.evm_count[path];
      }
    }
    if (p.power[0] != 0 || p.power[1] != 0) ++rx_paths.frames;
  }
  // The tail offset is taken from page 1 reports. The sums are filled here and drained by
  // cfo_step, both called from on_rx_completion.
  if (page == 1 && config.cfo.track) {
    cfo_track.tail_sum += p.cfo_tail_a;
    ++cfo_track.samples;
  }
}

// Looks for a VHT compressed beamforming report from the chosen peer: category 0x15 and action 0
// follow the 24-byte header, hence the minimum of 26 bytes, and the sender's address is at offset
// 10. Matches are counted even after steering is on.
void RtlJaguar3Device::txbf_check(const uint8_t* f, size_t length, bool crc_error) {
  if (!txbf_pending || crc_error || length < 26) return;
  if (f[24] != 0x15 || f[25] != 0x00) return;
  if (std::memcmp(f + 10, txbf_peer.data(), 6) != 0) return;
  ++cbr_count;
  if (txbf_applied) return;
  // A busy lock costs nothing but time: txbf_applied stays false and the peer's next report tries
  // again.
  std::unique_lock lock(device_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  try {
    uint32_t v = adapter.transport->read32(0x042C);
    v &= ~(1u << 9 | 1u << 10 | 1u << 11 | 1u << 15);
    v |= 1u << 9 | 1u << 15;
    // Bits 9 and 15 are set at any width. Code 1 adds bit 10, and code 2 or above adds bits 10 and
    // 11.
    const uint8_t w = bw_code;
    if (w != 0) v |= 1u << 10;
    if (w >= 2) v |= 1u << 11;
    adapter.rtw_write<uint32_t>(0x042C, v);
    txbf_applied = true;
    lock.unlock();
    logger->info("Jaguar3 BF: CBR from peer ingested — TXBF apply ENABLED (steering subsequent TX)");
  } catch (const std::exception&) {
  }
}

// Walks the descriptors packed into one transfer, each giving the offset of the next. cfo_step
// runs first, so the tracking also advances on empty completions.
void RtlJaguar3Device::on_rx_completion(const uint8_t* data, int length) {
  cfo_step();
  const uint64_t completion = ++rx_run.completions;
  if (completion <= 8) logger->info("Jaguar3 RX: async completion #{} -> {} bytes", completion, length);
  if (!data || length < int(jaguar3::kRxDescBytes)) return;
  const size_t len = size_t(length);
  size_t off = 0;
  while (off + jaguar3::kRxDescBytes <= len) {
    const uint8_t* desc = data + off;
    const size_t remaining = len - off;
    jaguar3::RxDescInfo info;
    // The next offset comes from this descriptor, so when it cannot be parsed the rest of the
    // transfer is given up.
    if (!jaguar3::read_rx_desc(desc, remaining, info)) {
      quarnell::emit_rx_parse_abort(logger->sink, desc, remaining, int64_t(off), length,
                                    int64_t(info.frame_length), int64_t(info.drvinfo_bytes),
                                    int64_t(info.shift), rx_run.aborts);
      return;
    }
    if (rx_callback) {
      Packet p;
      const int page = jaguar3::fill_rx_packet(desc, info, bw_code, p);
      // Firmware messages and frames with a CRC error still reach the callback. They are kept out
      // of the statistics, where their readings would distort the averages.
      if (info.c2h) {
        quarnell::TxReport report;
        if (jaguar3::parse_c2h_tx_report(p.data, p.data_length, report)) {
          DeliverTxReport(logger->sink, report, "halmac");
        }
      } else if (page >= 0 && !p.crc_err) {
        rx_statistics(p, uint8_t(page));
      }
      if (!info.c2h) txbf_check(p.data, p.data_length, p.crc_err);
      rx_callback(p);
    }
    const uint64_t frame = ++rx_run.frames;
    if (frame <= 5) {
      const uint32_t w0 = jaguar3::le32(desc);
      logger->info("Jaguar3 RX: frame len={} rate={} crc={}", info.frame_length,
                   jaguar3::le32(desc + 12) & 0x7F, (w0 >> 14) & 1);
    }
    off += info.next_offset;
  }
}

// Picks firmware TX reports out of a raw transfer and ignores the frames. coex_runtime_loop uses
// it while no RX loop is there to deliver them.
void RtlJaguar3Device::deliver_tx_reports(const uint8_t* data, size_t len) {
  size_t off = 0;
  while (off + jaguar3::kRxDescBytes <= len) {
    jaguar3::RxDescInfo info;
    if (!jaguar3::read_rx_desc(data + off, len - off, info)) break;
    quarnell::TxReport report;
    if (info.c2h && jaguar3::parse_c2h_tx_report(data + off + info.frame_offset, info.frame_length, report)) {
      DeliverTxReport(logger->sink, report, "halmac");
    }
    off += info.next_offset;
  }
}

void RtlJaguar3Device::coex_runtime_loop() {
  auto& clk = quarnell::clock();
  std::vector<uint8_t> buf(16384, 0);
  uint64_t tick = 0;
  uint64_t failures = 0;
  uint64_t reads = 0;
  uint64_t c2h = 0;
  auto next_tick = clk.now();
  if (runtime_stop) return;
  while (!should_stop()) {
    auto& t = *adapter.transport;
    // The bulk-IN stream has one reader at a time: while the RX loop runs, this thread sleeps and
    // leaves the data to it.
    if (!t.is_usb() || rx_running) {
      clk.sleep_for(200ms);
    } else {
      const int n = t.rx_raw(buf.data(), int(buf.size()), 200);
      if (n >= int(jaguar3::kRxDescBytes)) {
        const size_t len = std::min(size_t(n), buf.size());
        ++reads;
        // Looks at the first descriptor alone, so the figure counts transfers that begin with a
        // firmware message, not messages.
        if ((jaguar3::le32(buf.data() + 8) >> 28) & 1) ++c2h;
        if (config.tx.report != 0) deliver_tx_reports(buf.data(), len);
      }
    }
    // next_tick starts at the current time, so the first tick runs in the first pass. A step that
    // throws skips the remaining ones, and the next tick begins again from the top.
    if (clk.now() >= next_tick) {
      const char* failed = nullptr;
      std::string text;
      try {
        std::lock_guard lock(device_mutex);
        hal.rfk->coex_run_5g();
        hal.rfk->pwr_track();
        phydm.tick(channel.channel, !edcca_gate, !config.tuning.no_dig);
        hal.fw_update_wl_phy_info();
        hal.fw_set_pwr_mode_active();
        hal.send_h2c_raw(0x161, 0);
      } catch (const std::exception& ex) {
        // The text is copied because the exception, and the string it owns, is gone once the
        // handler ends.
        text = *ex.what() ? ex.what() : "exception";
        failed = text.c_str();
      } catch (...) {
        failed = "unknown exception";
      }
      if (failed) {
        ++failures;
        // Logs failures 1 to 3 and then every fifteenth in a row, so a dead device does not flood
        // the log. Successful ticks are thinned in the same way, and failed ones do not advance
        // tick.
        if (failures < 4 || failures % 15 == 0) {
          logger->error("Jaguar3 coex: tick {} failed ({}) — {} consecutive", tick + 1, failed, failures);
        }
      } else {
        if (failures > 0) {
          logger->info("Jaguar3 coex: tick {} recovered after {} consecutive failures", tick + 1, failures);
          failures = 0;
        }
        ++tick;
        if (tick < 4 || tick % 15 == 0) {
          logger->info("Jaguar3 coex: tick {} (bulk-IN reads={}, C2H={})", tick, reads, c2h);
        }
      }
      next_tick += 2s;
    }
    if (runtime_stop) break;
  }
}
