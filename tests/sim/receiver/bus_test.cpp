// The simulated receiver on the fake USB bus: which adapter an open takes,
// what its link speed makes of the receiver's info, and the stream's end
// when the adapter leaves the bus.

#include "sampler/receiver.h"
#include "sim/receiver/control.h"
#include "tests/sim/usb/bus_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using sim::usb::device;
using wsdr::RxState;

// Speed codes as the fake bus takes them in a device entry. The table of open cases also uses 5,
// for SuperSpeed Plus, which must count as USB 3.
constexpr int kHigh = 3;   // USB 2
constexpr int kSuper = 4;  // USB 3

// One instance serves the whole process, so settings made in one test would reach the next if the
// fixture did not reset it.
sim::ReceiverControl& control() { return sim::ReceiverControl::instance(); }

// Supplies banks of 65,536 zero bytes. These tests look at states and bank counts, not at sample
// values, so the settings and skips need no effect.
class SilentSource final : public sim::BankSource {
 public:
  void begin_run(double, int) override {}
  void set_gain_db(double) override {}
  void render_bank(uint8_t* out) override { std::memset(out, 0, 65'536); }
  void skip_banks(uint64_t) override {}
};

// Bounded, so that a broken case fails instead of hanging.
template <typename Cond>
bool eventually(Cond cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last try after the deadline, in case the thread was held up and the condition came true
  // during the final sleep.
  return cond();
}

class ReceiverOnBus : public sim::usb::test::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    control().reset();
    control().set_pacing(sim::Pacing::stepped);
    // The control gets a factory and not a source, so a fresh source can be made whenever one is
    // needed.
    control().set_source([] { return std::make_unique<SilentSource>(); });
  }
  void TearDown() override {
    // The receiver goes first: its stream may still be running on the control's source and on the
    // bus, which the next two lines take away.
    receiver_.reset();
    control().reset();
    BusFixture::TearDown();
  }

  void open() {
    // Each call makes a new Receiver, and the previous one is destroyed by the assignment, before
    // open() runs. The counters in status() therefore start afresh, and after a failed open
    // receiver_ still points to a closed receiver.
    receiver_ = std::make_unique<wsdr::Receiver>(nullptr);
    wsdr::RxSettings s;
    s.freq_hz = 5'800'000'000.0;
    s.rate_sel = 1;
    receiver_->open(0xB812, s, -1, "", -1);
  }
  void unplug(int id) {
    // The entry stays in the bus file and is only marked as away, for 1e6 seconds, longer than any
    // test runs. Setting away_until to 0 brings the same adapter back.
    change(id, [](json& d) { d["away_until"] = sim::usb::now_s() + 1e6; });
  }

  std::unique_ptr<wsdr::Receiver> receiver_;
};

