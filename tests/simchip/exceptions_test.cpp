// Exceptions on the emulated core, from a small program built by the cross
// compiler (exception_program/program.S): the frame the entry stacks (with the
// alignment word and its xPSR bit), EXC_RETURN and IPSR in the handler,
// pre-emption by a higher priority and its order, the registers the return
// restores, PRIMASK holding an interrupt off, and a bus fault ending in the
// HardFault handler, reported with its symbol.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "simchip/chip.h"
#include "simchip/emulated_core.h"
#include "simchip/thumb.h"

namespace trekbox::test {
namespace {

class ExceptionProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    chip.set_image(TREKBOX_EXCEPTION_PROGRAM);
    chip.power_on();
    chip.run_until(simchip::seconds(0.001));
    core = chip.emulated_core();
    ASSERT_NE(core, nullptr);
  }
  void TearDown() override { chip.set_image(""); }

  std::vector<uint32_t> words(const char* symbol, size_t n) const {
    const auto s = core->image().symbol(symbol);
    EXPECT_TRUE(s.has_value()) << symbol;
    std::vector<uint32_t> v(n);
    if (s) {
      EXPECT_TRUE(core->read_memory(s->address, v.data(), n * 4));
    }
    return v;
  }
  uint32_t address_of(const char* symbol) const { return core->image().symbol(symbol)->address; }

  simchip::Chip& chip = simchip::Chip::instance();
  simchip::EmulatedCore* core = nullptr;
};

constexpr uint32_t kStackTop = 0x20005000;
constexpr uint32_t kAlignBit = 1u << 9;
constexpr uint32_t kThumbBit = 1u << 24;

TEST_F(ExceptionProgram, EntryFromAMisalignedStackInsertsTheAlignmentWord) {
  const auto low = words("low_seen", 4);  // sp, lr, ipsr, stacked xpsr
  // Thread mode at 4 mod 8 (0x20004FFC): the frame goes below an alignment word.
  EXPECT_EQ(low[0], kStackTop - 4 - 4 - 32);
  EXPECT_EQ(low[1], 0xFFFFFFF9u) << "return to thread mode, main stack";
  EXPECT_EQ(low[2], 16u + 37);
  EXPECT_TRUE(low[3] & kAlignBit);
  EXPECT_TRUE(low[3] & kThumbBit);
  EXPECT_EQ(low[3] & 0x1FF, 0u) << "interrupted thread mode";
}

TEST_F(ExceptionProgram, WithoutStackAlignTheFrameIsNotAligned) {
  // CCR as at reset (STKALIGN clear): the frame goes straight below the 4 mod 8 stack.
  chip.power_on();
  core->set_breakpoints({address_of("stkalign_set")});
  ASSERT_EQ(core->run(simchip::seconds(1)), simchip::EmulatedCore::Stop::Breakpoint);
  core->set_breakpoints({});
  const uint32_t ccr = 0;
  ASSERT_TRUE(core->write_memory(0xE000ED14, &ccr, 4));
  chip.run_until(simchip::seconds(0.001));
  const auto low = words("low_seen", 4);
  EXPECT_EQ(low[0], kStackTop - 4 - 32);
  EXPECT_FALSE(low[3] & kAlignBit);
  EXPECT_EQ(words("thread_regs", 7)[6], kStackTop) << "the stack restored";
}

TEST_F(ExceptionProgram, HigherPriorityPreemptsWithANestedFrame) {
  const auto high = words("high_seen", 11);  // sp, lr, ipsr, r0 r1 r2 r3 r12 lr pc xpsr
  const auto low = words("low_seen", 1);
  // The low handler pushed two words before pending 38; that stack is 8-aligned.
  EXPECT_EQ(high[0], low[0] - 8 - 32);
  EXPECT_EQ(high[1], 0xFFFFFFF1u) << "return to handler mode";
  EXPECT_EQ(high[2], 16u + 38);
  const uint32_t stacked_pc = high[9], stacked_xpsr = high[10];
  EXPECT_GE(stacked_pc, address_of("low_handler"));
  EXPECT_LT(stacked_pc, address_of("high_handler"));
  EXPECT_EQ(stacked_xpsr & 0x1FF, 16u + 37) << "the interrupted handler's IPSR";
  EXPECT_FALSE(stacked_xpsr & kAlignBit);
  EXPECT_EQ(high[3], 38u) << "r0 at the store that pended it";
}

