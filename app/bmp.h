#pragma once
// The small BMP reader for the OSD font sheet: uncompressed (or bit-field)
// 24- and 32-bit images, bottom-up or top-down.

#include <cstdint>
#include <string>
#include <vector>

namespace tovarin {

// Reads path into 0xAARRGGBB pixels, rows top first. The alpha byte counts
// only for 32-bit images whose header carries the alpha mask 0xFF000000;
// otherwise every pixel is opaque. False, with the outputs untouched, when
// the file cannot be read or is not such an image.
bool load_bmp_argb(std::string const& path, std::vector<uint32_t>& pixels, int& width, int& height);

// The same over bytes already in memory.
bool decode_bmp_argb(uint8_t const* data, size_t size, std::vector<uint32_t>& pixels, int& width, int& height);

}  // namespace tovarin
