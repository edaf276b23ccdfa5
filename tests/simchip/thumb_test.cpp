// The emulated core's Thumb decoding (simchip/thumb.h): known encodings, sweeps
// of whole encoding spaces against what the architecture says of them, and
// every instruction of the ARM images held against the cross toolchain's own
// disassembler.
#include "simchip/thumb.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace trekbox::test {
namespace {

namespace thumb = simchip::thumb;

// Registers that tell each other apart in an address: rN reads 0x1000 * (N + 1).
uint32_t reg_value(unsigned n) { return 0x1000u * (n + 1); }

// One row of the table. h2 is zero for a 16-bit instruction, and the test relies on that to tell
// the two lengths apart. A row without a store is not necessarily a row that writes nothing: push,
// stmia, strd, SP-relative, PC-relative and writeback stores write words but are expected to give
// no target.
struct Known {
  const char* text;
  uint16_t h, h2;
  uint32_t stored;  // words
  // Counts loads as well as stores, so pop {r4, pc} has 0 stored words and 2 data cycles.
  uint32_t data;    // data cycles
  std::optional<thumb::Store> store;
};

class KnownEncoding : public ::testing::TestWithParam<Known> {};

TEST_P(KnownEncoding, DecodesAsTheArchitectureSays) {
  const Known& k = GetParam();
  EXPECT_EQ(thumb::length(k.h), k.h2 != 0 ? 4u : 2u);  // every 32-bit row has a second half-word
  EXPECT_EQ(thumb::stored_words(k.h, k.h2), k.stored);
  EXPECT_EQ(thumb::data_cycles(k.h, k.h2), k.data);
  // The decoder gets register contents only through the function passed in. For str r0, [r1, #4]
  // it reads r1 as 0x2000 and r0 as 0x1000, giving address 0x2004 and value 0x1000.
  const auto store = thumb::store_target(k.h, k.h2, reg_value);
  // Must be an ASSERT: the block below dereferences both optionals after testing only one of them.
  ASSERT_EQ(store.has_value(), k.store.has_value());
  if (store) {
    EXPECT_EQ(store->address, k.store->address);
    EXPECT_EQ(store->bytes, k.store->bytes);
    EXPECT_EQ(store->value, k.store->value);
  }
}

// Has to stay the same formula as reg_value. The table builds its expected addresses and values
// with this one, while the decoder reads its registers through the other.
constexpr uint32_t r(unsigned n) { return 0x1000u * (n + 1); }

// Tests are named by row index (e0, e1, ...) because the instruction texts hold spaces and
// brackets, which a test name may not contain. Inserting a row therefore renames those after it. A
// store's expected value is the whole register even for strb and strh; it is not cut down to the
// bytes written.
INSTANTIATE_TEST_SUITE_P(
    Table, KnownEncoding,
    ::testing::Values(
        Known{"str r0, [r1, #4]", 0x6048, 0, 1, 1, thumb::Store{r(1) + 4, 4, r(0)}},
        Known{"strb r2, [r3, #5]", 0x715A, 0, 1, 1, thumb::Store{r(3) + 5, 1, r(2)}},
        Known{"strh r1, [r0, #2]", 0x8041, 0, 1, 1, thumb::Store{r(0) + 2, 2, r(1)}},
        Known{"str r1, [r2, r3]", 0x50D1, 0, 1, 1, thumb::Store{r(2) + r(3), 4, r(1)}},
        Known{"strh r1, [r2, r3]", 0x52D1, 0, 1, 1, thumb::Store{r(2) + r(3), 2, r(1)}},
        Known{"strb r1, [r2, r3]", 0x54D1, 0, 1, 1, thumb::Store{r(2) + r(3), 1, r(1)}},
        Known{"str r0, [sp, #8]", 0x9002, 0, 1, 1, std::nullopt},
        Known{"push {r4, lr}", 0xB510, 0, 2, 2, std::nullopt},
        Known{"pop {r4, pc}", 0xBD10, 0, 0, 2, std::nullopt},
        Known{"stmia r0!, {r1, r2, r3}", 0xC00E, 0, 3, 3, std::nullopt},
        Known{"ldmia r0!, {r1, r2}", 0xC806, 0, 0, 2, std::nullopt},
        Known{"ldr r0, [r1]", 0x6808, 0, 0, 1, std::nullopt},
        Known{"ldr r0, [pc, #4]", 0x4801, 0, 0, 1, std::nullopt},
        Known{"movs r0, #1", 0x2001, 0, 0, 0, std::nullopt},
        Known{"str.w r0, [r1, #256]", 0xF8C1, 0x0100, 1, 1, thumb::Store{r(1) + 256, 4, r(0)}},
        Known{"strh.w r3, [r4, #6]", 0xF8A4, 0x3006, 1, 1, thumb::Store{r(4) + 6, 2, r(3)}},
        Known{"strb.w r2, [r1, #-4]", 0xF801, 0x2C04, 1, 1, thumb::Store{r(1) - 4, 1, r(2)}},
        Known{"str.w r0, [r1, r2, lsl #2]", 0xF841, 0x0022, 1, 1, thumb::Store{r(1) + (r(2) << 2), 4, r(0)}},
        Known{"strt r0, [r1, #8]", 0xF841, 0x0E08, 1, 1, thumb::Store{r(1) + 8, 4, r(0)}},
        Known{"str.w r0, [r1], #4 (writeback)", 0xF841, 0x0B04, 1, 1, std::nullopt},
        Known{"str.w r0, [pc-relative]", 0xF8CF, 0x0004, 1, 1, std::nullopt},
        Known{"strd r0, r1, [r2]", 0xE9C2, 0x0100, 2, 2, std::nullopt},
        Known{"ldrd r0, r1, [r2]", 0xE9D2, 0x0100, 0, 2, std::nullopt},
        Known{"push.w {r4-r11, lr}", 0xE92D, 0x4FF0, 9, 9, std::nullopt},
        Known{"pop.w {r4-r11, pc}", 0xE8BD, 0x8FF0, 0, 9, std::nullopt},
        Known{"ldr.w r0, [r1, #8]", 0xF8D1, 0x0008, 0, 1, std::nullopt},
        Known{"tbb [r0, r1]", 0xE8D0, 0xF001, 0, 1, std::nullopt},
        Known{"sdiv r0, r1, r2", 0xFB91, 0xF0F2, 0, 0, std::nullopt},
        Known{"bl", 0xF000, 0xF800, 0, 0, std::nullopt}),
    [](const auto& info) { return std::string("e").append(std::to_string(info.index)); });

// NOP, YIELD and IT share the 0xBFxx space: a zero low nibble makes a hint, anything else is an IT
// mask. That is why 0xBF00 has to fail is_it, and 0xBF10 has to fail both in principle.
TEST(Thumb, RecognisesTheInstructionsTheCoreLooksFor) {
  EXPECT_TRUE(thumb::is_nop(0xBF00));
  EXPECT_FALSE(thumb::is_it(0xBF00));
  EXPECT_TRUE(thumb::is_it(0xBF08));  // it eq
  EXPECT_TRUE(thumb::is_it(0xBF1C));  // itt ne
  EXPECT_FALSE(thumb::is_nop(0xBF10));  // yield
  EXPECT_TRUE(thumb::may_change_primask(0xB672));  // cpsid i
  EXPECT_TRUE(thumb::may_change_primask(0xB662));  // cpsie i
  EXPECT_TRUE(thumb::may_change_primask(0xF380));  // msr primask, r0
  EXPECT_FALSE(thumb::may_change_primask(0xF3EF));  // mrs
  EXPECT_TRUE(thumb::is_divide(0xFB91));
  EXPECT_TRUE(thumb::is_divide(0xFBB1));
  EXPECT_FALSE(thumb::is_divide(0xFB01));  // mla
  // The PC reads as the instruction's address plus 4, so a branch to itself encodes an offset of
  // -4: 0x08000100 + 4 - 4.
  EXPECT_EQ(thumb::branch_target(0x08000100, 0xE7FE, 0), 0x08000100u);          // b .
  EXPECT_EQ(thumb::branch_target(0x08000100, 0xF7FF, 0xBFFE), 0x08000100u);     // b.w .
  // Same destination as the two above, but a conditional branch may fall through, so no target is
  // reported. A call is left out as well.
  EXPECT_EQ(thumb::branch_target(0x08000100, 0xD0FE, 0), std::nullopt);         // beq .
  EXPECT_EQ(thumb::branch_target(0x08000100, 0xF000, 0xF800), std::nullopt);    // bl
}

// Every 16-bit encoding: in the load/store classes bit 11 tells a load from a
// store; a store's data cycles are its words; a store the search can place is
// a single one.
TEST(Thumb, SixteenBitLoadsNeverStoreAndStoresCostTheirWords) {
  int stores = 0;
  // Half-words from 0xE800 up begin 32-bit instructions, so the sweep stops there and a zero
  // second half-word is right for each value.
  for (uint32_t v = 0; v < 0xE800; ++v) {
    const auto h = static_cast<uint16_t>(v);
    const uint32_t words = thumb::stored_words(h, 0);
    const auto target = thumb::store_target(h, 0, reg_value);
    SCOPED_TRACE(testing::Message() << std::hex << "0x" << v);
    // The register-offset class 0x5000 is left out on purpose: its operation takes bits 9 to 11,
    // and LDRSB (0x5600) is a load with bit 11 clear.
    const bool load_store_class = (h & 0xF000) == 0x6000 || (h & 0xF000) == 0x7000 || (h & 0xF000) == 0x8000 ||
                                  (h & 0xF000) == 0x9000 || (h & 0xF000) == 0xC000;
    if (load_store_class && (h & 0x0800) != 0) {
      ASSERT_EQ(words, 0u);
      ASSERT_FALSE(target);
    }
    if ((h & 0xFE00) == 0xBC00) { ASSERT_EQ(words, 0u); }  // POP
    // Only stores are compared here. A load has data cycles but no stored words, so the equality
    // would not hold for it.
    if (words > 0) {
      ++stores;
      ASSERT_EQ(thumb::data_cycles(h, 0), words);
    }
    if (target) {
      ASSERT_EQ(words, 1u);
      ASSERT_TRUE(target->bytes == 1 || target->bytes == 2 || target->bytes == 4);
      // Rt sits in the low three bits of the stores that can be placed. SP-relative stores keep it
      // in bits 8 to 10, but they give no target and never get here.
      ASSERT_EQ(target->value, reg_value(h & 7u));
    }
  }
  // Keeps the sweep from passing on a decoder that finds no stores. The five classes named above
  // hold about 0x800 stores each, roughly 0x2800 together.
  EXPECT_GT(stores, 0x2000);
}

// The ARM ARM's B T4 encoding of a branch offset (imm25, even, signed).
std::pair<uint16_t, uint16_t> encode_b_w(int32_t offset) {
  // Works on the two's complement bits, so a negative offset needs no case of its own. For -4, s,
  // i1 and i2 are all 1, j1 and j2 come out as 1, and the result is 0xF7FF 0xBFFE, the "b.w ."
  // pair used above.
  const auto u = static_cast<uint32_t>(offset);
  const uint32_t s = (u >> 24) & 1, i1 = (u >> 23) & 1, i2 = (u >> 22) & 1;
  // The encoding stores the two bits below the sign as J = NOT(I XOR S), so short offsets of
  // either sign have both J bits set.
  const uint32_t j1 = (~(i1 ^ s)) & 1, j2 = (~(i2 ^ s)) & 1;
  const auto h = static_cast<uint16_t>(0xF000 | (s << 10) | ((u >> 12) & 0x3FF));
  const auto h2 = static_cast<uint16_t>(0x9000 | (j1 << 13) | (j2 << 11) | ((u >> 1) & 0x7FF));
  return {h, h2};
}

TEST(Thumb, BranchTargetsRoundTripOverTheirWholeRange) {
  const uint32_t at = 0x08004000;
  // The 16-bit branch holds eleven bits of half-word offset, -2048 to 2046 bytes, and all of them
  // are tried. Adding the offset as unsigned wraps correctly for negative ones: -2048 from
  // 0x08004000 gives 0x08003804.
  for (int32_t off = -2048; off < 2048; off += 2) {
    const auto h = static_cast<uint16_t>(0xE000 | ((static_cast<uint32_t>(off) >> 1) & 0x7FF));
    ASSERT_EQ(thumb::branch_target(at, h, 0), at + 4 + static_cast<uint32_t>(off)) << off;
  }
  // Samples the 32 MB range of B.W, about 4093 offsets, starting at its lowest end. The step is
  // even, as offsets must be, and not a power of two, so the low bits of the immediate vary too.
  for (int64_t off = -(1 << 24); off < (1 << 24); off += 2 * 4099) {
    const auto [h, h2] = encode_b_w(static_cast<int32_t>(off));
    ASSERT_EQ(thumb::branch_target(at, h, h2), at + 4 + static_cast<uint32_t>(off)) << off;
  }
}

// Every IT instruction covers as many instructions as its mask says, and the
// state round-trips through xPSR.
TEST(Thumb, ItStateCoversTheBlockItsMaskGives) {
  // Condition 15 is no valid first condition, and a zero mask would be a hint instead of an IT, so
  // both are left out.
  for (uint32_t firstcond = 0; firstcond < 15; ++firstcond) {
    for (uint32_t mask = 1; mask < 16; ++mask) {
      uint32_t it = (firstcond << 4) | mask;
      ASSERT_TRUE(thumb::is_it(static_cast<uint16_t>(0xBF00 | it)));
      // The lowest set bit of the mask ends the block: mask 8 covers one instruction, mask 4 two,
      // mask 1 four.
      const int covered = 4 - __builtin_ctz(mask);
      int n = 0;
      // Steps as the core would after each instruction of the block. The state must reach zero
      // after exactly the covered number, and each state on the way must survive the split layout
      // of the IT bits in xPSR.
      while (it != 0) {
        ASSERT_EQ(thumb::it_of(thumb::xpsr_it(it)), it);
        it = thumb::it_advance(it);
        ++n;
      }
      ASSERT_EQ(n, covered) << firstcond << " " << mask;
    }
  }
}

// ---- the images against the cross toolchain's disassembler ----

struct Line {
  uint32_t address;
  uint16_t h = 0, h2 = 0;
  uint32_t length = 0;
  std::string mnemonic, operands;
};

// Returns one entry per disassembled instruction, in the tool's order. If the pipe cannot be
// opened or the tool prints nothing usable the list is empty, which check_image turns into a
// failure.
std::vector<Line> disassemble(const std::filesystem::path& elf) {
  std::vector<Line> out;
  const std::string plain = std::string(TREKBOX_OBJDUMP) + " -d '" + elf.string() + "'";
  // The deleter closes the pipe on whichever path leaves the function.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(plain.c_str(), "r"), pclose);
  if (!pipe) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, pipe.get()) != nullptr) {
    // " 800010e:\tb5f0      \tpush\t{r4, r5, r6, r7, lr}"
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    // Instruction lines have a tab after the address. Symbol headings end at their colon, so they
    // and blank lines drop out here.
    const size_t colon = s.find(":\t");
    if (colon == std::string::npos) continue;
    std::vector<std::string> fields;
    std::istringstream in(s.substr(colon + 2));
    for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
    if (fields.size() < 2 || fields[1].empty() || fields[1][0] == '.') continue;  // data
    Line l;
    l.address = static_cast<uint32_t>(std::stoul(s.substr(0, colon), nullptr, 16));
    std::istringstream words(fields[0]);
    std::string w1, w2;
    words >> w1 >> w2;
    // Thumb code is printed in groups of four hex digits; a first group of another width is not an
    // instruction half-word.
    if (w1.size() != 4) continue;
    l.h = static_cast<uint16_t>(std::stoul(w1, nullptr, 16));
    l.h2 = w2.size() == 4 ? static_cast<uint16_t>(std::stoul(w2, nullptr, 16)) : 0;
    l.length = w2.size() == 4 ? 4 : 2;
    l.mnemonic = fields[1];
    l.operands = fields.size() > 2 ? fields[2] : "";
    out.push_back(l);
  }
  return out;
}