TEST_F(ExceptionProgram, OrderOfEntriesAndPrimask) {
  const auto count = words("order_count", 1)[0];
  const auto order = words("order", count);
  // 37 enters, 38 pre-empts and ends, 37 ends; then 38 once PRIMASK clears.
  EXPECT_EQ(order, (std::vector<uint32_t>{37, 38, 138, 137, 38, 138}));
  EXPECT_EQ(words("masked_count", 1)[0], 4u) << "no entry while PRIMASK was set";
  EXPECT_EQ(chip.exception_entries(16 + 37), 1u);
  EXPECT_EQ(chip.exception_entries(16 + 38), 2u);
}

TEST_F(ExceptionProgram, ReturnRestoresTheCallerSavedRegistersAndTheStack) {
  const auto regs = words("thread_regs", 7);  // r0 r1 r2 r3 r12, sp before, sp after
  EXPECT_EQ(regs[0], 0xA0A0A0A0u);
  EXPECT_EQ(regs[1], 0xA1A1A1A1u);
  EXPECT_EQ(regs[2], 0xA2A2A2A2u);
  EXPECT_EQ(regs[3], 0xA3A3A3A3u);
  EXPECT_EQ(regs[4], 0xACACACACu);
  EXPECT_EQ(regs[5], kStackTop);
  EXPECT_EQ(regs[6], kStackTop);
}

TEST_F(ExceptionProgram, BusFaultEndsInTheHardFaultHandler) {
  EXPECT_TRUE(chip.halted());
  EXPECT_EQ(chip.halt_site(), "HardFault_Handler");
  EXPECT_EQ(chip.halt_exception(), 3);
  EXPECT_EQ(chip.exception_entries(3), 1u);
  // A halted core costs no host time: a long stretch of device time passes at once.
  const uint64_t before = core->instructions();
  chip.run_until(simchip::seconds(5));
  EXPECT_LT(core->instructions() - before, 1000u);
  EXPECT_GE(chip.now(), simchip::seconds(5));
}

TEST_F(ExceptionProgram, DebuggerPrimitives) {
  // Registers and memory read and written while stopped; a breakpoint stops in
  // front of its instruction; a step executes exactly one.
  chip.power_on();
  const uint32_t at = address_of("low_handler");
  core->set_breakpoints({at});
  EXPECT_EQ(core->run(simchip::seconds(1)), simchip::EmulatedCore::Stop::Breakpoint);
  EXPECT_EQ(core->reg(simchip::CoreReg::Pc), at);
  EXPECT_EQ(chip.active_exception(), 16 + 37);
  const simchip::Picos stopped_at = chip.now();
  const uint64_t n = core->instructions();
  EXPECT_EQ(core->step(), simchip::EmulatedCore::Stop::Stepped);
  EXPECT_EQ(core->instructions(), n + 1);
  EXPECT_GT(chip.now(), stopped_at);
  const simchip::Picos stepped_at = chip.now();
  EXPECT_EQ(core->reg(simchip::CoreReg::Pc), at + 2);
  EXPECT_EQ(core->reg(simchip::CoreReg::R0), core->reg(simchip::CoreReg::Sp)) << "mov r0, sp";
  core->set_reg(simchip::CoreReg::R7, 0x12345678);
  EXPECT_EQ(core->reg(simchip::CoreReg::R7), 0x12345678u);
  const uint32_t marker = 0xDEADBEEF;
  ASSERT_TRUE(core->write_memory(address_of("masked_count"), &marker, 4));
  EXPECT_EQ(words("masked_count", 1)[0], marker);
  uint32_t none = 0;
  EXPECT_FALSE(core->read_memory(0x50000000, &none, 4));
  EXPECT_EQ(chip.now(), stepped_at) << "no device time while stopped";
  core->set_breakpoints({});
  chip.run_until(simchip::seconds(0.001));
  EXPECT_EQ(chip.halt_site(), "HardFault_Handler");
}

