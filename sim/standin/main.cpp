// sim_standin_gen --seed N --group G --out DIR
//
// Writes the project's stand-in firmware, tables and chip-side images for
// one consumer (G: jaguar2, jaguar3, wsdr or sim_chip) into DIR. The build runs it
// with one fixed seed, so the data, and the digests the emulated chip and
// the sampler compare, are the same in every tree.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim/standin/emit.h"
#include "sim/standin/standin.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: sim_standin_gen --seed N --group jaguar2|jaguar3|wsdr|sim_chip --out DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string seed_text, group, out;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string const key = argv[i];
    if (key == "--seed") {
      seed_text = argv[i + 1];
    } else if (key == "--group") {
      group = argv[i + 1];
    } else if (key == "--out") {
      out = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (argc % 2 == 0 || seed_text.empty() || group.empty() || out.empty()) return usage();

  char* end = nullptr;
  errno = 0;
  unsigned long long const seed = std::strtoull(seed_text.c_str(), &end, 0);
  if (errno != 0 || end == seed_text.c_str() || *end != '\0') {
    std::fprintf(stderr, "sim_standin_gen: seed '%s' is not a number\n", seed_text.c_str());
    return 2;
  }

  try {
    auto const data = sim::standin::make_standin(seed);
    std::filesystem::create_directories(out);
    for (auto const& src : sim::standin::sources(data, seed, group)) {
      auto const path = std::filesystem::path(out) / src.name;
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f << src.text;
      f.close();
      if (!f) {
        std::fprintf(stderr, "sim_standin_gen: cannot write %s\n", path.c_str());
        return 1;
      }
    }
  } catch (std::exception const& e) {
    std::fprintf(stderr, "sim_standin_gen: %s\n", e.what());
    return 1;
  }
  return 0;
}
