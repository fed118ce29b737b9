#pragma once
// Sample recordings as the controller's recorder writes them: base.cs16 with
// path A, base_b.cs16 with path B (each sample signed 16-bit I then Q,
// little-endian, the 12-bit count times 16) and the side file base.json.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace sim {

class Cs16Writer {
 public:
  struct Stream {
    double sample_rate = 0;
    double centre_hz = 0;
    double shift_hz = 0;  // wanted frequency minus centre
    double gain_db = 0;
  };

  // Opens base.cs16 and, with path_b, base_b.cs16; throws std::runtime_error
  // naming a file that cannot be created.
  Cs16Writer(const std::string& base, const Stream& stream, bool path_b = true,
             const std::string& source = "synthetic air");
  ~Cs16Writer();  // closes without a side file unless finish() ran
  Cs16Writer(const Cs16Writer&) = delete;
  Cs16Writer& operator=(const Cs16Writer&) = delete;

  // n samples of counts (-2048..2047), I then Q; b_iq may be null without
  // path B.  Throws std::runtime_error naming the file when a write fails.
  void write(const int16_t* a_iq, const int16_t* b_iq, size_t n);
  void set_gain_db(double gain_db) { stream_.gain_db = gain_db; }

  // Closes the sample files and writes the side file; every write and close
  // is checked and a failure throws std::runtime_error naming the file.
  void finish();

  uint64_t samples() const { return samples_; }

 private:
  void close_files();
  std::string base_;
  Stream stream_;
  std::string source_;
  std::FILE* a_ = nullptr;
  std::FILE* b_ = nullptr;
  bool path_b_ = true;
  uint64_t samples_ = 0;
  std::string buffer_;
};

class Cs16Reader {
 public:
  struct Side {
    double sample_rate = 0;
    double centre_hz = 0;
    double shift_hz = 0;
    double samples = 0;  // as claimed; the files may hold fewer
    std::string source;
    double gain_db = 0;
    std::string path_b;  // empty: no path B
  };

  // Parses a side file's text; throws std::runtime_error on anything amiss.
  static Side parse_side(const std::string& text);
  // A sample file's value as a 12-bit count: divided by 16, halves away from
  // zero, clamped to -2048..2047.
  static int16_t count_of(int16_t value) {
    // An arithmetic shift floors: +8 rounds halves up for positive values,
    // +7 rounds them down (away from zero) for negative ones.
    const int v = value;
    const int q = (v + 8 - (v < 0)) >> 4;
    return static_cast<int16_t>(q > 2047 ? 2047 : q);
  }

  // Opens a recording by its side file (name ending in ".json"); throws
  // std::runtime_error with the reason.
  explicit Cs16Reader(const std::string& side_path);
  ~Cs16Reader();
  Cs16Reader(const Cs16Reader&) = delete;
  Cs16Reader& operator=(const Cs16Reader&) = delete;

  const Side& side() const { return side_; }
  uint64_t samples() const { return samples_; }  // whole samples present in every file, at most the claim
  bool has_b() const { return b_ != nullptr; }

  void seek(uint64_t sample);
  uint64_t position() const { return position_; }
  // Up to n samples of counts, I then Q, from the position on; returns how
  // many.  b_iq (may be null) gets zeros without path B.
  size_t read(int16_t* a_iq, int16_t* b_iq, size_t n);
  // The next 8192 samples as bank words (bits 48-63 zero); false, with
  // nothing consumed, when fewer remain.
  bool read_bank(uint8_t* out);

 private:
  size_t read_file(std::FILE* f, int16_t* out, size_t n);
  Side side_;
  std::FILE* a_ = nullptr;
  std::FILE* b_ = nullptr;
  uint64_t samples_ = 0;
  uint64_t position_ = 0;
  bool positioned_ = true;
  std::string a_name_, b_name_;
  std::vector<int16_t> bank_a_, bank_b_;
};

}  // namespace sim
