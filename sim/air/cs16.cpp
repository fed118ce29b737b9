/*
 * Writes recordings of one or two sample paths as raw files with a JSON side file, and reads them
 * back as 12-bit counts. The writer appends with write() until finish() closes the sample files
 * and records rate, tuning and sample count; without finish() there is no side file, and the
 * reader starts from that. The reader checks the side file, opens the sample files that go with it
 * and serves samples from one position shared by both, which seek(), read() and read_bank() move.
 */
#include "sim/air/cs16.h"

#include "sim/air/pack.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sim {

static_assert(std::endian::native == std::endian::little, "sample files are read in place");

namespace {

[[noreturn]] void file_error(const std::string& what, const std::string& name) {
  // errno is saved first because building the text may change it. Callers clear it before the call
  // that may fail, so 0 here means the system gave no reason and none is appended.
  const int e = errno;
  std::string text = what + " " + name;
  if (e != 0) text += std::string(" (") + std::strerror(e) + ")";
  throw std::runtime_error(text);
}

std::FILE* create(const std::string& name) {
  errno = 0;
  std::FILE* f = std::fopen(name.c_str(), "wb");
  if (!f) file_error("cannot create", name);
  return f;
}

std::string file_name_of(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

int64_t whole(double v) { return static_cast<int64_t>(std::nearbyint(v)); }

}  // namespace

Cs16Writer::Cs16Writer(const std::string& base, const Stream& stream, bool path_b,
                       const std::string& source)
    : base_(base), stream_(stream), source_(source), path_b_(path_b) {
  a_ = create(base_ + ".cs16");
  if (path_b_) {
    try {
      b_ = create(base_ + "_b.cs16");
    } catch (...) {
      // A constructor that throws gets no destructor call, so the first file has to be closed
      // here.
      std::fclose(a_);
      a_ = nullptr;
      throw;
    }
  }
}

Cs16Writer::~Cs16Writer() { close_files(); }

void Cs16Writer::close_files() {
  if (a_) std::fclose(a_);
  if (b_) std::fclose(b_);
  a_ = b_ = nullptr;
}

void Cs16Writer::write(const int16_t* a_iq, const int16_t* b_iq, size_t n) {
  if (!a_) throw std::runtime_error("cannot write " + base_ + ".cs16: recording finished");
  auto put = [&](std::FILE* f, const int16_t* iq, const std::string& name) {
    buffer_.resize(n * 4);
    for (size_t k = 0; k < 2 * n; ++k) {
      // A null pointer yields zeros, which keeps path B as long as path A. The clamp keeps the
      // product within 16 bits: 2047 becomes 32752 and -2048 becomes -32768.
      const int c = iq ? std::clamp<int>(iq[k], -2048, 2047) : 0;
      // Going through unsigned gives a plain byte split: -1 becomes -16, or 0xFFF0, stored as F0
      // then FF.
      const uint16_t v = static_cast<uint16_t>(c * 16);
      buffer_[2 * k] = static_cast<char>(v & 0xFF);
      buffer_[2 * k + 1] = static_cast<char>(v >> 8);
    }
    errno = 0;
    if (std::fwrite(buffer_.data(), 1, buffer_.size(), f) != buffer_.size()) {
      file_error("cannot write", name);
    }
  };
  put(a_, a_iq, base_ + ".cs16");
  if (b_) put(b_, b_iq, base_ + "_b.cs16");
  samples_ += n;
}

void Cs16Writer::finish() {
  if (!a_) throw std::runtime_error("cannot finish " + base_ + ".cs16: recording finished");
  std::FILE* a = a_;
  std::FILE* b = b_;
  // Cleared before closing, so that a throw below cannot make the destructor close a file twice,
  // and later write() or finish() calls are refused.
  a_ = b_ = nullptr;
  errno = 0;
  // fclose flushes what is still buffered and so can fail on its own. Both files are closed before
  // either failure is reported, with the first errno kept because it is reset for the second
  // close.
  const bool a_failed = std::fclose(a) != 0;
  const int a_errno = errno;
  errno = 0;
  const bool b_failed = b && std::fclose(b) != 0;
  if (a_failed) {
    errno = a_errno;
    file_error("cannot close", base_ + ".cs16");
  }
  if (b_failed) file_error("cannot close", base_ + "_b.cs16");

  nlohmann::ordered_json side;
  side["format"] = "cs16";
  side["sample_rate"] = whole(stream_.sample_rate);
  side["centre_hz"] = whole(stream_.centre_hz);
  side["shift_hz"] = whole(stream_.shift_hz);
  side["samples"] = samples_;
  side["source"] = source_;
  side["gain_db"] = whole(stream_.gain_db);
  // Only the bare name goes in, since the reader looks for path B beside the side file and rejects
  // separators. path_b_ decides because b_ is already null.
  if (path_b_) side["path_b"] = file_name_of(base_) + "_b.cs16";
  const std::string text = side.dump() + "\n";
  const std::string name = base_ + ".json";
  errno = 0;
  std::FILE* f = std::fopen(name.c_str(), "w");
  if (!f) file_error("cannot create", name);
  errno = 0;
  // The file is closed even after a short write, and the write's errno is kept so that its error
  // is the one reported.
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int write_errno = errno;
  errno = 0;
  const bool closed = std::fclose(f) == 0;
  if (!written) {
    errno = write_errno;
    file_error("cannot write", name);
  }
  if (!closed) file_error("cannot close", name);
}

Cs16Reader::Side Cs16Reader::parse_side(const std::string& text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    throw std::runtime_error("side file is not valid JSON");
  }
  if (!j.is_object()) throw std::runtime_error("side file is not a JSON object");
  auto member = [&](const char* key) -> const nlohmann::json& {
    auto it = j.find(key);
    if (it == j.end()) throw std::runtime_error(std::string("side file lacks \"") + key + "\"");
    return *it;
  };
  auto number = [&](const char* key) {
    const nlohmann::json& v = member(key);
    if (!v.is_number()) throw std::runtime_error(std::string("side file: \"") + key + "\" is not a number");
    const double d = v.get<double>();
    if (!std::isfinite(d)) throw std::runtime_error(std::string("side file: \"") + key + "\" is not finite");
    return d;
  };
  auto text_of = [&](const char* key) {
    const nlohmann::json& v = member(key);
    if (!v.is_string()) throw std::runtime_error(std::string("side file: \"") + key + "\" is not a string");
    return v.get<std::string>();
  };
  Side side;
  if (text_of("format") != "cs16") throw std::runtime_error("side file: \"format\" is not \"cs16\"");
  side.sample_rate = number("sample_rate");
  if (!(side.sample_rate > 0)) throw std::runtime_error("side file: \"sample_rate\" must be above 0");
  side.centre_hz = number("centre_hz");
  side.shift_hz = number("shift_hz");
  side.samples = number("samples");
  if (side.samples < 0) throw std::runtime_error("side file: \"samples\" must not be negative");
  side.source = text_of("source");
  side.gain_db = number("gain_db");
  if (j.contains("path_b")) {
    side.path_b = text_of("path_b");
    const std::string& b = side.path_b;
    // The explicit length 3 makes the NUL byte part of the forbidden set; a plain literal would
    // end before it. An absent key leaves the name empty, the mark for no path B, so an empty name
    // given in the file is refused.
    if (b.empty() || b == "." || b == ".." || b.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
      throw std::runtime_error("side file: \"path_b\" must be a bare file name beside the side file");
    }
  }
  return side;
}