TEST_F(ReceiverOnBus, OpenTakesTheFirstAdapterOnTheBus) {
  auto away = [](json d) {
    d["away_until"] = sim::usb::now_s() + 1e6;
    return d;
  };
  auto without_descriptor = [](json d) {
    d["descriptor_error"] = -1;
    return d;
  };
  struct Expect {
    bool usb3;
    int fastest_shift;
  };
  struct {
    char const* name;
    std::vector<json> devices;
    std::optional<Expect> expect;  // none: "adapter not found"
  } const cases[] = {
      {"empty bus", {}, std::nullopt},
      {"RTL8812BU on USB 2", {device(0x0BDA, 0xB812, 2, {1}, kHigh)}, Expect{false, 4}},
      {"RTL8812BU on USB 3", {device(0x0BDA, 0xB812, 2, {1}, kSuper)}, Expect{true, 1}},
      {"SuperSpeed Plus", {device(0x0BDA, 0xB812, 2, {1}, 5)}, Expect{true, 1}},
      {"alias on USB 3", {device(0x2357, 0x0138, 1, {4}, kSuper)}, Expect{true, 1}},
      {"last alias on USB 2", {device(0x2357, 0x012D, 1, {4}, kHigh)}, Expect{false, 4}},
      {"another chip only", {device(0x0BDA, 0xC812, 1, {3}, kSuper)}, std::nullopt},
      {"right product of another vendor", {device(0x1234, 0xB812, 1, {3}, kSuper)}, std::nullopt},
      {"adapter off the bus", {away(device(0x0BDA, 0xB812, 2, {1}, kSuper))}, std::nullopt},
      {"descriptor unreadable", {without_descriptor(device(0x0BDA, 0xB812, 2, {1}, kSuper))}, std::nullopt},
      {"another chip listed first",
       {device(0x0BDA, 0xC812, 1, {3}, kSuper), device(0x0BDA, 0xB812, 2, {1}, kHigh)},
       Expect{false, 4}},
      {"two adapters: the first",
       {device(0x0BDA, 0xB812, 2, {1}, kSuper), device(0x0BDA, 0xB812, 3, {1}, kHigh)},
       Expect{true, 1}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole device list, so nothing plugged in for the previous case remains.
    sim::usb::write_bus(path_, json{{"devices", c.devices}});
    // The bus, not the script, says which link the adapter is on.
    control().set_usb3(!(c.expect && c.expect->usb3));
    if (!c.expect) {
      try {
        open();
        ADD_FAILURE() << "opened";
      } catch (wsdr::OpenError const& e) {
        EXPECT_EQ(e.code(), wsdr::OpenError::kNotFound);
        EXPECT_STREQ(e.what(), "adapter not found");
      }
      EXPECT_EQ(receiver_->status().state, RxState::closed);
      continue;
    }
    ASSERT_NO_THROW(open());
    EXPECT_EQ(receiver_->info.usb3, c.expect->usb3);
    EXPECT_EQ(receiver_->info.fastest_shift, c.expect->fastest_shift);
    // open() asks for rate_sel 1. On USB 2 the fastest shift is 4, so the setting must be raised
    // to 4; on USB 3 it stays at 1.
    EXPECT_EQ(receiver_->settings().rate_sel, std::max(1, c.expect->fastest_shift));
  }
}

TEST_F(ReceiverOnBus, ScriptedOpenFailuresStillApply) {
  plug(device(0x0BDA, 0xB812, 2, {1}, kSuper));
  // Only the next open fails, which is why the second open() below must succeed with the same
  // adapter.
  control().fail_opens(1, std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_THROW(
      {
        try {
          open();
        } catch (std::runtime_error const& e) {
          EXPECT_STREQ(e.what(), "boom");
          // Thrown on so that the surrounding EXPECT_THROW still sees it; the inner catch is there
          // only to check the text, which shows that the scripted error arrived unchanged.
          throw;
        }
      },
      std::runtime_error);
  EXPECT_NO_THROW(open());
}

TEST_F(ReceiverOnBus, AdapterLeavingTheBusEndsTheStreamAsLost) {
  for (sim::Pacing pacing : {sim::Pacing::stepped, sim::Pacing::real_time}) {
    SCOPED_TRACE(pacing == sim::Pacing::stepped ? "stepped" : "real time");
    // Clears the adapter of the previous pass. An open takes the first adapter on the bus, so a
    // leftover could be opened in place of the one that is unplugged below.
    sim::usb::write_bus(path_, json{{"devices", json::array()}});
    const int id = plug(device(0x0BDA, 0xB812, 2, {1}, kSuper));
    control().set_pacing(pacing);
    open();
    receiver_->start([](uint8_t const*, size_t, wsdr::BankMeta const&) {});
    if (pacing == sim::Pacing::stepped) {
      // In stepped pacing banks come only when asked for, while in real time they arrive on their
      // own. The wait that follows serves both.
      ASSERT_TRUE(control().step(2));
    }
    ASSERT_TRUE(eventually([&] { return receiver_->status().banks >= 2; }));
    ASSERT_EQ(receiver_->status().state, RxState::streaming);

    unplug(id);
    // The worker must have ended before the status is read, so that state, error text and fault
    // count are final.
    ASSERT_TRUE(eventually([&] { return !receiver_->status().worker_alive; }));
    const wsdr::RxStatus s = receiver_->status();
    EXPECT_EQ(s.state, RxState::lost);
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(s.error.rfind("adapter lost: ", 0), 0u) << s.error;
    EXPECT_EQ(s.last_fault, s.error);
    EXPECT_EQ(s.fault_reason, 0);
    EXPECT_EQ(s.faults, 1u);

    // Back on the bus, it opens and streams again.
    change(id, [](json& d) { d["away_until"] = 0; });
    ASSERT_NO_THROW(open());
    receiver_->start([](uint8_t const*, size_t, wsdr::BankMeta const&) {});
    if (pacing == sim::Pacing::stepped) {
      ASSERT_TRUE(control().step(1));
    }
    // This is a new Receiver with its own count, so any bank at all proves that the second stream
    // runs.
    EXPECT_TRUE(eventually([&] { return receiver_->status().banks > 0; }));
    EXPECT_TRUE(receiver_->status().worker_alive);
    // Ends the stream before the next pass empties the bus and changes the pacing; otherwise the
    // running worker would see its adapter vanish.
    receiver_.reset();
  }
}

TEST_F(ReceiverOnBus, AdapterGoneBeforeTheStartIsLostAtOnce) {
  const int id = plug(device(0x0BDA, 0xB812, 2, {1}, kHigh));
  open();
  unplug(id);
  // The start itself does not report the loss; the worker finds it. No bank is ever stepped here,
  // so the worker must notice the missing adapter without waiting for one, and nothing may be
  // delivered.
  receiver_->start([](uint8_t const*, size_t, wsdr::BankMeta const&) {});
  ASSERT_TRUE(eventually([&] { return !receiver_->status().worker_alive; }));
  EXPECT_EQ(receiver_->status().state, RxState::lost);
  EXPECT_EQ(control().delivered(), 0u);
}

}  // namespace
