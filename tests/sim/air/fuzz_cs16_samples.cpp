// The recording reader on arbitrary sample files: the first byte picks the
// claimed sample count and how path B relates, the rest is path A's file.
#include "sim/air/cs16.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

namespace {

// Made once per process and then reused, so each input overwrites the same three files instead of
// leaving new ones behind. If no folder can be made, they go straight into /tmp.
const std::string& folder() {
  static const std::string dir = [] {
    char name[] = "/tmp/fuzz_cs16_XXXXXX";
    const char* made = mkdtemp(name);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

void put(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::string base = folder() + "/r";
  const char* claims[] = {"0", "1", "100", "1e30", "3.5", "8192"};
  // For example, mode 0x1A is 26: 26 % 6 = 2 claims 100 samples, bit 3 is set and names a path B
  // file, and 1 % 3 + 1 = 2 leaves that file half of path A's bytes.
  const std::string side = std::string(R"({"format":"cs16","sample_rate":40000000,"centre_hz":5.8e9,)") +
                           R"("shift_hz":0,"samples":)" + claims[mode % 6] +
                           R"(,"source":"fuzz","gain_db":1)" + ((mode & 8) ? R"(,"path_b":"r_b.cs16")" : "") +
                           "}";
  put(base + ".json", reinterpret_cast<const uint8_t*>(side.data()), side.size());
  put(base + ".cs16", data + 1, size - 1);
  put(base + "_b.cs16", data + 1, (size - 1) / ((mode >> 4) % 3 + 1));
  try {
    sim::Cs16Reader reader(base + ".json");
    std::vector<int16_t> a(2 * 300), b(2 * 300);
    while (reader.read(a.data(), b.data(), 300) > 0) {
    }
    // The loop above has run to the end of the recording, so without going back read_bank would
    // find nothing left to read.
    reader.seek(0);
    std::vector<uint8_t> bank(65536);
    while (reader.read_bank(bank.data())) {
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
