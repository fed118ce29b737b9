/*
 * Backs the chip's internal memories with host memory and turns chip addresses into host pointers.
 * The constructor takes each size from the profile, which is held by reference and so must outlive
 * the object. A lookup by chip address goes through at(), which asks space_of() for the memory
 * that holds the whole range and then subtracts that memory's base.
 */
#include "sim/chip/memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace sim::chip {

namespace {

// Anonymous private pages read as zero until written and cost nothing
// before: the "pages made on use" of the chip's SRAM, without a page table
// of our own.
uint8_t* map_zeroed(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

}  // namespace

Memories::Memories(Profile const& profile)
    : profile_(profile),
      sram_(map_zeroed(profile.sram_size)),
      imem_(profile.imem_size),
      dmem_(profile.dmem_size),
      emem_(profile.emem_size) {}

Memories::~Memories() { ::munmap(sram_, profile_.sram_size); }

void Memories::clear() {
  // Dropping the pages gives zeroed ones at the next touch.
  ::madvise(sram_, profile_.sram_size, MADV_DONTNEED);
  std::fill(imem_.begin(), imem_.end(), 0);
  std::fill(dmem_.begin(), dmem_.end(), 0);
  std::fill(emem_.begin(), emem_.end(), 0);
}

Memories::Space Memories::space_of(uint32_t addr, uint64_t len) const {
  auto inside = [&](uint64_t base, uint64_t size) {
    // Comparing len with the room left keeps a huge len from wrapping the sum: at offset 0x10 of a
    // 0x40000-byte memory, len may be at most 0x3FFF0.
    return uint64_t(addr) >= base && uint64_t(addr) - base <= size && len <= size - (uint64_t(addr) - base);
  };
  if (inside(profile_.sram_base, profile_.sram_size)) return Space::sram;
  if (inside(profile_.sram_alias | (profile_.sram_base & 0x0FFFFFFF), profile_.sram_size)) return Space::sram;
  if (inside(profile_.imem_base, profile_.imem_size)) return Space::imem;
  if (inside(profile_.dmem_base, profile_.dmem_size)) return Space::dmem;
  if (profile_.emem_size > 0 && inside(profile_.emem_base, profile_.emem_size)) return Space::emem;
  return Space::none;
}

uint8_t* Memories::at(uint32_t addr, uint64_t len) {
  switch (space_of(addr, len)) {
    // The two views of SRAM differ only in the top four bits, so masking those gives one offset:
    // 0x18780000 and 0xB8780000 both lead to 0x780000.
    case Space::sram: return sram_ + ((addr & 0x0FFFFFFF) - (profile_.sram_base & 0x0FFFFFFF));
    case Space::imem: return imem_.data() + (addr - profile_.imem_base);
    case Space::dmem: return dmem_.data() + (addr - profile_.dmem_base);
    case Space::emem: return emem_.data() + (addr - profile_.emem_base);
    case Space::none: break;
  }
  return nullptr;
}

uint8_t const* Memories::at(uint32_t addr, uint64_t len) const {
  return const_cast<Memories*>(this)->at(addr, len);
}

}  // namespace sim::chip
