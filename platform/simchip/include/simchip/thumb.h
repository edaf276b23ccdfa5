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
// What may write the stack pointer (a superset): PUSH, POP, ADD and SUB SP
// with an immediate, a high-register ADD, CMP or MOV naming it, MSR (MSP, PSP,
// CONTROL), LDM with it in the list, and every 32-bit encoding with the SP in
// a register field (loads and stores writing back to it, data processing into it).
constexpr bool may_write_sp(uint16_t h, uint16_t h2) {
  if (!is_wide(h)) return (h & 0xFF00) == 0xB000 || (h & 0xF600) == 0xB400 || ((h & 0xFC00) == 0x4400 && (h & 0x87) == 0x85);
  return (h & 0xF) == 13 || ((h2 >> 8) & 0xF) == 13 || (h2 >> 12) == 13 || (h & 0xFFF0) == 0xF380 ||
         ((h & 0xFE50) == 0xE810 && (h2 & 0x2000) != 0);
}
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

// A load or store without writeback, decoded from its half-words alone:
// the address is reg(base) + (index: reg(index) << shift, else offset), and
// a store writes reg(value). The decoded form of what store_target and
// load_target evaluate, for a caller that decodes an instruction once and
// checks it against many accesses.
struct AccessForm {
  static constexpr uint8_t kNoIndex = 0xFF;
  uint8_t base = 0;
  uint8_t index = kNoIndex;
  uint8_t shift = 0;
  uint8_t bytes = 0;
  uint8_t value = 0;  // the stored register (stores)
  int32_t offset = 0;

  template <typename Reg>
  uint32_t address(Reg reg) const {
    return reg(base) + (index != kNoIndex ? reg(index) << shift : static_cast<uint32_t>(offset));
  }
};

// A store (STR, STRB, STRH; immediate, register, negative-offset and
// unprivileged forms) or a load (LDR, LDRB, LDRH, LDRSB, LDRSH; not
// PC-relative) without writeback.
constexpr std::optional<AccessForm> store_form(uint16_t h, uint16_t h2);
constexpr std::optional<AccessForm> load_form(uint16_t h, uint16_t h2);

// What a store or load does with the registers as `reg(n)` gives them: the
// address and how many bytes, and for a store the value (the whole source
// register; 0 for a load).
struct Store {
  uint32_t address = 0;
  unsigned bytes = 0;
  uint32_t value = 0;
};
template <typename Reg>
std::optional<Store> store_target(uint16_t h, uint16_t h2, Reg reg) {
  const auto f = store_form(h, h2);
  if (!f) return std::nullopt;
  return Store{f->address(reg), f->bytes, reg(f->value)};
}
template <typename Reg>
std::optional<Store> load_target(uint16_t h, uint16_t h2, Reg reg) {
  const auto f = load_form(h, h2);
  if (!f) return std::nullopt;
  return Store{f->address(reg), f->bytes, 0};
}

// The IT state (ITSTATE: firstcond and mask) after one more instruction, and
// its place in xPSR.
constexpr uint32_t it_advance(uint32_t it) { return (it & 7) == 0 ? 0 : (it & 0xE0) | ((it << 1) & 0x1F); }
constexpr uint32_t it_of(uint32_t xpsr) { return ((xpsr >> 25) & 3) | ((xpsr >> 8) & 0xFC); }
constexpr uint32_t xpsr_it(uint32_t it) { return ((it & 3) << 25) | ((it & 0xFC) << 8); }

namespace detail {

constexpr std::optional<AccessForm> form(unsigned base, unsigned bytes, unsigned value, int32_t offset) {
  AccessForm f;
  f.base = static_cast<uint8_t>(base);
  f.bytes = static_cast<uint8_t>(bytes);
  f.value = static_cast<uint8_t>(value);
  f.offset = offset;
  return f;
}

constexpr std::optional<AccessForm> indexed(unsigned base, unsigned index, unsigned shift, unsigned bytes,
                                            unsigned value) {
  AccessForm f;
  f.base = static_cast<uint8_t>(base);
  f.index = static_cast<uint8_t>(index);
  f.shift = static_cast<uint8_t>(shift);
  f.bytes = static_cast<uint8_t>(bytes);
  f.value = static_cast<uint8_t>(value);
  return f;
}

// The 32-bit encodings' addressing modes shared by loads and stores of the
// register, negative-offset and unprivileged kinds.
constexpr std::optional<AccessForm> wide_rest(uint16_t h, uint16_t h2, unsigned bytes) {
  const unsigned rn = h & 0xFu, rt = h2 >> 12;
  if ((h2 & 0x0FC0) == 0) return indexed(rn, h2 & 0xFu, (h2 >> 4) & 3u, bytes, rt);          // register
  if ((h2 & 0x0F00) == 0x0C00) return form(rn, bytes, rt, -static_cast<int32_t>(h2 & 0xFFu));  // negative offset
  if ((h2 & 0x0F00) == 0x0E00) return form(rn, bytes, rt, static_cast<int32_t>(h2 & 0xFFu));   // unprivileged
  return std::nullopt;
}

}  // namespace detail

