#pragma once
// Raw-sample recorder: a number of seconds of both antenna paths as 16-bit
// I/Q files (.cs16) with a one-line JSON side file.

#include <atomic>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace zk {

class Recording {
 public:
  struct Stream {
    double rate_hz = 0;
    double centre_hz = 0;  // hardware centre
    double shift_hz = 0;   // wanted frequency minus centre
    double gain_db = 0;    // the controller's current gain
  };

  using Samples = std::span<std::complex<float> const>;
  // Path B of the bank being handed in; asked only while file B is open.
  using PathSource = std::function<Samples()>;

  Recording() = default;
  Recording(Recording const&) = delete;
  Recording& operator=(Recording const&) = delete;
  ~Recording();

  // From any thread; replaces a request not yet started.
  void request(double seconds, std::string base);
  // A recording runs or is asked for.
  bool wanted();
  void bank(Stream const& stream, Samples a, PathSource const& b_source);
  // Closes the sample files without a side file.
  void close();

  // 12-bit counts to little-endian int16 pairs (times 16).
  static void to_cs16(Samples in, uint8_t* out);
  // The side file's text, newline included.
  static std::string side_file(Stream const& stream, uint64_t samples, double gain_db,
                               std::string const& base, bool with_b);

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const;
  };
  using File = std::unique_ptr<std::FILE, FileCloser>;

  bool begin(Stream const& stream);
  void end(double gain_db);
  // Writes and checks; on failure the recording ends without a side file.
  bool write(File& file, Samples samples, size_t count);
  // Ends the recording after a failed write: no side file.
  void fail(std::string const& name);

  std::mutex mutex_;
  double requested_seconds_ = 0;
  std::string requested_base_;
  // The stream buffers outlive the files that use them.
  std::unique_ptr<char[]> buffer_a_;
  std::unique_ptr<char[]> buffer_b_;
  File file_a_;
  File file_b_;
  std::string base_;
  uint64_t remaining_ = 0;
  uint64_t written_ = 0;
  Stream stream_;
  std::atomic<bool> running_{false};  // wanted() may be asked from any thread
  uint8_t chunk_[4096 * 4];
};

}  // namespace zk
