// The instant of a register access on the emulated core, on the flashed
// image: an access inside a translated block comes after the cycles of the
// block's instructions in front of it (the Thumb cycle table's), as on the
// chip, not at the block's start (the main loop drives the lamps with
// consecutive BSRR stores in one block), and a device event due between two
// accesses of one block fires before the second, which stays at its instant.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "board/board.h"
#include "simchip/chip.h"
#include "simchip/core_observer.h"
#include "simchip/elf_image.h"
#include "simchip/emulated_core.h"
#include "simchip/thumb.h"

namespace trekbox::test {
namespace {

using simchip::Chip;
using simchip::EmulatedCore;
using simchip::Picos;
using simchip::seconds;

// The GPIO ports' set and reset registers (BSRR, BRR) of ports A and B.
bool is_port_write(uint32_t address) {
  const uint32_t port = address & ~0x3FFu, r = address & 0x3FFu;
  return (port == 0x40010800u || port == 0x40010C00u) && (r == 0x10 || r == 0x14);
}

// The firmware's writes to the ports' set and reset registers, each
// with the block it was made in, its instruction, the core's cycle count
// and the device time when it reached the port.
struct PortWrite {
  uint64_t block = 0;
  uint32_t instruction = 0;
  uint32_t address = 0, value = 0;
  uint64_t cycles = 0;
  Picos t = 0;
};

class PortWrites : public simchip::CoreObserver {
 public:
  explicit PortWrites(EmulatedCore& core) : core_(core) {}
  void on_block(uint32_t, uint32_t, uint32_t) override { ++blocks_; }
  void on_block_cut(uint32_t, uint32_t) override { ++blocks_; }
  void on_exception_entry(int) override { ++blocks_; }
  void on_exception_return(int) override { ++blocks_; }
  void on_access(uint32_t address, unsigned bytes, bool write, uint32_t value, uint32_t instruction) override {
    if (!write || bytes != 4 || !is_port_write(address)) return;
    writes.push_back({blocks_, instruction, address, value, core_.cycles(), Chip::instance().now()});
    if (on_write) on_write(writes.back());
  }
  std::vector<PortWrite> writes;
  std::function<void(const PortWrite&)> on_write;

 private:
  EmulatedCore& core_;
  uint64_t blocks_ = 0;
};

// The cycles of the instructions in [from, to) by the Thumb cycle table.
uint32_t cycles_between(const EmulatedCore& core, uint32_t from, uint32_t to) {
  uint32_t c = 0;
  for (uint32_t a = from; a < to;) {
    uint16_t h = 0, h2 = 0;
    EXPECT_TRUE(core.read_memory(a, &h, 2));
    if (simchip::thumb::is_wide(h)) {
      EXPECT_TRUE(core.read_memory(a + 2, &h2, 2));
    }
    c += EmulatedCore::kCyclesPerInstruction + simchip::thumb::data_cycles(h, h2);
    a += simchip::thumb::length(h);
  }
  return c;
}

class AccessTimeOnTheImage : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = simchip::find_image(TREKBOX_IMAGE_DIR).string();
    ASSERT_FALSE(image_.empty()) << "no trekbox.elf under " << TREKBOX_IMAGE_DIR;
    Chip::instance().set_image(image_);
  }
  void TearDown() override { Chip::instance().set_image(""); }

  // The start-up, the display's set-up and the first main-loop passes, with every port write logged;
  // `before_run` may schedule events on the powered chip.
  std::vector<PortWrite> run(const std::function<void(PortWrites&)>& before_run = {}) {
    sim::Board board;
    board.power_on();
    EmulatedCore* core = board.chip().emulated_core();
    EXPECT_NE(core, nullptr);
    if (core == nullptr) return {};
    PortWrites log(*core);
    core->set_observer(&log);
    if (before_run) before_run(log);
    board.run_until(seconds(0.05));
    core->set_observer(nullptr);
    EXPECT_EQ(board.lcd().violation_count(), 0u) << board.lcd().timing_report();
    return log.writes;
  }

  // Pairs of consecutive port writes made by two instructions of one block.
  static std::vector<size_t> pairs_in_one_block(const std::vector<PortWrite>& w) {
    std::vector<size_t> first;
    for (size_t i = 0; i + 1 < w.size(); ++i) {
      if (w[i].block == w[i + 1].block && w[i].instruction != 0 && w[i + 1].instruction > w[i].instruction) {
        first.push_back(i);
      }
    }
    return first;
  }

  std::string image_;
};

TEST_F(AccessTimeOnTheImage, WritesInOneBlockAreTheirInstructionsApart) {
  const std::vector<PortWrite> w = run();
  EmulatedCore& core = *Chip::instance().emulated_core();
  const std::vector<size_t> pairs = pairs_in_one_block(w);
  ASSERT_GE(pairs.size(), 10u) << "the lamps' writes come several to a block";
  const double picos_per_cycle = 1e12 / Chip::instance().hclk_hz();
  for (size_t i : pairs) {
    const uint32_t expected = cycles_between(core, w[i].instruction, w[i + 1].instruction);
    ASSERT_GT(expected, 0u);
    ASSERT_EQ(w[i + 1].cycles - w[i].cycles, expected)
        << "writes at 0x" << std::hex << w[i].instruction << " and 0x" << w[i + 1].instruction;
    // The device time between them is those cycles (within the clock's rounding).
    const double dt = static_cast<double>(w[i + 1].t - w[i].t);
    ASSERT_NEAR(dt, expected * picos_per_cycle, 1.0);
  }
}

TEST_F(AccessTimeOnTheImage, AnEventDueBetweenTwoWritesOfABlockFiresBeforeTheSecond) {
  // The undisturbed run gives the instants; a second run (the same
  // instructions at the same instants: the event changes nothing the
  // firmware reads) schedules an event halfway between two writes of one
  // block, which the second write must find fired, at its own instant.
  const std::vector<PortWrite> w = run();
  const std::vector<size_t> pairs = pairs_in_one_block(w);
  ASSERT_FALSE(pairs.empty());
  const size_t i = pairs[pairs.size() / 2];
  const Picos due = w[i].t + (w[i + 1].t - w[i].t) / 2;
  ASSERT_LT(w[i].t, due);
  std::optional<Picos> fired;
  std::optional<bool> seen_by_second;
  const std::vector<PortWrite> again = run([&](PortWrites& log) {
    Chip::instance().schedule(due, [&] { fired = Chip::instance().now(); });
    log.on_write = [&, n = size_t{0}](const PortWrite&) mutable {
      if (n++ == i + 1) seen_by_second = fired.has_value();
    };
  });
  ASSERT_TRUE(fired.has_value());
  EXPECT_GE(*fired, due);
  EXPECT_LE(*fired, w[i + 1].t);
  ASSERT_TRUE(seen_by_second.has_value());
  EXPECT_TRUE(*seen_by_second);
  ASSERT_EQ(again.size(), w.size());
  EXPECT_EQ(again[i + 1].t, w[i + 1].t);
  EXPECT_EQ(again[i].t, w[i].t);
}

}  // namespace
}  // namespace trekbox::test
