#pragma once
// What the emulated chips recognise in their CPU memories at CPU enable:
// the FNV-1a 64 digests and sizes of the project's stand-in firmware
// sections and chip-side images, written by the stand-in generator
// (sim/standin) at build time, from the same fixed seed as the arrays it
// compiles into the driver and the sampler.

#include <cstdint>

namespace sim::standin {

struct Blob {
  uint64_t fnv1a = 0;  // offset basis 14695981039346656037, prime 1099511628211
  uint32_t size = 0;
};

// RTL8822B: the stand-in maker's firmware sections as they land in DMEM
// and IMEM, the prologue (the IMEM section's first 560 bytes) and the
// sampler's stream image spliced behind it.
extern const Blob kFw8822bDmem;
extern const Blob kFw8822bImem;
extern const Blob kFw8822bPrologue;
extern const Blob kStream8822b;

// RTL8822C: the sampler's IMEM entry stub and the stream image behind it.
extern const Blob kStub8822c;
extern const Blob kStream8822c;

// RTL8822C and RTL8822E: the stand-in maker's firmware pieces as they land
// in DMEM, IMEM and EMEM, each with its 8-byte trailer.
extern const Blob kFw8822cDmem;
extern const Blob kFw8822cImem;
extern const Blob kFw8822cEmem;
extern const Blob kFw8822eDmem;
extern const Blob kFw8822eImem;
extern const Blob kFw8822eEmem;

// FNV-1a 64 of n bytes, the digest above.
constexpr uint64_t fnv1a(uint8_t const* p, uint64_t n, uint64_t h = 14695981039346656037ull) {
  for (uint64_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace sim::standin
