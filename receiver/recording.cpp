#include "receiver/recording.h"

#include "receiver/log.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zk {

namespace {

constexpr size_t kFileBuffer = 1048576;

int16_t to_int16(float count) {
  // Counts are whole numbers in -2048..2047; anything else is pinned to the
  // rails (a NaN to the low one) instead of overflowing the conversion.
  count = count >= -2048.0f ? count : -2048.0f;
  count = count <= 2047.0f ? count : 2047.0f;
  // Times 16, not a left shift: negative values must not be shifted.
  return static_cast<int16_t>(static_cast<int32_t>(count) * 16);
}

// A JSON string body: the file name must come back exactly, whatever bytes
// it holds, and the text must stay valid.
void append_json_string(std::string& out, std::string const& text) {
  for (const char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (u < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += ch;
    }
  }
}

uint64_t samples_for(double rate_hz, double seconds) {
  const double want = std::trunc(rate_hz * seconds);
  if (!(want > 0)) return 0;
  if (want >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(want);
}

}  // namespace

void Recording::FileCloser::operator()(std::FILE* f) const { std::fclose(f); }

Recording::~Recording() { close(); }

void Recording::request(double seconds, std::string base) {
  std::lock_guard lock(mutex_);
  requested_seconds_ = seconds;
  requested_base_ = std::move(base);
}

bool Recording::wanted() {
  if (running_.load()) return true;
  std::lock_guard lock(mutex_);
  return requested_seconds_ > 0;
}

void Recording::to_cs16(Samples in, uint8_t* out) {
  // Little-endian int16 is the host's own layout, so the values are built in
  // place, a few thousand at a time, and copied out as bytes.
  static_assert(std::endian::native == std::endian::little);
  float const* f = reinterpret_cast<float const*>(in.data());
  const size_t values = 2 * in.size();
  size_t k = 0;
#if defined(__SSE2__)
  const __m128 lo = _mm_set1_ps(-2048.0f), hi = _mm_set1_ps(2047.0f);
  const __m128i sixteen = _mm_set1_epi16(16);
  for (; k + 8 <= values; k += 8) {
    // max(v, lo) gives lo for a NaN, as to_int16 does.
    const __m128 v0 = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(f + k), lo), hi);
    const __m128 v1 = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(f + k + 4), lo), hi);
    const __m128i packed = _mm_packs_epi32(_mm_cvttps_epi32(v0), _mm_cvttps_epi32(v1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * k), _mm_mullo_epi16(packed, sixteen));
  }
#endif
  for (; k < values; ++k) {
    const int16_t v = to_int16(f[k]);
    std::memcpy(out + 2 * k, &v, 2);
  }
}

std::string Recording::side_file(Stream const& stream, uint64_t samples, double gain_db,
                                 std::string const& base, bool with_b) {
  char head[512];
  std::snprintf(head, sizeof head,
                "{\"format\":\"cs16\",\"sample_rate\":%.0f,\"centre_hz\":%.0f,\"shift_hz\":%.0f,"
                "\"samples\":%llu,\"source\":\"Mellicor watch\",\"gain_db\":%.0f",
                stream.rate_hz, stream.centre_hz, stream.shift_hz,
                static_cast<unsigned long long>(samples), gain_db);
  std::string text = head;
  if (with_b) {
    // Named relative to the side file, which sits beside it.
    const size_t cut = base.find_last_of("/\\");
    const std::string name = cut == std::string::npos ? base : base.substr(cut + 1);
    text += ",\"path_b\":\"";
    append_json_string(text, name + "_b.cs16");
    text += '"';
  }
  text += "}\n";
  return text;
}

