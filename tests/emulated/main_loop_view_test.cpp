// The repeat detector's reading of code: what a stretch of Thumb code reaches
// through its literal pools and how (small hand-assembled cases), and the main
// loop's view of the flashed image with the start-up check of its handlers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "code_references.h"
#include "image_patch.h"
#include "main_loop_view.h"
#include "simchip/chip.h"
#include "simchip/elf_image.h"
#include "simchip/emulated_core.h"
#include "scratch_folder.h"

namespace trekbox::simchip::detail {
namespace {

constexpr uint32_t kBase = 0x08000000;

// Halfwords and literal words laid out from kBase.
struct Code {
  std::vector<uint8_t> bytes;
  void half(uint16_t h) {
    bytes.push_back(static_cast<uint8_t>(h));
    bytes.push_back(static_cast<uint8_t>(h >> 8));
  }
  void word(uint32_t w) {
    half(static_cast<uint16_t>(w));
    half(static_cast<uint16_t>(w >> 16));
  }
  CodeReader reader() const {
    return [this](uint32_t a, void* out, size_t n) {
      if (a < kBase || a - kBase + n > bytes.size()) return false;
      std::memcpy(out, bytes.data() + (a - kBase), n);
      return true;
    };
  }
};

constexpr uint32_t kA = 0x20000100, kB = 0x20000300;

struct Case {
  const char* name;
  std::vector<uint32_t> program;  // halfwords (< 0x10000) and, marked by kWord, literal words
  std::vector<std::pair<int, uint32_t>> entry_registers;
  uint32_t address;  // the literal (plus offset) looked at
  bool read, written, escaped;
  bool writes_unknown, complete;
};
Code build(const std::vector<uint32_t>& program) {
  Code c;
  for (size_t i = 0; i < program.size(); ++i) {
    if (program[i] == 0xFFFFFFFFu) {
      c.word(program[++i]);
    } else {
      c.half(static_cast<uint16_t>(program[i]));
    }
  }
  return c;
}

constexpr uint32_t W = 0xFFFFFFFFu;  // the next entry is a literal word

class CodeReferencesTest : public ::testing::TestWithParam<Case> {};

TEST_P(CodeReferencesTest, UsesOfLiterals) {
  const Case& c = GetParam();
  const Code code = build(c.program);
  const CodeReferences r = follow_code(code.reader(), kBase, c.entry_registers);
  EXPECT_EQ(r.complete, c.complete);
  EXPECT_EQ(r.writes_unknown, c.writes_unknown);
  const auto it = r.literals.find(c.address);
  const Use u = it == r.literals.end() ? Use{} : it->second;
  EXPECT_EQ(u.read, c.read);
  EXPECT_EQ(u.written, c.written);
  EXPECT_EQ(u.read && u.written, c.escaped || (c.read && c.written));
}

INSTANTIATE_TEST_SUITE_P(
    Thumb, CodeReferencesTest,
    ::testing::Values(
        // ldr r0, =A; ldr r1, [r0]; str r2, [r0, #8]; bx lr
        Case{"read", {0x4802, 0x6801, 0x6082, 0x4770, 0, 0, W, kA}, {}, kA, true, false, false, false, true},
        // the same: the store lands 8 bytes on (a literal may anchor several objects)
        Case{"anchor", {0x4802, 0x6801, 0x6082, 0x4770, 0, 0, W, kA}, {}, kA + 8, false, true, false, false, true},
        // str r3, [r0]; bx lr with r0 unknown, then with r0 = A at the start
        Case{"unknown_base", {0x6003, 0x4770}, {}, kA, false, false, false, true, true},
        Case{"entry_register", {0x6003, 0x4770}, {{0, kA}}, kA, false, true, false, false, true},
        // ldr r0, =A; ldr r1, =B; str r0, [r1]; bx lr: A's address escapes to B
        Case{"escape", {0x4801, 0x4902, 0x6008, 0x4770, W, kA, W, kB}, {}, kA, true, true, true, false, true},
        // ldr r0, =A; bl f; bx lr; A; f: str r1, [r0]; bx lr: the callee gets the caller's r0
        Case{"call", {0x4801, 0xF000, 0xF803, 0x4770, W, kA, 0x6001, 0x4770}, {}, kA, false, true, false, false,
             true},
        // bl f; str r2, [r0]; bx lr; f: ldr r0, =A; bx lr: r0 comes back from the callee
        Case{"result", {0xF000, 0xF802, 0x6002, 0x4770, 0x4800, 0x4770, W, kA}, {}, kA, false, true, false,
             false, true},
        // bx r3: where it goes is not known
        Case{"indirect", {0x4718}, {}, kA, false, false, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A walk started inside a function reaches its return, after which its
// caller goes on unseen: a view from there would miss what the caller reads.
TEST(CodeReferences, AReturnFromTheStartIsSeen) {
  const Code leaf = build({0x4801, 0x6801, 0x4770, 0, W, kA});  // ldr r0, =A; ldr r1, [r0]; bx lr
  EXPECT_TRUE(follow_code(leaf.reader(), kBase).returns);
  const Code loop = build({0x4801, 0x6801, 0xE7FC, 0, W, kA});  // ldr r0, =A; ldr r1, [r0]; b .-4
  EXPECT_FALSE(follow_code(loop.reader(), kBase).returns);
}

// Each load is kept at its instruction, by what it goes through: the literal
// it names, a pointer loaded from one, or an unknown register (what a replay
// weighs before it goes on over a handler's change).
TEST(CodeReferences, EachLoadIsKeptAtItsInstruction) {
  // ldr r0, =A; ldr r1, [r0]; ldr r2, [r1]; ldr r3, [r4]; str r3, [r0]; bx lr; A
  const Code code = build({0x4802, 0x6801, 0x680A, 0x6823, 0x6003, 0x4770, W, kA});
  const CodeReferences r = follow_code(code.reader(), kBase);
  const auto at = [&](uint32_t offset) {
    const auto it = r.reads_at.find(kBase + offset);
    return it == r.reads_at.end() ? std::vector<uint64_t>{} : it->second;
  };
  EXPECT_EQ(at(2), std::vector<uint64_t>{kA});
  EXPECT_EQ(at(4), std::vector<uint64_t>{kA | CodeReferences::kThrough});
  EXPECT_EQ(at(6), std::vector<uint64_t>{CodeReferences::kUnknownRead});
  EXPECT_TRUE(at(0).empty());  // the literal pool's own load is the flash's
  EXPECT_TRUE(at(8).empty());  // a store
}

// ---- the flashed image ----

struct Flashed {
  ElfImage image;
  std::vector<uint8_t> flash = std::vector<uint8_t>(64 * 1024, 0xFF);
  explicit Flashed(const std::filesystem::path& path) : image(ElfImage::load(path)) {
    for (const Segment& s : image.segments()) {
      if (!s.bytes.empty()) std::memcpy(flash.data() + (s.load_address - kBase), s.bytes.data(), s.bytes.size());
    }
  }
  CodeReader reader() const {
    return [this](uint32_t a, void* out, size_t n) {
      if (a < kBase) a += kBase;
      if (a - kBase + n > flash.size()) return false;
      std::memcpy(out, flash.data() + (a - kBase), n);
      return true;
    };
  }
  uint32_t word(uint32_t a) const {
    uint32_t v;
    std::memcpy(&v, flash.data() + (a - kBase), 4);
    return v;
  }
  // The main loop's head: the target of the last branch back in main.
  uint32_t loop_head() const {
    const auto main = image.symbol("main");
    uint32_t head = 0;
    for (uint32_t a = main->address; a < main->address + main->size; a += 2) {
      uint16_t h;
      std::memcpy(&h, flash.data() + (a - kBase), 2);
      if ((h & 0xF800) == 0xE000 && (h & 0x400) != 0) head = a + 4 - ((0x800 - (h & 0x7FF)) << 1);
    }
    return head;
  }
};

std::filesystem::path image_path() { return find_image(TREKBOX_IMAGE_DIR); }

// The registers at the loop's head, as the image leaves them there.
std::vector<std::pair<int, uint32_t>> registers_at(const std::filesystem::path& path, uint32_t head) {
  Chip& chip = Chip::instance();
  chip.set_image(path.string());
  chip.power_on();
  EmulatedCore* core = chip.emulated_core();
  core->set_breakpoints({head});
  const EmulatedCore::Stop stop = core->run(chip.now() + 2 * kPicosPerSecond);
  core->set_breakpoints({});
  EXPECT_EQ(stop, EmulatedCore::Stop::Breakpoint);
  std::vector<std::pair<int, uint32_t>> regs;
  for (int r = 4; r <= 11; ++r) regs.emplace_back(r, core->reg(static_cast<CoreReg>(r)));
  return regs;
}

TEST(MainLoopView, TheImagesHandlersAndTheirChecks) {
  const auto path = image_path();
  ASSERT_FALSE(path.empty()) << "no image: build the arm preset";
  const Flashed f(path);
  const uint32_t head = f.loop_head();
  ASSERT_NE(head, 0u);
  std::vector<uint32_t> handlers(16 + 43, 0);
  for (size_t e = 2; e < handlers.size(); ++e) handlers[e] = f.word(kBase + 4 * static_cast<uint32_t>(e)) & ~1u;
  const MainLoopView view(f.image, f.reader(), {0x20000000, 20 * 1024, f.word(kBase)}, head,
                          registers_at(path, head), handlers);
  const std::string& d = view.describe();
  EXPECT_TRUE(view.usable()) << d;
  // The line being assembled, its count and checksum are the receive
  // handler's alone; the frame buffer is the main loop's.
  const std::string only = d.substr(d.find("handlers only:"));
  for (const char* name : {"RxBuffer", "RxCounter", "RxChecksum"}) EXPECT_NE(only.find(name), std::string::npos) << d;
  EXPECT_EQ(only.find("PCD8544_LCD"), std::string::npos) << d;
  EXPECT_NE(d.find("PCD8544_LCD"), std::string::npos) << d;
  // The receive handler reads nothing the main loop writes; the host link's
  // reads the templates the main loop publishes into, so the start-up check
  // has it run exactly.
  constexpr int kUsart1 = 16 + 37, kUsart2 = 16 + 38;
  EXPECT_FALSE(view.runs_exactly(kUsart2)) << d;
  EXPECT_TRUE(view.runs_exactly(kUsart1)) << d;
  EXPECT_NE(d.find("exception 53 runs exactly: it reads Output"), std::string::npos) << d;
}

// In a copy of the image whose receive handler keeps its checksum in an
// object the main loop writes, the start-up check has that handler run
// exactly.
TEST(MainLoopView, AHandlerReadingWhatTheMainLoopWritesRunsExactly) {
  const auto path = image_path();
  ASSERT_FALSE(path.empty()) << "no image: build the arm preset";
  const ElfImage image = ElfImage::load(path);
  const auto checksum = image.symbol("RxChecksum");
  const auto waiting = image.symbol("FixWaiting");
  ASSERT_TRUE(checksum && waiting);
  const test::ScratchFolder dir;
  int changed = 0;
  const auto patched = test::patch_literals(path, dir.path(), checksum->address, waiting->address, &changed);
  ASSERT_GT(changed, 0);
  const Flashed f(patched);
  const uint32_t head = f.loop_head();
  std::vector<uint32_t> handlers(16 + 43, 0);
  for (size_t e = 2; e < handlers.size(); ++e) handlers[e] = f.word(kBase + 4 * static_cast<uint32_t>(e)) & ~1u;
  const MainLoopView view(f.image, f.reader(), {0x20000000, 20 * 1024, f.word(kBase)}, head,
                          registers_at(path, head), handlers);
  constexpr int kUsart2 = 16 + 38;
  EXPECT_TRUE(view.runs_exactly(kUsart2)) << view.describe();
  EXPECT_NE(view.describe().find("exception 54 runs exactly: it reads FixWaiting, which the main loop writes"),
            std::string::npos)
      << view.describe();
}

TEST(MainLoopView, ArraysOfArraysReachOneRow) {
  const auto path = image_path();
  ASSERT_FALSE(path.empty()) << "no image: build the arm preset";
  const ElfImage image = ElfImage::load(path);
  const auto lines = image.symbol("RxLines");
  ASSERT_TRUE(lines);
  bool found = false;
  for (const auto& [address, grain] : array_grains(image)) {
    if (address != lines->address) continue;
    found = true;
    EXPECT_EQ(grain * 3, lines->size);  // three lines of one size
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace trekbox::simchip::detail