// An interrupt made due in the middle of a block by a register write (ISPR,
// TXEIE with TXE set, a store under IT) or by cpsie is entered right after
// that instruction: the stacked pc is the next one and the stacked r3 shows
// that none of the block's later instructions ran before the entry. After the
// store under IT the rest of the IT block keeps its conditions, also when the
// block started inside the IT block (resumed from a breakpoint there).
TEST_F(ExceptionProgram, InterruptsMadeDueByAnInstructionAreTakenRightAfterIt) {
  const uint32_t it_store = address_of("it_store");
  for (const bool from_inside_the_it_block : {false, true}) {
    SCOPED_TRACE(from_inside_the_it_block ? "resumed inside the IT block" : "straight");
    chip.power_on();
    const uint32_t on = 1;
    ASSERT_TRUE(core->write_memory(address_of("probe_txeie"), &on, 4));
    if (from_inside_the_it_block) {
      core->set_breakpoints({it_store + 2});
      ASSERT_EQ(core->run(simchip::seconds(1)), simchip::EmulatedCore::Stop::Breakpoint);
      core->set_breakpoints({});
    }
    chip.run_until(simchip::seconds(0.001));
    const auto pc = words("probe_pc", 6);
    const auto r3 = words("probe_r3", 6);
    struct Case {
      const char* name;
      uint32_t next;
      int probe;  // interrupt 37 + probe
      uint32_t r3;
    };
    const Case cases[] = {
        {"ISPR", address_of("ispr_next"), 3, 0x30},
        {"cpsie", address_of("cpsie_next"), 4, 0x40},
        {"TXEIE", address_of("txeie_next"), 0, 0x50},
        {"ISPR under IT", it_store + 8, 5, 0x91},  // itete eq; addeq; strne; streq
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(pc[c.probe], c.next);
      EXPECT_EQ(r3[c.probe], c.r3);
    }
    EXPECT_EQ(words("it_store_result", 1)[0], 0x91u) << "addne still skipped after the return";
    EXPECT_EQ(chip.exception_entries(16 + 37), 2u) << "once in the first step, once as a probe";
    EXPECT_EQ(chip.halt_site(), "HardFault_Handler") << "the program goes on to its end";
  }
}

// A device event at any time inside a long straight-line block pends an
// interrupt that is entered at the first instruction boundary at or after the
// event's time: every boundary of the block is reached, in order, one cycle
// apart, and the run's instruction count is the same wherever the block is
// cut. Inside IT blocks the entry and the return keep the IT state: the
// instructions after the return are still executed or skipped by their
// condition.
TEST_F(ExceptionProgram, DeviceEventsAreTakenAtTheirInstructionBoundary) {
  struct Stretch {
    const char* start;
    const char* end;
    uint32_t count;                   // instructions, one cycle each
    uint32_t (*r3_after)(uint32_t k);  // r3 after the first k of them
    uint32_t result;                  // it_result at the end
  };
  const Stretch stretches[] = {
      {"stretch", "stretch_end", 64, [](uint32_t k) { return 0x60 + k; }, 0x80},
      // itete eq, addeq #1, addne #0x10, addeq #1, addne #0x10; with Z set
      {"it_stretch", "it_stretch_end", 40,
       [](uint32_t k) { return 0x70 + 2 * (k / 5) + (k % 5 >= 2) + (k % 5 >= 4); }, 0x80},
  };
  for (const Stretch& st : stretches) {
    SCOPED_TRACE(st.start);
    const uint32_t start = address_of(st.start);
    // The time of the stretch's first boundary, from a breakpoint there.
    chip.power_on();
    core->set_breakpoints({start});
    ASSERT_EQ(core->run(simchip::seconds(1)), simchip::EmulatedCore::Stop::Breakpoint);
    core->set_breakpoints({});
    const simchip::Picos t0 = chip.now();
    const simchip::Picos cycle = simchip::kPicosPerSecond / chip.hclk_hz();
    std::vector<uint32_t> seen;
    std::set<uint64_t> totals;
    uint32_t boundary = start;
    for (uint32_t k = 0; k <= st.count; ++k) {
      if (k == st.count) {
        ASSERT_EQ(boundary, address_of(st.end));
      }
      for (const simchip::Picos early : {cycle / 2, simchip::Picos{0}}) {
        if (k == 0 && early != 0) continue;
        SCOPED_TRACE(testing::Message() << "boundary " << k << ", " << early << " ps before it");
        chip.power_on();
        chip.schedule(t0 + k * cycle - early, [this] { chip.raise_exception(16 + 39); });
        chip.run_until(simchip::seconds(0.001));
        const auto pc = words("probe_pc", 5);
        const auto r3 = words("probe_r3", 5);
        EXPECT_EQ(pc[2], boundary);
        EXPECT_EQ(r3[2], st.r3_after(k)) << "the instructions in front of the boundary ran, no more";
        EXPECT_EQ(words("it_result", 1)[0], st.result);
        EXPECT_EQ(chip.halt_site(), "HardFault_Handler") << "the program goes on to its end";
        seen.push_back(pc[2]);
        totals.insert(core->instructions());
      }
      uint16_t h = 0;  // the next boundary: past a 16- or 32-bit instruction
      ASSERT_TRUE(core->read_memory(boundary, &h, 2));
      boundary += h >= 0xE800 ? 4 : 2;
    }
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(totals.size(), 1u) << "a block cut short counts only what ran: the same total wherever it is cut";
  }
}

