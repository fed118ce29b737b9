// The tone-mask texts from the input: either they parse or they are logged
// as bad; the masks written stay inside their registers.

#include "driver/tonemask.h"
#include "tests/driver/mem_transport.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = std::fopen("/dev/null", "w");
  auto logger = std::make_shared<Logger>();
  logger->log = sink;
  logger->sink = {sink, 1, false};
  auto t = std::make_shared<test::MemTransport>();
  RtlAdapter adapter(t, logger, {});

  const std::string text(reinterpret_cast<const char*>(data), size);
  quarnell::tonemask::parse_csi_spec(text);
  quarnell::tonemask::parse_nbi_mhz(text);
  // The same text as both knobs, on a channel chosen by its length.
  static const SelectedChannel kChannels[] = {{36, 0, CHANNEL_WIDTH_20, 0},
                                              {36, 1, CHANNEL_WIDTH_40, 0},
                                              {149, 0, CHANNEL_WIDTH_80, 0},
                                              {6, 2, CHANNEL_WIDTH_40, 0}};
  const SelectedChannel& ch = kChannels[size % 4];
  quarnell::tonemask::apply(adapter, logger, 2, ch, 2, text.c_str(), text.c_str());
  quarnell::tonemask::apply(adapter, logger, 3, ch, 2, text.c_str(), text.c_str());
  return 0;
}