Cs16Reader::Cs16Reader(const std::string& side_path) {
  const std::string suffix = ".json";
  if (side_path.size() <= suffix.size() ||
      side_path.compare(side_path.size() - suffix.size(), suffix.size(), suffix) != 0) {
    throw std::runtime_error("recording " + side_path + ": the side file's name must end in .json");
  }
  std::ifstream in(side_path, std::ios::binary);
  if (!in) throw std::runtime_error("recording " + side_path + ": cannot read the side file");
  std::ostringstream text;
  text << in.rdbuf();
  try {
    side_ = parse_side(text.str());
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("recording " + side_path + ": " + e.what());
  }
  const std::string base = side_path.substr(0, side_path.size() - suffix.size());
  const size_t slash = side_path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "" : side_path.substr(0, slash + 1);
  a_name_ = base + ".cs16";
  auto open = [&](const std::string& name, uint64_t& whole_samples) {
    errno = 0;
    std::FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) file_error("recording: cannot open", name);
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
      std::fclose(f);
      file_error("recording: cannot read", name);
    }
    // A trailing partial sample is dropped: 10 bytes count as 2 samples.
    whole_samples = uint64_t(size) / 4;
    return f;
  };
  uint64_t in_a = 0, in_b = UINT64_MAX;
  a_ = open(a_name_, in_a);
  if (!side_.path_b.empty()) {
    b_name_ = folder + side_.path_b;
    try {
      b_ = open(b_name_, in_b);
    } catch (...) {
      std::fclose(a_);
      a_ = nullptr;
      throw;
    }
  }
  // Whole samples present in every file, no more than claimed.
  samples_ = std::min(in_a, in_b);
  // Compared as doubles before converting, so a claim too large for uint64_t is never cast. A
  // fractional claim is cut: 1000.7 allows 1000 samples.
  if (side_.samples < double(samples_)) samples_ = uint64_t(side_.samples);
}

