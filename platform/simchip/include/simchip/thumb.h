// The Thumb-2 decoding the emulated core and its observers need, as pure
// functions over an instruction's half-words (`h` the first, `h2` the second
// of a 32-bit encoding, 0 for a 16-bit one): its length, its data cycles, the
// words it stores, where an unconditional branch goes, where a store or load goes, and
// the IT state. Only what the cycle model, halt detection and the store search
// ask for; no full disassembly.
#pragma once

#include <cstdint>
#include <optional>

namespace trekbox::simchip::thumb {

// A 32-bit encoding starts with a half-word of 0xE800 and above.
constexpr bool is_wide(uint16_t h) { return h >= 0xE800; }
constexpr uint32_t length(uint16_t h) { return is_wide(h) ? 4 : 2; }

constexpr bool is_nop(uint16_t h) { return h == 0xBF00; }
// IT (not a hint: its mask is not zero).
constexpr bool is_it(uint16_t h) { return (h & 0xFF00) == 0xBF00 && (h & 0xF) != 0; }
// CPS or MSR: what may change PRIMASK.
constexpr bool may_change_primask(uint16_t h) { return (h & 0xFFE8) == 0xB660 || (h & 0xFFF0) == 0xF380; }
// SDIV or UDIV.
constexpr bool is_divide(uint16_t h) { return (h & 0xFFF0) == 0xFB90 || (h & 0xFFF0) == 0xFBB0; }

// Cycles beyond the first that the instruction's data accesses take on the
// Cortex-M3: one for a single load or store, one per register moved for PUSH,
// POP, LDM and STM, two for LDRD and STRD.
uint32_t data_cycles(uint16_t h, uint16_t h2);

// Words the instruction writes to memory when it executes: 1 for STR, STRB,
// STRH (any form), 2 for STRD (STREX taken alike), one per register for PUSH,
// STM and STMDB; 0 for everything else.
uint32_t stored_words(uint16_t h, uint16_t h2);

// Where an unconditional branch at `address` goes (B T2 or B.W T4), if it is one.
std::optional<uint32_t> branch_target(uint32_t address, uint16_t h, uint16_t h2);

// A store without writeback: the address it writes and how many bytes, with
// the registers as `reg(n)` gives them, and the value it stores (the whole
// source register).
struct Store {
  uint32_t address = 0;
  unsigned bytes = 0;
  uint32_t value = 0;
};
template <typename Reg>
std::optional<Store> store_target(uint16_t h, uint16_t h2, Reg reg);

// A load without writeback (LDR, LDRB, LDRH, LDRSB, LDRSH; not PC-relative):
// the address it reads and how many bytes, with the registers as `reg(n)`
// gives them (value 0).
template <typename Reg>
std::optional<Store> load_target(uint16_t h, uint16_t h2, Reg reg);

// The IT state (ITSTATE: firstcond and mask) after one more instruction, and
// its place in xPSR.
constexpr uint32_t it_advance(uint32_t it) { return (it & 7) == 0 ? 0 : (it & 0xE0) | ((it << 1) & 0x1F); }
constexpr uint32_t it_of(uint32_t xpsr) { return ((xpsr >> 25) & 3) | ((xpsr >> 8) & 0xFC); }
constexpr uint32_t xpsr_it(uint32_t it) { return ((it & 3) << 25) | ((it & 0xFC) << 8); }

template <typename Reg>
std::optional<Store> store_target(uint16_t h, uint16_t h2, Reg reg) {
  if (!is_wide(h)) {
    const unsigned rn = (h >> 3) & 7, imm5 = (h >> 6) & 0x1F;
    const auto at = [&](uint32_t address, unsigned bytes) {
      return std::optional<Store>{Store{address, bytes, reg(h & 7u)}};
    };
    if ((h & 0xF800) == 0x6000) return at(reg(rn) + imm5 * 4, 4);  // STR imm
    if ((h & 0xF800) == 0x7000) return at(reg(rn) + imm5, 1);      // STRB imm
    if ((h & 0xF800) == 0x8000) return at(reg(rn) + imm5 * 2, 2);  // STRH imm
    const uint32_t ea = reg(rn) + reg((h >> 6) & 7u);
    if ((h & 0xFE00) == 0x5000) return at(ea, 4);  // STR reg
    if ((h & 0xFE00) == 0x5200) return at(ea, 2);  // STRH reg
    if ((h & 0xFE00) == 0x5400) return at(ea, 1);  // STRB reg
    return std::nullopt;
  }
  const unsigned rn = h & 0xF, op = h & 0xFFF0;
  if (rn == 15 || (h2 >> 12) == 15) return std::nullopt;
  const unsigned bytes = (op == 0xF8C0 || op == 0xF840) ? 4 : (op == 0xF8A0 || op == 0xF820) ? 2 : 1;
  const auto at = [&](uint32_t address) {
    return std::optional<Store>{Store{address, bytes, reg(static_cast<unsigned>(h2 >> 12))}};
  };
  if (op == 0xF8C0 || op == 0xF8A0 || op == 0xF880) return at(reg(rn) + (h2 & 0xFFFu));  // imm12
  if (op == 0xF840 || op == 0xF820 || op == 0xF800) {
    if ((h2 & 0x0FC0) == 0) return at(reg(rn) + (reg(h2 & 0xFu) << ((h2 >> 4) & 3)));  // register
    if ((h2 & 0x0F00) == 0x0C00) return at(reg(rn) - (h2 & 0xFFu));                 // negative offset
    if ((h2 & 0x0F00) == 0x0E00) return at(reg(rn) + (h2 & 0xFFu));                 // unprivileged
  }
  return std::nullopt;
}

template <typename Reg>
std::optional<Store> load_target(uint16_t h, uint16_t h2, Reg reg) {
  if (!is_wide(h)) {
    const unsigned rn = (h >> 3) & 7, imm5 = (h >> 6) & 0x1F;
    const auto at = [](uint32_t address, unsigned bytes) { return std::optional<Store>{Store{address, bytes, 0}}; };
    if ((h & 0xF800) == 0x6800) return at(reg(rn) + imm5 * 4, 4);  // LDR imm
    if ((h & 0xF800) == 0x7800) return at(reg(rn) + imm5, 1);      // LDRB imm
    if ((h & 0xF800) == 0x8800) return at(reg(rn) + imm5 * 2, 2);  // LDRH imm
    const uint32_t ea = reg(rn) + reg((h >> 6) & 7u);
    if ((h & 0xFE00) == 0x5800) return at(ea, 4);                                // LDR reg
    if ((h & 0xFE00) == 0x5A00 || (h & 0xFE00) == 0x5E00) return at(ea, 2);      // LDRH, LDRSH reg
    if ((h & 0xFE00) == 0x5C00 || (h & 0xFE00) == 0x5600) return at(ea, 1);      // LDRB, LDRSB reg
    return std::nullopt;
  }
  const unsigned rn = h & 0xF, op = h & 0xFEF0;  // LDRSB and LDRSH differ from LDRB and LDRH in bit 8
  if (rn == 15 || (h2 >> 12) == 15) return std::nullopt;
  const unsigned bytes = (op == 0xF8D0 || op == 0xF850) ? 4 : (op == 0xF8B0 || op == 0xF830) ? 2 : 1;
  const auto at = [&](uint32_t address) { return std::optional<Store>{Store{address, bytes, 0}}; };
  if ((h & 0xFF50) == 0xF950) return std::nullopt;  // a signed word load: no such instruction
  if (op == 0xF8D0 || op == 0xF8B0 || op == 0xF890) return at(reg(rn) + (h2 & 0xFFFu));  // imm12
  if (op == 0xF850 || op == 0xF830 || op == 0xF810) {
    if ((h2 & 0x0FC0) == 0) return at(reg(rn) + (reg(h2 & 0xFu) << ((h2 >> 4) & 3)));  // register
    if ((h2 & 0x0F00) == 0x0C00) return at(reg(rn) - (h2 & 0xFFu));                 // negative offset
    if ((h2 & 0x0F00) == 0x0E00) return at(reg(rn) + (h2 & 0xFFu));                 // unprivileged
  }
  return std::nullopt;
}

}  // namespace trekbox::simchip::thumb
