#pragma once
// The sampler's chip-side code images and what guards their splice. The
// tree holds the project's stand-ins, generated at build time
// (sim/standin); the digests are FNV-1a 64 (offset basis
// 14695981039346656037, prime 1099511628211).

#include <cstdint>

namespace wsdr {

// RTL8822B: joined behind the first 560 bytes of the firmware's IMEM
// section, whose digest the loader compares before splicing.
extern const uint8_t stream8822b_bin[512];
extern const uint32_t stream8822b_bin_len;
extern const uint64_t kPrologue8822bFnv1a;

// RTL8822C: joined behind the 60-byte IMEM entry stub, whose digest the
// loader compares before splicing.
extern const uint8_t stream8822c_bin[340];
extern const uint32_t stream8822c_bin_len;
extern const uint8_t kStub8822c[60];
extern const uint64_t kStub8822cFnv1a;

}  // namespace wsdr