// A search backwards from position 0 can only match at the start, so the rest of the string is not
// scanned.
bool starts(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// Registers in a list "{r4, r5, lr}" (ranges "r4-r7" counted out).
uint32_t listed(const std::string& operands) {
  // Operands without braces count as no registers.
  const size_t a = operands.find('{'), b = operands.find('}');
  if (a == std::string::npos || b == std::string::npos) return 0;
  uint32_t n = 0;
  std::istringstream in(operands.substr(a + 1, b - a - 1));
  for (std::string item; std::getline(in, item, ',');) {
    const size_t dash = item.find('-');
    if (dash == std::string::npos) {
      ++n;
    } else {
      // Reads the number after the 'r', which also steps over the space left by the comma split.
      // "r4-r7" gives 7 - 4 + 1 = 4.
      const auto num = [](const std::string& r) { return std::stoi(r.substr(r.find('r') + 1)); };
      n += static_cast<uint32_t>(num(item.substr(dash + 1)) - num(item.substr(0, dash)) + 1);
    }
  }
  return n;
}

// Expected values come from the disassembler's text and actual ones from the half-words, so the
// two sides share no decoding. A failed ASSERT leaves this function only, so callers should have
// nothing after it that depends on success.
void check_image(const std::filesystem::path& elf) {
  const std::vector<Line> lines = disassemble(elf);
  ASSERT_GT(lines.size(), 50u) << "no disassembly of " << elf;
  int stores = 0, branches = 0;
  for (const Line& l : lines) {
    const std::string& m = l.mnemonic;
    SCOPED_TRACE(testing::Message() << std::hex << l.address << ": " << m << " " << l.operands);
    ASSERT_EQ(thumb::length(l.h), l.length);
    const uint16_t h2 = l.length == 4 ? l.h2 : 0;
    uint32_t words = 0, data = 0;
    // The order of these tests matters because they match prefixes: strex and strd must come
    // before str, and ldrd before ldr, or a pair would be counted as one word.
    if (starts(m, "strex")) {
      words = thumb::stored_words(l.h, h2);  // counted as STRD's two (an upper bound)
      data = 1;
    } else if (starts(m, "strd")) {
      words = data = 2;
    } else if (starts(m, "str")) {
      words = data = 1;
    } else if (starts(m, "push") || starts(m, "stm")) {
      words = data = listed(l.operands);
    } else if (starts(m, "ldrd")) {
      data = 2;
    } else if (starts(m, "ldr") || starts(m, "tbb") || starts(m, "tbh")) {
      data = 1;
    } else if (starts(m, "pop") || starts(m, "ldm")) {
      data = listed(l.operands);
    }
    ASSERT_EQ(thumb::stored_words(l.h, h2), words);
    ASSERT_EQ(thumb::data_cycles(l.h, h2), data);
    stores += words > 0 ? 1 : 0;
    ASSERT_EQ(thumb::is_divide(l.h), starts(m, "sdiv") || starts(m, "udiv"));
    // is_it and is_nop see the first half-word alone, so the length is checked with them. The
    // prefix "it" also takes in itt, ite and the longer forms.
    ASSERT_EQ(thumb::is_it(l.h) && l.length == 2, starts(m, "it"));
    ASSERT_EQ(thumb::is_nop(l.h) && l.length == 2, m == "nop");
    // Checked in one direction only: the predicate may also say yes to instructions that leave
    // PRIMASK alone, but must not miss one of these.
    if (starts(m, "cps") || starts(m, "msr")) { ASSERT_TRUE(thumb::may_change_primask(l.h)); }
    // Whatever writes the stack pointer: it is the destination, written back
    // to, pushed from or popped into, or an MSR.
    const bool writes_sp = starts(l.operands, "sp") || l.operands.find("sp!") != std::string::npos ||
                           starts(m, "push") || starts(m, "pop") || starts(m, "msr") ||
                           (starts(m, "ldm") && l.operands.find("sp") != std::string::npos);
    // One direction again: a false alarm is accepted, a missed write to the stack pointer is not.
    if (writes_sp) { ASSERT_TRUE(thumb::may_write_sp(l.h, h2)); }
    // B T2 and B.W T4 (conditional only inside an IT block, where the
    // disassembler names the condition).
    const bool unconditional = m == "b" || m == "b.n" || m == "b.w";
    const bool branch = m[0] == 'b' && !starts(m, "bl") && !starts(m, "bx") && !starts(m, "bic") &&
                        !starts(m, "bf") && !starts(m, "bkpt");
    const auto target = thumb::branch_target(l.address, l.h, h2);
    // A plain branch must have a target and a non-branch must not. A branch with a condition in
    // its name is held to neither, since its encoding may be the conditional one or the
    // unconditional one inside an IT block.
    if (unconditional) { ASSERT_TRUE(target); }
    if (!branch) { ASSERT_FALSE(target); }
    if (target) {
      ++branches;
      // The conversion stops at the space before the symbol name, so only the address is compared.
      ASSERT_EQ(*target, static_cast<uint32_t>(std::stoul(l.operands, nullptr, 16)));
    }
  }
  // An image in which no store or branch was recognised would pass the loop without testing much.
  EXPECT_GT(stores, 0);
  EXPECT_GT(branches, 0);
}

TEST(ThumbImage, TheFirmwareDecodesAsTheToolchainDisassemblesIt) {
  const std::filesystem::path image = std::filesystem::path(TREKBOX_IMAGE_DIR) / "trekbox.elf";
  // A missing firmware image skips the test. The exception program below has no such check, so its
  // absence fails on the minimum line count.
  if (!std::filesystem::exists(image)) GTEST_SKIP() << "no image at " << image;
  check_image(image);
}

TEST(ThumbImage, TheExceptionProgramDecodesAsTheToolchainDisassemblesIt) {
  check_image(TREKBOX_EXCEPTION_PROGRAM);
}

}  // namespace
}  // namespace trekbox::test