Cs16Reader::~Cs16Reader() {
  if (a_) std::fclose(a_);
  if (b_) std::fclose(b_);
}

// Only notes the target, clamped to the end; the files are moved by the next read() that has
// samples to deliver, which sees positioned_ false.
void Cs16Reader::seek(uint64_t sample) {
  position_ = std::min(sample, samples_);
  positioned_ = false;
}

// Each fread item is 4 bytes, one I/Q pair, so got counts whole samples and a split pair is never
// converted.
size_t Cs16Reader::read_file(std::FILE* f, int16_t* out, size_t n) {
  // The files are little-endian, like this host: read the values in place.
  const size_t got = std::fread(out, 4, n, f);
  for (size_t k = 0; k < 2 * got; ++k) out[k] = count_of(out[k]);
  return got;
}

size_t Cs16Reader::read(int16_t* a_iq, int16_t* b_iq, size_t n) {
  // position_ never exceeds samples_, so the unsigned difference cannot wrap; at the end it is 0
  // and so is the result.
  n = size_t(std::min<uint64_t>(n, samples_ - position_));
  if (n == 0) return 0;
  // Sequential reads leave the files where the next one starts, so seeking is needed only after
  // seek() or a short read.
  if (!positioned_) {
    const long offset = long(position_ * 4);
    if (std::fseek(a_, offset, SEEK_SET) != 0 || (b_ && std::fseek(b_, offset, SEEK_SET) != 0)) {
      throw std::runtime_error("recording " + a_name_ + ": cannot seek");
    }
    positioned_ = true;
  }
  std::vector<int16_t> scratch;
  int16_t* a_out = a_iq;
  if (!a_out) {
    scratch.resize(2 * n);
    a_out = scratch.data();
  }
  size_t got = read_file(a_, a_out, n);
  if (b_) {
    std::vector<int16_t> b_scratch;
    int16_t* b_out = b_iq;
    if (!b_out) {
      b_scratch.resize(2 * n);
      b_out = b_scratch.data();
    }
    got = std::min(got, read_file(b_, b_out, n));
  } else if (b_iq) {
    std::fill(b_iq, b_iq + 2 * n, int16_t{0});
  }
  if (got < n) positioned_ = false;  // a file shrank under us: realign at the next read
  position_ += got;
  return got;
}

bool Cs16Reader::read_bank(uint8_t* out) {
  constexpr size_t kSamples = 8192;
  if (samples_ - position_ < kSamples) return false;
  bank_a_.resize(2 * kSamples);
  bank_b_.resize(2 * kSamples);
  const uint64_t at = position_;
  // A short read has already advanced position_, so it is put back to keep the promise that a
  // false result consumes nothing.
  if (read(bank_a_.data(), bank_b_.data(), kSamples) != kSamples) {
    seek(at);
    return false;
  }
  pack_bank(bank_a_.data(), bank_b_.data(), out, TopBits::zero);
  return true;
}

}  // namespace sim
