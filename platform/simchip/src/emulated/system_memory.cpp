/*
 * Builds the image by value, zero except two fields, each copied in at its address minus the base:
 * 0x1FFFF7E0 lands at 0x7E0.
 */
#include "system_memory.h"

#include <cstring>

namespace trekbox::simchip::detail {

std::array<uint8_t, kSystemMemorySize> system_memory_image() {
  std::array<uint8_t, kSystemMemorySize> bytes{};
  std::memcpy(bytes.data() + (kFlashSizeRegister - kSystemMemoryBase), &kFlashSizeKb, sizeof kFlashSizeKb);
  std::memcpy(bytes.data() + (kUniqueId - kSystemMemoryBase), kUniqueIdWords.data(), sizeof kUniqueIdWords);
  return bytes;
}

}  // namespace trekbox::simchip::detail
