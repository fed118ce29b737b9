#include "app/bmp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

namespace tovarin {
namespace {

uint32_t u32(uint8_t const* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t u16(uint8_t const* p) { return uint16_t(p[0] | p[1] << 8); }

// The longest header this reader looks into: the file header and the
// longest info header.
constexpr size_t kHeaderBytes = 14 + 124;

// Room after the pixels for what some writers put there (padding, a colour
// profile); a file longer than that is not the image its header describes.
constexpr uint64_t kTrailingSlack = 64 * 1024;

struct Header {
  uint32_t data_offset = 0;
  int32_t width = 0;
  int32_t height = 0;       // negative: rows stored top first
  uint64_t rows = 0;
  uint64_t stride = 0;
  uint64_t bytes_per_pixel = 0;
  bool alpha = false;
  uint64_t end() const { return uint64_t(data_offset) + stride * rows; }
};

// `data` holds at least the first min(total, kHeaderBytes) bytes of a file
// of `total` bytes.
bool read_header(uint8_t const* data, uint64_t total, Header& h) {
  if (total < 54 || data[0] != 'B' || data[1] != 'M') return false;
  h.data_offset = u32(data + 10);
  const uint32_t header_size = u32(data + 14);
  h.width = static_cast<int32_t>(u32(data + 18));
  h.height = static_cast<int32_t>(u32(data + 22));
  const uint16_t bits = u16(data + 28);
  const uint32_t compression = u32(data + 30);
  // -2^31 has no positive twin in an int.
  if (h.width <= 0 || h.height == 0 || h.height == INT32_MIN) return false;
  if (bits != 24 && bits != 32) return false;
  if (compression != 0 && compression != 3) return false;

  // The mask sits in the longer headers only; a short file that claims such
  // a header but ends before the mask is read as opaque.
  h.alpha = bits == 32 && header_size >= 56 && total >= 70 && u32(data + 66) == 0xFF000000u;

  // 64-bit throughout: a huge width must not wrap past the length check.
  h.bytes_per_pixel = bits / 8u;
  h.stride = (static_cast<uint64_t>(h.width) * bits / 8u + 3u) & ~uint64_t{3};
  h.rows = static_cast<uint64_t>(h.height < 0 ? -static_cast<int64_t>(h.height) : h.height);
  return h.end() <= total;
}

void decode_pixels(uint8_t const* data, Header const& h, std::vector<uint32_t>& out) {
  const uint64_t w = uint64_t(h.width);
  out.assign(w * h.rows, 0u);
  for (uint64_t i = 0; i < h.rows; ++i) {
    const uint64_t stored = h.height < 0 ? i : h.rows - 1 - i;
    uint8_t const* row = data + h.data_offset + stored * h.stride;
    uint32_t* dst = out.data() + i * w;
    for (uint64_t x = 0; x < w; ++x) {
      uint8_t const* p = row + x * h.bytes_per_pixel;
      const uint32_t a = h.alpha ? p[3] : 255u;
      dst[x] = a << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
  }
}

// Reads count bytes at offset; false when the file ends first or a read fails.
bool read_at(int fd, uint8_t* to, size_t count, off_t offset) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, to + done, count - done, offset + off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool decode_bmp_argb(uint8_t const* data, size_t size, std::vector<uint32_t>& pixels, int& width, int& height) {
  Header h;
  if (!read_header(data, size, h)) return false;
  std::vector<uint32_t> out;
  decode_pixels(data, h, out);
  pixels = std::move(out);
  width = h.width;
  height = static_cast<int>(h.rows);
  return true;
}

BmpRead read_bmp_argb(std::string const& path, BmpLimits const& limits, std::vector<uint32_t>& pixels, int& width,
                      int& height, std::string* why) {
  // Without waiting: a FIFO of that name would hold the caller until some
  // other program wrote to it.
  const Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) {
    if (why != nullptr) *why = std::strerror(errno);
    return errno == ENOENT || errno == ENOTDIR ? BmpRead::missing : BmpRead::unreadable;
  }
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) {
    if (why != nullptr) *why = std::strerror(errno);
    return BmpRead::unreadable;
  }
  if (!S_ISREG(st.st_mode)) return BmpRead::refused;
  const uint64_t total = uint64_t(st.st_size);

  uint8_t head[kHeaderBytes];
  const size_t head_size = size_t(std::min<uint64_t>(total, kHeaderBytes));
  if (!read_at(file.fd, head, head_size, 0)) return BmpRead::not_bmp;
  Header h;
  if (!read_header(head, total, h)) return BmpRead::not_bmp;
  // Before any memory is taken for it.
  if ((limits.max_width > 0 && h.width > limits.max_width) ||
      (limits.max_height > 0 && int64_t(h.rows) > limits.max_height) || total > h.end() + kTrailingSlack) {
    return BmpRead::refused;
  }
  try {
    std::vector<uint8_t> bytes(size_t(h.end()));
    if (!read_at(file.fd, bytes.data(), bytes.size(), 0)) return BmpRead::not_bmp;  // shrank meanwhile
    std::vector<uint32_t> out;
    decode_pixels(bytes.data(), h, out);
    pixels = std::move(out);
  } catch (std::bad_alloc const&) {
    return BmpRead::refused;
  }
  width = h.width;
  height = static_cast<int>(h.rows);
  return BmpRead::ok;
}

bool load_bmp_argb(std::string const& path, std::vector<uint32_t>& pixels, int& width, int& height) {
  return read_bmp_argb(path, {}, pixels, width, height) == BmpRead::ok;
}

}  // namespace tovarin