// The entry takes its 12 cycles from the boundary at which the interrupt
// became pending to the handler's first instruction, and the return 12 after
// the handler's last (bx lr, one cycle) to the boundary interrupted, wherever
// that is in the block; neither is followed by a branch's refill. A step
// takes its instruction's cycles.
TEST_F(ExceptionProgram, EntryAndReturnTakeTwelveCyclesEach) {
  const uint32_t start = address_of("stretch");
  chip.power_on();
  core->set_breakpoints({start});
  ASSERT_EQ(core->run(simchip::seconds(1)), simchip::EmulatedCore::Stop::Breakpoint);
  const simchip::Picos t0 = chip.now();
  const uint64_t cycle0 = core->cycles();
  const simchip::Picos cycle = simchip::kPicosPerSecond / chip.hclk_hz();
  for (const uint32_t k : {0u, 1u, 17u, 63u}) {
    SCOPED_TRACE(testing::Message() << "boundary " << k);
    chip.power_on();
    chip.schedule(t0 + k * cycle, [this] { chip.raise_exception(16 + 39); });
    core->set_breakpoints({start});  // the handler runs earlier for other probes
    ASSERT_EQ(core->run(simchip::seconds(1)), simchip::EmulatedCore::Stop::Breakpoint);
    core->set_breakpoints({address_of("probe_handler")});
    ASSERT_EQ(core->run(simchip::seconds(1)), simchip::EmulatedCore::Stop::Breakpoint);
    EXPECT_EQ(core->cycles() - cycle0, k + simchip::CoreCosts::kExceptionEntry);
    // Stepped: mrs (the handler's fetch was the entry's: no refill), subs,
    // bne taken (its refill), lsls, ldr (a load).
    uint64_t before = core->cycles();
    for (const uint64_t expected : {1u, 1u, 3u, 1u, 2u}) {
      const uint64_t counted = core->instructions();
      ASSERT_EQ(core->step(), simchip::EmulatedCore::Stop::Stepped);
      EXPECT_EQ(core->cycles() - before, expected);
      EXPECT_EQ(core->instructions() - counted, 1u) << "the block after a branch is not counted";
      before = core->cycles();
    }
    core->set_breakpoints({address_of("probe_return")});
    ASSERT_EQ(core->run(simchip::seconds(1)), simchip::EmulatedCore::Stop::Breakpoint);
    const uint64_t before_return = core->cycles();
    core->set_breakpoints({start + 2 * k});
    ASSERT_EQ(core->run(simchip::seconds(1)), simchip::EmulatedCore::Stop::Breakpoint);
    EXPECT_EQ(core->cycles() - before_return, 1 + simchip::CoreCosts::kExceptionExit);
    before = core->cycles();
    ASSERT_EQ(core->step(), simchip::EmulatedCore::Stop::Stepped);
    EXPECT_EQ(core->cycles() - before, 1u) << "adds: the return's cycles include the fetch";
    core->set_breakpoints({});
  }
}