bool Recording::begin(Stream const& stream) {
  double seconds;
  std::string base;
  {
    std::lock_guard lock(mutex_);
    seconds = requested_seconds_;
    base = std::move(requested_base_);
    requested_seconds_ = 0;
    requested_base_.clear();
  }
  if (!(seconds > 0)) return false;  // a NaN never starts one either

  File a(std::fopen((base + ".cs16").c_str(), "wb"));
  if (!a) {
    logf(kError, "record: cannot open %s.cs16", base.c_str());
    return false;
  }
  if (!buffer_a_) buffer_a_ = std::make_unique<char[]>(kFileBuffer);
  std::setvbuf(a.get(), buffer_a_.get(), _IOFBF, kFileBuffer);
  File b(std::fopen((base + "_b.cs16").c_str(), "wb"));
  if (b) {
    if (!buffer_b_) buffer_b_ = std::make_unique<char[]>(kFileBuffer);
    std::setvbuf(b.get(), buffer_b_.get(), _IOFBF, kFileBuffer);
  }
  file_a_ = std::move(a);
  file_b_ = std::move(b);
  base_ = std::move(base);
  remaining_ = samples_for(stream.rate_hz, seconds);
  written_ = 0;
  stream_ = stream;
  running_.store(true);
  logf(kInfo, "record: %.1f s at %.0f MS/s -> %s.cs16", seconds, stream.rate_hz / 1e6,
       base_.c_str());
  return true;
}

bool Recording::write(File& file, Samples samples, size_t count) {
  constexpr size_t kChunk = sizeof chunk_ / 4;
  size_t done = 0;
  while (done < count) {
    const size_t take = std::min(kChunk, count - done);
    const size_t have = done < samples.size() ? std::min(take, samples.size() - done) : 0;
    to_cs16(have > 0 ? samples.subspan(done, have) : Samples{}, chunk_);
    // A path shorter than A is padded with zeros so both files keep the same
    // sample times.
    std::memset(chunk_ + 4 * have, 0, 4 * (take - have));
    if (std::fwrite(chunk_, 4, take, file.get()) != take) return false;
    done += take;
  }
  return true;
}

void Recording::fail(std::string const& name) {
  file_a_.reset();
  file_b_.reset();
  running_.store(false);
  logf(kError, "record: cannot write %s", name.c_str());
}

void Recording::bank(Stream const& stream, Samples a, PathSource const& b_source) {
  if (running_.load() && (stream.rate_hz != stream_.rate_hz ||
                          stream.centre_hz != stream_.centre_hz ||
                          stream.shift_hz != stream_.shift_hz)) {
    // One file holds one stream: a new rate or tuning ends the recording
    // with what it has.
    end(stream_.gain_db);
    return;
  }
  if (!running_.load() && !begin(stream)) return;

  const size_t count = static_cast<size_t>(std::min<uint64_t>(remaining_, a.size()));
  if (!write(file_a_, a, count)) {
    fail(base_ + ".cs16");
    return;
  }
  if (file_b_ && !write(file_b_, b_source(), count)) {
    fail(base_ + "_b.cs16");
    return;
  }
  written_ += count;
  remaining_ -= count;
  stream_.gain_db = stream.gain_db;  // the side file tells the last bank's gain
  if (remaining_ == 0) end(stream.gain_db);
}

void Recording::end(double gain_db) {
  running_.store(false);
  const bool with_b = static_cast<bool>(file_b_);
  // Buffered data reaches the disk only here, so the closes are where a full
  // disk shows.
  const bool a_ok = std::fclose(file_a_.release()) == 0;
  const bool b_ok = !with_b || std::fclose(file_b_.release()) == 0;
  if (!a_ok || !b_ok) {
    fail(base_ + (a_ok ? "_b.cs16" : ".cs16"));
    return;
  }

  const std::string json = base_ + ".json";
  const std::string text = side_file(stream_, written_, gain_db, base_, with_b);
  bool json_ok = false;
  if (std::FILE* f = std::fopen(json.c_str(), "w")) {
    json_ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    json_ok = std::fclose(f) == 0 && json_ok;
  }
  if (!json_ok) logf(kError, "record: cannot write %s", json.c_str());
  logf(kInfo, "record: done, %llu samples -> %s.cs16", static_cast<unsigned long long>(written_),
       base_.c_str());
}

void Recording::close() {
  file_a_.reset();
  file_b_.reset();
  running_.store(false);
}

}  // namespace zk