constexpr std::optional<AccessForm> store_form(uint16_t h, uint16_t h2) {
  if (!is_wide(h)) {
    const unsigned rn = (h >> 3) & 7u, rt = h & 7u, rm = (h >> 6) & 7u;
    const auto imm5 = static_cast<int32_t>((h >> 6) & 0x1Fu);
    if ((h & 0xF800) == 0x6000) return detail::form(rn, 4, rt, imm5 * 4);  // STR imm
    if ((h & 0xF800) == 0x7000) return detail::form(rn, 1, rt, imm5);      // STRB imm
    if ((h & 0xF800) == 0x8000) return detail::form(rn, 2, rt, imm5 * 2);  // STRH imm
    if ((h & 0xFE00) == 0x5000) return detail::indexed(rn, rm, 0, 4, rt);  // STR reg
    if ((h & 0xFE00) == 0x5200) return detail::indexed(rn, rm, 0, 2, rt);  // STRH reg
    if ((h & 0xFE00) == 0x5400) return detail::indexed(rn, rm, 0, 1, rt);  // STRB reg
    return std::nullopt;
  }
  const unsigned rn = h & 0xFu, op = h & 0xFFF0u;
  if (rn == 15 || (h2 >> 12) == 15) return std::nullopt;
  const unsigned bytes = (op == 0xF8C0 || op == 0xF840) ? 4 : (op == 0xF8A0 || op == 0xF820) ? 2 : 1;
  if (op == 0xF8C0 || op == 0xF8A0 || op == 0xF880) return detail::form(rn, bytes, h2 >> 12, h2 & 0xFFFu);  // imm12
  if (op == 0xF840 || op == 0xF820 || op == 0xF800) return detail::wide_rest(h, h2, bytes);
  return std::nullopt;
}

constexpr std::optional<AccessForm> load_form(uint16_t h, uint16_t h2) {
  if (!is_wide(h)) {
    const unsigned rn = (h >> 3) & 7u, rt = h & 7u, rm = (h >> 6) & 7u;
    const auto imm5 = static_cast<int32_t>((h >> 6) & 0x1Fu);
    if ((h & 0xF800) == 0x6800) return detail::form(rn, 4, rt, imm5 * 4);                           // LDR imm
    if ((h & 0xF800) == 0x7800) return detail::form(rn, 1, rt, imm5);                               // LDRB imm
    if ((h & 0xF800) == 0x8800) return detail::form(rn, 2, rt, imm5 * 2);                           // LDRH imm
    if ((h & 0xFE00) == 0x5800) return detail::indexed(rn, rm, 0, 4, rt);                           // LDR reg
    if ((h & 0xFE00) == 0x5A00 || (h & 0xFE00) == 0x5E00) return detail::indexed(rn, rm, 0, 2, rt);  // LDRH, LDRSH reg
    if ((h & 0xFE00) == 0x5C00 || (h & 0xFE00) == 0x5600) return detail::indexed(rn, rm, 0, 1, rt);  // LDRB, LDRSB reg
    return std::nullopt;
  }
  const unsigned rn = h & 0xFu, op = h & 0xFEF0u;  // LDRSB and LDRSH differ from LDRB and LDRH in bit 8
  if (rn == 15 || (h2 >> 12) == 15) return std::nullopt;
  const unsigned bytes = (op == 0xF8D0 || op == 0xF850) ? 4 : (op == 0xF8B0 || op == 0xF830) ? 2 : 1;
  if ((h & 0xFF50) == 0xF950) return std::nullopt;  // a signed word load: no such instruction
  if (op == 0xF8D0 || op == 0xF8B0 || op == 0xF890) return detail::form(rn, bytes, h2 >> 12, h2 & 0xFFFu);  // imm12
  if (op == 0xF850 || op == 0xF830 || op == 0xF810) return detail::wide_rest(h, h2, bytes);
  return std::nullopt;
}

}  // namespace trekbox::simchip::thumb