// Two interrupts of one priority pended together: the second is entered from
// the first's return without unstacking (the same stack pointer and
// EXC_RETURN), CoreCosts::kTailChain cycles after the first's last
// instruction (bx lr, one cycle); the second's return then unstacks.
TEST_F(ExceptionProgram, AnInterruptDueAtAReturnIsTailChained) {
  using simchip::EmulatedCore;
  const uint32_t chain_next = address_of("chain_next");
  const uint32_t handler = address_of("probe_handler"), handler_end = address_of("probe_return");
  chip.power_on();
  core->set_breakpoints({chain_next - 2});  // cpsie, which makes both due
  ASSERT_EQ(core->run(simchip::seconds(1)), EmulatedCore::Stop::Breakpoint);
  const uint32_t thread_sp = core->reg(simchip::CoreReg::Sp);
  core->set_breakpoints({handler});
  ASSERT_EQ(core->run(simchip::seconds(1)), EmulatedCore::Stop::Breakpoint);
  EXPECT_EQ(chip.active_exception(), 16 + 41);
  const uint32_t handler_sp = core->reg(simchip::CoreReg::Sp);
  EXPECT_LT(handler_sp, thread_sp);
  core->set_breakpoints({handler_end});
  ASSERT_EQ(core->run(simchip::seconds(1)), EmulatedCore::Stop::Breakpoint);
  uint64_t before = core->cycles();
  core->set_breakpoints({handler});
  ASSERT_EQ(core->run(simchip::seconds(1)), EmulatedCore::Stop::Breakpoint);
  EXPECT_EQ(chip.active_exception(), 16 + 42);
  EXPECT_EQ(core->cycles() - before, 1 + simchip::CoreCosts::kTailChain);
  EXPECT_EQ(core->reg(simchip::CoreReg::Sp), handler_sp) << "the frame is kept";
  EXPECT_EQ(core->reg(simchip::CoreReg::Lr), 0xFFFFFFF9u);
  core->set_breakpoints({handler_end});
  ASSERT_EQ(core->run(simchip::seconds(1)), EmulatedCore::Stop::Breakpoint);
  before = core->cycles();
  core->set_breakpoints({chain_next});
  ASSERT_EQ(core->run(simchip::seconds(1)), EmulatedCore::Stop::Breakpoint);
  EXPECT_EQ(core->cycles() - before, 1 + simchip::CoreCosts::kExceptionExit);
  EXPECT_EQ(chip.active_exception(), 0);
  EXPECT_EQ(core->reg(simchip::CoreReg::Sp), thread_sp);
  core->set_breakpoints({});
}

