#pragma once
// A bulk transfer still held by the USB stack when its owner goes away
// keeps its buffer alive until libusb finally completes or cancels it.

#include <cstdint>
#include <vector>

struct libusb_transfer;

namespace wsdr {

// Hands t over: its buffer moves into a heap record that becomes the
// transfer's user data, and its callback becomes a routine that frees the
// record, the buffer and the transfer when the transfer comes back. The
// caller no longer touches t.
void orphan_transfer(libusb_transfer* t, std::vector<uint8_t>&& buffer);

}  // namespace wsdr
