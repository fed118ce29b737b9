#include "sampler/orphan.h"

#include <libusb-1.0/libusb.h>

#include <utility>

namespace wsdr {

namespace {

struct Orphan {
  std::vector<uint8_t> buffer;  // moving a vector keeps its bytes where the transfer points
};

void LIBUSB_CALL orphan_done(libusb_transfer* t) {
  delete static_cast<Orphan*>(t->user_data);
  libusb_free_transfer(t);
}

}  // namespace

void orphan_transfer(libusb_transfer* t, std::vector<uint8_t>&& buffer) {
  auto* record = new Orphan{std::move(buffer)};
  t->user_data = record;
  t->callback = orphan_done;
}

}  // namespace wsdr
