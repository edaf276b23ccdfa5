// The instant of a register access on the emulated core, on the flashed
// image: an access inside a translated block comes after the cycles of the
// block's instructions in front of it (the Thumb cycle table's), as on the
// chip, not at the block's start (the main loop drives the lamps with
// consecutive BSRR stores in one block), a device event due between two
// accesses of one block fires before the second, which stays at its instant,
// an interrupt made due at a read's instant is taken right after the reading
// instruction, and every register access of the image's real runs is placed
// at its own instruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "simchip/chip.h"
#include "simchip/core_observer.h"
#include "simchip/elf_image.h"
#include "simchip/emulated_core.h"
#include "simchip/thumb.h"
#include "options.h"
#include "session.h"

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

// An interrupt made due by an event that fires while a read inside a block
// is charged (scheduled once the block started, so no split at its boundary
// foresaw it) is entered right after the reading instruction, with the rest
// of the block not run: the stacked return address is the instruction after
// a load inside the block, not the block's end.
class ThreadReads : public simchip::CoreObserver {
 public:
  struct Read {
    uint64_t block = 0;
    uint32_t block_address = 0, block_bytes = 0;
    Picos block_t = 0;  // when the block started
    Picos t = 0;
  };
  void on_block(uint32_t address, uint32_t bytes, uint32_t) override {
    ++blocks_;
    block_address_ = address;
    block_bytes_ = bytes;
    block_t_ = Chip::instance().now();
    if (on_block_started) on_block_started(blocks_);
  }
  void on_block_cut(uint32_t, uint32_t) override {}
  void on_exception_entry(int e) override {
    ++depth_;
    if (on_entry) on_entry(e);
  }
  void on_exception_return(int) override { --depth_; }
  void on_access(uint32_t address, unsigned, bool write, uint32_t, uint32_t) override {
    if (write || depth_ != 0 || address < 0x40000000u || address >= 0x60000000u) return;
    reads.push_back({blocks_, block_address_, block_bytes_, block_t_, Chip::instance().now()});
  }
  std::vector<Read> reads;
  std::function<void(uint64_t)> on_block_started;
  std::function<void(int)> on_entry;

 private:
  uint64_t blocks_ = 0;
  uint32_t block_address_ = 0, block_bytes_ = 0;
  Picos block_t_ = 0;
  int depth_ = 0;
};

TEST_F(AccessTimeOnTheImage, AnInterruptDueAtAReadIsTakenRightAfterTheReadingInstruction) {
  constexpr int kSysTick = 15;
  const auto trace = [&](const std::function<void(ThreadReads&)>& arm) {
    sim::Board board;
    board.power_on();
    EmulatedCore& core = *board.chip().emulated_core();
    ThreadReads log;
    core.set_observer(&log);
    if (arm) arm(log);
    board.run_until(seconds(0.02));
    core.set_observer(nullptr);
    return log.reads;
  };
  // Reads a cycle or more into their block: the instruction in front makes
  // the read's charge pass the event's instant.
  std::vector<ThreadReads::Read> reads;
  for (const ThreadReads::Read& r : trace({})) {
    if (r.t - r.block_t > 2000) reads.push_back(r);
  }
  ASSERT_GE(reads.size(), 20u);
  EmulatedCore& core = *Chip::instance().emulated_core();
  int tried = 0;
  for (size_t i = 0; i < reads.size() && tried < 6; i += reads.size() / 6) {
    const ThreadReads::Read r = reads[i];
    ++tried;
    std::optional<uint32_t> returns_to;
    bool raised = false;
    trace([&](ThreadReads& log) {
      log.on_block_started = [&](uint64_t block) {
        if (block != r.block) return;
        // Due a little before the read's instant: after the instruction
        // boundary in front of the reading instruction.
        Chip::instance().schedule(r.t - 1000, [&] {
          raised = true;
          Chip::instance().raise_exception(kSysTick);
        });
      };
      log.on_entry = [&](int e) {
        if (e != kSysTick || !raised || returns_to) return;
        uint32_t pc = 0;
        core.read_memory(core.reg(simchip::CoreReg::Sp) + 24, &pc, 4);
        returns_to = pc;
      };
    });
    ASSERT_TRUE(returns_to.has_value()) << "read " << i;
    const uint32_t end = r.block_address + r.block_bytes;
    EXPECT_LT(*returns_to, end) << std::hex << "read " << std::dec << i << " in the block at 0x" << std::hex
                                << r.block_address << ": entered at its end";
    // The instruction in front of the return address is a load.
    uint32_t before = 0;
    for (uint32_t a = r.block_address; a < *returns_to;) {
      uint16_t h = 0;
      ASSERT_TRUE(core.read_memory(a, &h, 2));
      before = a;
      a += simchip::thumb::length(h);
    }
    uint16_t h = 0, h2 = 0;
    ASSERT_TRUE(core.read_memory(before, &h, 2));
    if (simchip::thumb::is_wide(h)) {
      ASSERT_TRUE(core.read_memory(before + 2, &h2, 2));
    }
    EXPECT_TRUE(simchip::thumb::load_target(h, h2, [](unsigned) { return 0u; }).has_value())
        << std::hex << "the instruction at 0x" << before << " in front of the return address 0x" << *returns_to;
  }
  EXPECT_GE(tried, 5);
}

// Every register access of the image's real runs (the demo route with the
// host's commands, each receiver capture) is placed at its own instruction:
// none is left to an undecoded form's last instant.
struct RealRun {
  std::string name;
  std::string nmea;  // empty: the demo route
  double until;
};

std::vector<RealRun> real_runs() {
  std::vector<RealRun> runs{{"demo_route", "", 5.0}};
  for (const auto& e : std::filesystem::directory_iterator(TREKBOX_CAPTURES)) {
    if (e.path().extension() != ".nmea") continue;
    std::string name = e.path().stem().string();
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    runs.push_back({name, e.path().string(), 2.0});
  }
  std::sort(runs.begin(), runs.end(), [](const RealRun& a, const RealRun& b) { return a.name < b.name; });
  return runs;
}

void PrintTo(const RealRun& r, std::ostream* os) { *os << r.name; }

class EveryAccessPlaced : public ::testing::TestWithParam<RealRun> {};

TEST_P(EveryAccessPlaced, OnTheImagesRealRun) {
  const std::string image = simchip::find_image(TREKBOX_IMAGE_DIR).string();
  ASSERT_FALSE(image.empty()) << "no trekbox.elf under " << TREKBOX_IMAGE_DIR;
  sim::Options o;
  o.image = image;
  o.nmea = GetParam().nmea;
  o.until = GetParam().until;
  o.host = "0.5:g,3.2:p,3.6:g";  // the host link's accesses too
  o.exact = true;  // every pass runs: every access reaches the core
  o.quiet = true;
  std::string source;
  sim::SessionConfig config = sim::session_config(o, source);
  Chip::instance().set_image(image);
  struct NativeAfter {
    ~NativeAfter() { Chip::instance().set_image(""); }
  } native_after;
  sim::Session session(std::move(config));
  session.start();
  while (session.step()) {
  }
  const EmulatedCore& core = *Chip::instance().emulated_core();
  EXPECT_GT(core.block_accesses(), 10000u);
  EXPECT_EQ(core.unplaced_accesses(), 0u) << "of " << core.block_accesses() << " register accesses in blocks";
  EXPECT_GT(session.stats().sentences_stored, 0u);
}

INSTANTIATE_TEST_SUITE_P(Runs, EveryAccessPlaced, ::testing::ValuesIn(real_runs()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace trekbox::test
