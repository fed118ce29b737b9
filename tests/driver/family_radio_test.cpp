// The least family radios: they keep what they are given, make no transfer,
// store the channel and quiesce the transport when they go.

#include "driver/jaguar2/rtl_jaguar2_device.h"
#include "driver/jaguar3/rtl_jaguar3_device.h"
#include "driver/stop_flag.h"
#include "tests/driver/log_capture.h"
#include "tests/driver/mem_transport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

namespace {

using testing_driver::LogCapture;
using test::MemTransport;

struct Fixture {
  LogCapture log;
  std::shared_ptr<MemTransport> t = std::make_shared<MemTransport>();
  quarnell::DeviceConfig config;
  RtlAdapter adapter() { return RtlAdapter(t, log.logger, config); }
};

template <typename Radio, typename Variant>
std::unique_ptr<IRadio> make(Fixture& f, Variant v) {
  RtlAdapter a = f.adapter();
  f.t->log.clear();
  return std::make_unique<Radio>(std::move(a), f.log.logger, v, f.config);
}

TEST(FamilyRadio, ConstructionMakesNoTransferAndKeepsItsArguments) {
  Fixture f;
  f.config.tuning.xtal_cap = 31;
  auto radio = make<RtlJaguar2Device>(f, jaguar2::ChipVariant::kRtl8822b);
  EXPECT_TRUE(f.t->log.empty());
  auto& j2 = static_cast<RtlJaguar2Device&>(*radio);
  EXPECT_EQ(j2.variant(), jaguar2::ChipVariant::kRtl8822b);
  EXPECT_EQ(j2.config().tuning.xtal_cap, 31);
  EXPECT_EQ(j2.adapter().transport.get(), f.t.get());
}

TEST(FamilyRadio, Jaguar3NamesItsVariant) {
  struct Row {
    jaguar3::ChipVariant variant;
    const char* line;
  };
  const Row rows[] = {
      {jaguar3::ChipVariant::kRtl8822c, "RtlJaguar3Device constructed (8822C/CU)"},
      {jaguar3::ChipVariant::kRtl8822e, "RtlJaguar3Device constructed (8822E/EU)"},
  };
  for (const auto& row : rows) {
    Fixture f;
    auto radio = make<RtlJaguar3Device>(f, row.variant);
    EXPECT_EQ(f.log.messages().back(), row.line);
    EXPECT_TRUE(f.t->log.empty());
  }
}

// Both radios bring their chips up and tune them for real: their stored
// channel and tick shift by width are tested on the emulated chips
// (tests/driver/jaguar2, tests/driver/jaguar3).

TEST(FamilyRadio, DestructionQuiescesTheTransport) {
  Fixture f;
  auto j2 = make<RtlJaguar2Device>(f, jaguar2::ChipVariant::kRtl8822b);
  auto j3 = make<RtlJaguar3Device>(f, jaguar3::ChipVariant::kRtl8822e);
  EXPECT_EQ(f.t->quiesced, 0);
  j2.reset();
  EXPECT_EQ(f.t->quiesced, 1);
  j3.reset();
  EXPECT_EQ(f.t->quiesced, 2);
  // The radios held the only other references to the transport.
  EXPECT_EQ(f.t.use_count(), 1);
}

TEST(StopFlag, HandlerSetsIt) {
  EXPECT_FALSE(g_quarnell_should_stop.load());
  install_quarnell_signal_handlers();
  std::raise(SIGTERM);
  EXPECT_TRUE(g_quarnell_should_stop.load());
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
}

}  // namespace