// A branch to an EXC_RETURN value that does not fit the exception state
// faults (escalated to HardFault): one returning to a handler from the only
// active exception, one of no return at all, and one from thread mode.
TEST_F(ExceptionProgram, AnExceptionReturnThatDoesNotFitFaults) {
  struct Case {
    const char* name;
    const char* at;  // where the debugger sets the value
    simchip::CoreReg reg;
    uint32_t value;
  };
  const Case cases[] = {
      {"to a handler from the only one", "probe_return", simchip::CoreReg::Lr, 0xFFFFFFF1u},
      {"no return value", "probe_return", simchip::CoreReg::Lr, 0xFFFFFFF5u},
      {"thread mode", "stretch", simchip::CoreReg::Pc, 0xFFFFFFF8u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chip.power_on();
    core->set_breakpoints({address_of(c.at)});
    ASSERT_EQ(core->run(simchip::seconds(1)), simchip::EmulatedCore::Stop::Breakpoint);
    core->set_breakpoints({});
    core->set_reg(c.reg, c.value);
    chip.run_until(simchip::seconds(0.002));
    EXPECT_EQ(chip.halt_site(), "HardFault_Handler");
    EXPECT_EQ(chip.halt_exception(), 3);
    EXPECT_EQ(chip.exception_entries(3), 1u);
    EXPECT_EQ(words("it_result", 1)[0], 0u) << "the program did not go on";
  }
}

// Cycles of the 32-bit loads and stores: one access for LDREX, STREX and TBB
// (which adds its taken branch's refill), two for LDRD and STRD.
TEST_F(ExceptionProgram, ThirtyTwoBitAccessesTakeTheirCycles) {
  chip.power_on();
  core->set_breakpoints({address_of("timed_accesses")});
  ASSERT_EQ(core->run(simchip::seconds(1)), simchip::EmulatedCore::Stop::Breakpoint);
  core->set_breakpoints({});
  const std::pair<const char*, uint64_t> steps[] = {{"ldrex", 2}, {"strex", 2}, {"ldrd", 3},
                                                    {"strd", 3},  {"movs", 1},  {"tbb", 4}};
  for (const auto& [name, expected] : steps) {
    const uint64_t before = core->cycles();
    ASSERT_EQ(core->step(), simchip::EmulatedCore::Stop::Stepped);
    EXPECT_EQ(core->cycles() - before, expected) << name;
  }
  EXPECT_EQ(core->reg(simchip::CoreReg::Pc), address_of("tbb_target"));
}

// A counting observer sees every block that runs (their instructions add up
// to the core's count) and every data access by address, stores with their
// values and the instruction that made each: one of the running block's
// storing instructions, in the block's order, each as often as the words it
// stores.
class Counter : public simchip::EmulatedCore::Observer {
 public:
  explicit Counter(const simchip::EmulatedCore& core) : core_(core) {}
  void on_block(uint32_t address, uint32_t bytes, uint32_t instructions) override {
    this->instructions += instructions;
    block_ = {address, address + bytes};
    last_store_ = 0;
    reported_ = 0;
  }
  void on_block_cut(uint32_t, uint32_t not_run) override { instructions -= not_run; }
  void on_access(uint32_t address, unsigned, bool write, uint32_t value, uint32_t instruction) override {
    if (!write) {
      EXPECT_EQ(instruction, 0u);
      return;
    }
    stores.emplace_back(address, value);
    uint16_t h[2] = {};
    ASSERT_TRUE(core_.read_memory(instruction, h, sizeof h)) << std::hex << instruction;
    const uint32_t words = simchip::thumb::stored_words(h[0], simchip::thumb::is_wide(h[0]) ? h[1] : 0);
    EXPECT_GT(words, 0u) << "not a store at 0x" << std::hex << instruction;
    EXPECT_TRUE(instruction >= block_.first && instruction < block_.second) << std::hex << instruction;
    EXPECT_GE(instruction, last_store_) << std::hex << instruction;
    reported_ = instruction == last_store_ ? reported_ + 1 : 1;
    last_store_ = instruction;
    EXPECT_LE(reported_, words) << "more stores than words at 0x" << std::hex << instruction;
  }
  uint64_t instructions = 0;
  std::vector<std::pair<uint32_t, uint32_t>> stores;

 private:
  const simchip::EmulatedCore& core_;
  std::pair<uint32_t, uint32_t> block_{};
  uint32_t last_store_ = 0;
  uint32_t reported_ = 0;  // stores reported for last_store_ in this block
};

TEST_F(ExceptionProgram, ObserverCountsBlocksAndAccesses) {
  Counter counter(*core);
  core->set_observer(&counter);
  chip.power_on();
  chip.run_until(simchip::seconds(0.001));
  core->set_observer(nullptr);
  EXPECT_EQ(counter.instructions, core->instructions());
  const uint32_t order = address_of("order");
  int seen = 0;
  for (const auto& [address, value] : counter.stores) {
    if (address == order) {
      EXPECT_EQ(value, 37u) << "the first entry recorded";
      ++seen;
    }
  }
  EXPECT_EQ(seen, 1);
  const auto stir = std::find(counter.stores.begin(), counter.stores.end(), std::pair<uint32_t, uint32_t>{0xE000EF00, 37});
  EXPECT_NE(stir, counter.stores.end()) << "register writes are seen too";
}

}  // namespace
}  // namespace trekbox::test
