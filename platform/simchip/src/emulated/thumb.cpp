// Thumb-2 decoding as the emulated core and its observers need it
// (simchip/thumb.h).
#include "simchip/thumb.h"

#include <bit>

namespace trekbox::simchip::thumb {
namespace {

uint32_t count(unsigned list) { return static_cast<uint32_t>(std::popcount(list)); }

}  // namespace

uint32_t data_cycles(uint16_t h, uint16_t h2) {
  if (is_wide(h)) {
    if ((h & 0xFE00) == 0xF800) return 1;  // LDR/STR (byte, halfword, word), 32-bit encodings
    if ((h & 0xFE40) == 0xE840) {
      // LDREX/STREX (byte, halfword, word) and TBB/TBH: one access; the rest
      // of the group is LDRD/STRD: two.
      return (h & 0xFF60) == 0xE840 ? 1 : 2;
    }
    if ((h & 0xFE00) == 0xE800) return count(h2);  // LDM/STM, 32-bit (0xE8xx and 0xE9xx)
    return 0;
  }
  if (h >= 0x4800 && h < 0xA000) return 1;  // LDR literal, register and immediate forms, SP-relative
  if ((h & 0xFE00) == 0xB400 || (h & 0xFE00) == 0xBC00) return count(h & 0x1FFu);  // PUSH, POP (with LR or PC)
  if ((h & 0xF000) == 0xC000) return count(h & 0xFFu);                             // STM, LDM
  return 0;
}

uint32_t stored_words(uint16_t h, uint16_t h2) {
  if (is_wide(h)) {
    if ((h & 0xFE10) == 0xF800) return 1;                   // STR, STRB, STRH
    if ((h & 0xFE50) == 0xE840) return 2;                   // STRD (STREX taken alike)
    if ((h & 0xFE50) == 0xE800) return count(h2 & 0x5FFFu);  // STM, STMDB, PUSH.W
    return 0;
  }
  if ((h & 0xF800) == 0x6000 || (h & 0xF800) == 0x7000 || (h & 0xF800) == 0x8000 ||
      (h & 0xF800) == 0x9000 || (h >= 0x5000 && h < 0x5600))
    return 1;                                            // STR, STRB, STRH, STR SP-relative
  if ((h & 0xFE00) == 0xB400) return count(h & 0x1FFu);  // PUSH
  if ((h & 0xF800) == 0xC000) return count(h & 0xFFu);   // STM
  return 0;
}

std::optional<uint32_t> branch_target(uint32_t address, uint16_t h, uint16_t h2) {
  if ((h & 0xF800) == 0xE000) {
    int32_t off = h & 0x7FF;
    if (off & 0x400) off -= 0x800;
    return address + 4 + static_cast<uint32_t>(off * 2);
  }
  if ((h & 0xF800) != 0xF000 || (h2 & 0xD000) != 0x9000) return std::nullopt;
  const uint32_t s = (h >> 10) & 1, j1 = (h2 >> 13) & 1, j2 = (h2 >> 11) & 1;
  const uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
  uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | ((h & 0x3FFu) << 12) | ((h2 & 0x7FFu) << 1);
  if (s) imm |= 0xFE000000u;
  return address + 4 + imm;
}

}  // namespace trekbox::simchip::thumb
