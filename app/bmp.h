#pragma once
// The small BMP reader for the OSD font sheet: uncompressed (or bit-field)
// 24- and 32-bit images, bottom-up or top-down.

#include <cstdint>
#include <string>
#include <vector>

namespace tovarin {

// How reading a file ended.
enum class BmpRead {
  ok,
  missing,     // nothing at the path
  unreadable,  // there, but the system will not let it be read
  not_bmp,     // read, but not an image of the kind above (or cut short)
  refused,     // not a regular file, larger than the caller allows or than
               // its header says, or more than memory holds
};

// Largest image a caller takes; 0 leaves that side unbounded.
struct BmpLimits {
  int64_t max_width = 0;
  int64_t max_height = 0;
};

// Reads path into 0xAARRGGBB pixels, rows top first. The alpha byte counts
// only for 32-bit images whose header carries the alpha mask 0xFF000000;
// otherwise every pixel is opaque. The file is opened without waiting and
// read only when it is a regular file, and its header is checked against
// the limits before any pixel memory is taken. On anything but ok the
// outputs are untouched; *why (when given) then says what the system said.
BmpRead read_bmp_argb(std::string const& path, BmpLimits const& limits, std::vector<uint32_t>& pixels, int& width,
                      int& height, std::string* why = nullptr);

// The same without limits; false on anything but ok.
bool load_bmp_argb(std::string const& path, std::vector<uint32_t>& pixels, int& width, int& height);

// The same over bytes already in memory.
bool decode_bmp_argb(uint8_t const* data, size_t size, std::vector<uint32_t>& pixels, int& width, int& height);

}  // namespace tovarin
