#include "sim/standin/emit.h"

#include <cinttypes>
#include <cstdio>
#include <stdexcept>
#include <tuple>

#include "sim/standin/digests.h"

namespace sim::standin {
namespace {

std::string hex(uint64_t v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*" PRIX64, digits, v);
  return buf;
}

std::string banner(uint64_t seed, char const* what) {
  return "// " + std::string(what) +
         "\n"
         "//\n"
         "// Project stand-in, not the chip maker's data: written by the stand-in\n"
         "// generator (sim/standin) from seed " +
         hex(seed, 16) +
         ", seeded contents in the\n"
         "// layout the code reading them checks. Do not edit; the build writes it again.\n\n";
}

std::string bytes_body(std::vector<uint8_t> const& b) {
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    out += (i % 16 == 0) ? "    " : " ";
    out += hex(b[i], 2) + ",";
    if (i % 16 == 15 || i + 1 == b.size()) out += "\n";
  }
  return out;
}

std::string words_body(std::vector<uint32_t> const& w) {
  std::string out;
  for (size_t i = 0; i < w.size(); ++i) {
    out += (i % 6 == 0) ? "    " : " ";
    out += hex(w[i], 8) + ",";
    if (i % 6 == 5 || i + 1 == w.size()) out += "\n";
  }
  return out;
}

uint64_t digest(std::vector<uint8_t> const& b, size_t at, size_t n) { return fnv1a(b.data() + at, n); }

Source table(uint64_t seed, std::string const& name, char const* what, std::vector<uint32_t> const& w) {
  std::string t = banner(seed, what);
  t += "#include \"driver/jaguar2/tables_8822b.h\"\n\n";
  t += "const uint32_t " + name + "[" + std::to_string(w.size()) + "] = {\n" + words_body(w) + "};\n";
  return {name + ".cpp", t};
}

Source image(uint64_t seed, std::string const& name, char const* what, std::vector<uint8_t> const& b) {
  std::string t = banner(seed, what);
  t += "#include \"sampler/chip_images.h\"\n\nnamespace wsdr {\n\n";
  t += "const uint8_t " + name + "[" + std::to_string(b.size()) + "] = {\n" + bytes_body(b) + "};\n";
  t += "const uint32_t " + name + "_len = " + std::to_string(b.size()) + ";\n\n}  // namespace wsdr\n";
  return {name + ".cpp", t};
}

std::vector<Source> jaguar2(StandIn const& s, uint64_t seed) {
  std::vector<Source> out;
  {
    std::string t = banner(seed, "RTL8822B firmware image: header, DMEM section, IMEM section.");
    t += "#include \"driver/jaguar2/firmware_8822b.h\"\n\n";
    t += "const uint8_t array_mp_8822b_fw_nic[" + std::to_string(s.fw_8822b.size()) + "] = {\n" +
         bytes_body(s.fw_8822b) + "};\n";
    t += "const uint32_t array_mp_8822b_fw_nic_len = " + std::to_string(s.fw_8822b.size()) + ";\n";
    out.push_back({"array_mp_8822b_fw_nic.cpp", t});
  }
  out.push_back(table(seed, "array_mp_8822b_mac_reg", "RTL8822B MAC register table.", s.mac_reg));
  out.push_back(table(seed, "array_mp_8822b_phy_reg", "RTL8822B baseband register table.", s.phy_reg));
  out.push_back(table(seed, "array_mp_8822b_agc_tab", "RTL8822B AGC table.", s.agc_tab));
  out.push_back(table(seed, "array_mp_8822b_radioa", "RTL8822B RF table, path A.", s.radioa));
  out.push_back(table(seed, "array_mp_8822b_radiob", "RTL8822B RF table, path B.", s.radiob));
  {
    std::string t = banner(seed, "RTL8822B TX-power limit table (worldwide), closed by an all-zero row.");
    t += "#include \"driver/jaguar2/tables_8822b.h\"\n\n";
    t += "namespace {\n// The rows have no room for text; the mark stays in the object beside them.\n";
    t += "[[gnu::used]] const char kStandInMark[] = \"" + std::string(kMark) + "\";\n}  // namespace\n\n";
    t += "const jaguar2::TxPwrLmtRow mp_8822b_txpwr_lmt_type3_ww[" + std::to_string(s.txpwr_lmt.size()) +
         "] = {\n";
    t += "    // band, width, section, paths, channel, limit\n";
    for (auto const& r : s.txpwr_lmt) {
      t += "    {" + std::to_string(r.band) + ", " + std::to_string(r.bw) + ", " + std::to_string(r.section) + ", " +
           std::to_string(r.paths) + ", " + std::to_string(r.channel) + ", " + std::to_string(r.limit) + "},\n";
    }
    t += "};\n";
    out.push_back({"mp_8822b_txpwr_lmt_type3_ww.cpp", t});
  }
  return out;
}

std::vector<Source> wsdr(StandIn const& s, uint64_t seed) {
  std::vector<Source> out;
  out.push_back(image(seed, "stream8822b_bin", "Chip-side stream image of the RTL8822B.", s.stream8822b));
  out.push_back(image(seed, "stream8822c_bin", "Chip-side stream image of the RTL8822C.", s.stream8822c));
  {
    std::string t = banner(seed, "IMEM entry stub of the RTL8822C and its digest.");
    t += "#include \"sampler/chip_images.h\"\n\nnamespace wsdr {\n\n";
    t += "const uint8_t kStub8822c[" + std::to_string(s.stub8822c.size()) + "] = {\n" + bytes_body(s.stub8822c) +
         "};\n";
    t += "const uint64_t kStub8822cFnv1a = " + hex(digest(s.stub8822c, 0, s.stub8822c.size()), 16) +
         "ull;\n\n}  // namespace wsdr\n";
    out.push_back({"stub8822c.cpp", t});
  }
  {
    std::string t = banner(seed, "Digest of the RTL8822B firmware's IMEM prologue.");
    t += "#include \"sampler/chip_images.h\"\n\nnamespace wsdr {\n\n";
    t += "const uint64_t kPrologue8822bFnv1a = " + hex(digest(s.fw_8822b, kFwImemAt, kPrologueLen), 16) +
         "ull;\n\n}  // namespace wsdr\n";
    out.push_back({"prologue8822b_digest.cpp", t});
  }
  return out;
}

// The mark beside a Jaguar3 array: most of them have no byte to spare for it.
std::string mark_line() {
  return "namespace {\n// The mark beside the array, where a look at the object finds it.\n"
         "[[gnu::used]] const char kStandInMark[] = \"" +
         std::string(kMark) + "\";\n}  // namespace\n\n";
}

Source j3_words(uint64_t seed, std::string const& name, char const* what, std::vector<uint32_t> const& w,
                size_t len) {
  std::string t = banner(seed, what);
  t += "#include \"driver/jaguar3/tables_jaguar3.h\"\n\n" + mark_line();
  t += "const uint32_t " + name + "[" + std::to_string(w.size()) + "] = {\n" + words_body(w) + "};\n";
  t += "const uint32_t " + name + "_len = " + std::to_string(len) + ";\n";
  return {name + ".cpp", t};
}

Source j3_firmware(uint64_t seed, std::string const& name, char const* what, std::vector<uint8_t> const& b) {
  std::string t = banner(seed, what);
  t += "#include \"driver/jaguar3/firmware_jaguar3.h\"\n\n" + mark_line();
  t += "const uint8_t " + name + "[" + std::to_string(b.size()) + "] = {\n" + bytes_body(b) + "};\n";
  t += "const uint32_t " + name + "_len = " + std::to_string(b.size()) + ";\n";
  return {name + ".cpp", t};
}

std::vector<Source> jaguar3(StandIn const& s, uint64_t seed) {
  std::vector<Source> out;
  out.push_back(j3_firmware(seed, "array_mp_8822c_fw_nic",
                            "RTL8822C firmware image: header, DMEM, IMEM and EMEM pieces.", s.fw_8822c));
  out.push_back(j3_firmware(seed, "array_mp_8822e_fw_nic",
                            "RTL8822E firmware image: header, DMEM, IMEM and EMEM pieces.", s.fw_8822e));
  struct Die {
    char const* prefix;
    char const* chip;
    Jaguar3Tables const& t;
  };
  for (Die const& d : {Die{"array_mp_8822c_", "RTL8822C", s.tables_8822c}, Die{"array_mp_8822e_", "RTL8822E", s.tables_8822e}}) {
    struct Item {
      char const* name;
      char const* what;
      std::vector<uint32_t> const& w;
    };
    for (Item const& i : {Item{"phy_reg", "baseband register table", d.t.phy_reg},
                          Item{"agc_tab", "AGC table", d.t.agc_tab}, Item{"radioa", "RF table, path A", d.t.radioa},
                          Item{"radiob", "RF table, path B", d.t.radiob},
                          Item{"cal_init", "calibration start values", d.t.cal_init}}) {
      const std::string what = std::string(d.chip) + " " + i.what + ".";
      out.push_back(j3_words(seed, d.prefix + std::string(i.name), what.c_str(), i.w, i.w.size()));
    }
  }
  out.push_back(j3_words(seed, "array_mp_8822e_phy_reg_pg",
                         "RTL8822E power-by-rate table: rows {band, path, streams, register, mask, value}.",
                         s.phy_reg_pg_8822e, s.phy_reg_pg_8822e.size()));
  // The program's length counts its entries, not its words.
  out.push_back(j3_words(seed, "array_mp_8822c_iqk_nctl",
                         "RTL8822C IQ calibration program: {address, mask, value} entries.", s.iqk_nctl_8822c,
                         s.iqk_nctl_8822c.size() / 3));
  return out;
}

std::vector<Source> sim_chip(StandIn const& s, uint64_t seed) {
  auto blob = [](char const* name, std::vector<uint8_t> const& b, size_t at, size_t n) {
    return "const Blob " + std::string(name) + "{" + hex(digest(b, at, n), 16) + "ull, " + std::to_string(n) + "};\n";
  };
  std::string t = banner(seed, "What the emulated chips recognise at CPU enable.");
  t += "#include \"sim/standin/digests.h\"\n\nnamespace sim::standin {\n\n";
  t += blob("kFw8822bDmem", s.fw_8822b, kFwDmemAt, kFwDmemSize + 8);
  t += blob("kFw8822bImem", s.fw_8822b, kFwImemAt, kFwImemSize + 8);
  t += blob("kFw8822bPrologue", s.fw_8822b, kFwImemAt, kPrologueLen);
  t += blob("kStream8822b", s.stream8822b, 0, s.stream8822b.size());
  t += blob("kStub8822c", s.stub8822c, 0, s.stub8822c.size());
  t += blob("kStream8822c", s.stream8822c, 0, s.stream8822c.size());
  for (auto const& [die, fw, l] : {std::tuple{"8822c", &s.fw_8822c, kFw8822c}, std::tuple{"8822e", &s.fw_8822e, kFw8822e}}) {
    const std::string d(die);
    t += blob(("kFw" + d + "Dmem").c_str(), *fw, l.dmem_at(), l.dmem + 8);
    t += blob(("kFw" + d + "Imem").c_str(), *fw, l.imem_at(), l.imem + 8);
    t += blob(("kFw" + d + "Emem").c_str(), *fw, l.emem_at(), l.emem + 8);
  }
  t += "\n}  // namespace sim::standin\n";
  return {{"standin_digests.cpp", t}};
}

}  // namespace

std::vector<Source> sources(StandIn const& s, uint64_t seed, std::string const& group) {
  if (group == "jaguar2") return jaguar2(s, seed);
  if (group == "wsdr") return wsdr(s, seed);
  if (group == "sim_chip") return sim_chip(s, seed);
  if (group == "jaguar3") return jaguar3(s, seed);
  throw std::invalid_argument("unknown group '" + group + "' (jaguar2, jaguar3, wsdr, sim_chip)");
}

}  // namespace sim::standin
