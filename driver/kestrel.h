#pragma once
// USB ids of adapters this driver recognises only to leave them alone: the
// RTL8852B/C family (whose firmware a USB reset would drop into ROM) and the
// MediaTek MT7612U.

#include <array>
#include <cstdint>
#include <optional>

namespace kestrel {

struct UsbId {
  uint16_t vid;
  uint16_t pid;
  uint32_t variant;  // 0 RTL8852B family, 1 RTL8852C family
};

inline constexpr std::array<UsbId, 25> kKestrelUsbIds = {{
    {0x0BDA, 0xB832, 0}, {0x0BDA, 0xB83A, 0}, {0x0BDA, 0xB852, 0}, {0x0BDA, 0xB85A, 0},
    {0x0BDA, 0xA85B, 0}, {0x0586, 0x3428, 0}, {0x0B05, 0x1A62, 0}, {0x0DB0, 0x6931, 0},
    {0x0DB0, 0xF0C8, 0}, {0x2001, 0x3327, 0}, {0x3574, 0x6121, 0}, {0x3574, 0x6221, 0},
    {0x3574, 0x6241, 0}, {0x35BC, 0x0100, 0}, {0x35BC, 0x0108, 0}, {0x7392, 0x6822, 0},
    {0x0BDA, 0xC85A, 1}, {0x0BDA, 0xC832, 1}, {0x0BDA, 0xC85D, 1}, {0x0DB0, 0x991D, 1},
    {0x2C4E, 0x0127, 1}, {0x3574, 0x6251, 1}, {0x35B2, 0x0502, 1}, {0x35BC, 0x0101, 1},
    {0x35BC, 0x0102, 1},
}};

inline std::optional<uint32_t> variant_for_usb_id(uint16_t vid, uint16_t pid) {
  for (const auto& id : kKestrelUsbIds)
    if (id.vid == vid && id.pid == pid) return id.variant;
  return std::nullopt;
}

}  // namespace kestrel

namespace quarnell {

struct UsbVidPid {
  uint16_t vid;
  uint16_t pid;
};

inline constexpr std::array<UsbVidPid, 16> kMt7612uUsbIds = {{
    {0x045E, 0x02FE}, {0x045E, 0x02E6}, {0x0471, 0x2126}, {0x0471, 0x7600},
    {0x056E, 0x400A}, {0x057C, 0x8503}, {0x0846, 0x9014}, {0x0846, 0x9053},
    {0x0B05, 0x17EB}, {0x0B05, 0x180B}, {0x0B05, 0x1833}, {0x0E8D, 0x7612},
    {0x0E8D, 0x7632}, {0x2357, 0x0137}, {0x2C4E, 0x0103}, {0x7392, 0xB711},
}};

inline bool is_mt7612u(uint16_t vid, uint16_t pid) {
  for (const auto& id : kMt7612uUsbIds)
    if (id.vid == vid && id.pid == pid) return true;
  return false;
}

}  // namespace quarnell
