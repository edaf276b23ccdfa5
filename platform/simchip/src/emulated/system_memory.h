// The chip's system memory (0x1FFFF000 to 0x1FFFF7FF, read-only) as the
// emulated core and a debugger read it: the flash size register and the
// unique device ID, which tools such as openocd read to identify the part.
// The boot loader's code, which lies below them on the chip, is not there
// (it reads as zero).
#pragma once

#include <array>
#include <cstdint>

#include "simchip/emulated_core.h"

namespace trekbox::simchip::detail {

constexpr uint32_t kSystemMemoryBase = EmulatedCore::kSystemMemoryBase;
constexpr uint32_t kSystemMemorySize = EmulatedCore::kSystemMemorySize;
constexpr uint32_t kFlashSizeRegister = 0x1FFFF7E0;  // 16 bits, in KB
constexpr uint32_t kUniqueId = 0x1FFFF7E8;            // 96 bits
// The 64 KB part this board's linker script assumes.
constexpr uint16_t kFlashSizeKb = 64;
// One chip's 96-bit ID (every chip has its own): this simulated one's.
constexpr std::array<uint32_t, 3> kUniqueIdWords = {0x0657FF33, 0x33384B4D, 0x43138822};

std::array<uint8_t, kSystemMemorySize> system_memory_image();

}  // namespace trekbox::simchip::detail
