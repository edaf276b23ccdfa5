// The emulated core on unicorn. What unicorn 2.0.1 does here, and how it is
// used:
// - A stop requested in a block hook stops before the block runs; the block
//   hook therefore decides first (run's end, an interrupt to take) and charges
//   the block's instructions only when the block goes on to run.
// - A stop requested in a memory-mapped I/O callback takes effect right after
//   the access: the rest of the block does not run, the registers are as the
//   accessing instruction left them, but PC still reads the block's start. A
//   stop requested in an interrupt hook takes effect at the end of the block.
// - A hook added from inside a block hook breaks that hook's stop: PC then
//   reads the start of the block that ran before (which would run twice: a
//   POP twice corrupts the stack). No hook is added during a run here; exits
//   set and blocks dropped from inside a block hook leave its stop exact.
// - A branch to EXC_RETURN raises the exception-exit interrupt (intno 8) in
//   either mode; PC then reads the magic value with bit 0 clear. Those values
//   are also the engine's exits, so execution never fetches there.
// - A memory fault returns from uc_emu_start with PC at the start of the block
//   that faulted (the registers as the instructions before it left them).
// - Hooks and exits are compiled into translated blocks: one added after a
//   block was translated is not seen there until that block is dropped
//   (uc_ctl_remove_cache), which is done here for every exit set or lifted.
//   A block translated with an exit inside ends in front of it, and the run
//   stops there with PC exact and the IT state kept in xPSR.
// - The engine's pages are 2 KB here whatever is asked for; the register
//   blocks are mapped page by page, and an address in a mapped page that no
//   block answers faults like an unmapped one.
//
// The emulated core's parts: this header holds its state and the list of its
// machinery; blocks.cpp runs the engine's blocks (the hooks, block tables with
// their shapes and cycles, the instruction boundaries at which events fire and
// interrupts are taken, the instruction of a register access, the observer's
// stores, repeats, memory);
// passes.cpp replays main-loop passes inside receiver bursts;
// exceptions.cpp enters and leaves exceptions; emulated_core.cpp opens the
// engine, runs, steps, keeps breakpoints and watchpoints and is the public
// face (simchip/emulated_core.h). The Thumb decoding is simchip/thumb.h.
#pragma once

#include "simchip/emulated_core.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel.h"
#include "models/scb.h"
#include "repeats/main_loop_view.h"
#include "repeats/pass_replay.h"
#include "simchip/thumb.h"
#include "system_memory.h"

namespace trekbox::simchip {
namespace emulated {

constexpr uint32_t kExcReturnMask = 0xFFFFFFF0u;
constexpr int kIntrSvc = 2;            // the engine's EXCP_SWI
constexpr int kIntrExceptionExit = 8;  // the engine's EXCP_EXCEPTION_EXIT
constexpr uint32_t kXpsrThumb = 1u << 24;
constexpr uint32_t kXpsrAlign = 1u << 9;
constexpr uint32_t kXpsrIt = 0x0600FC00u;
constexpr uint32_t kXpsrIpsr = 0x1FFu;
constexpr uint32_t kCcrStkAlign = 1u << 9;  // 0 at reset on this r1p1 core

inline int uc_reg_of(CoreReg r) {
  switch (r) {
    case CoreReg::R0: return UC_ARM_REG_R0;
    case CoreReg::R1: return UC_ARM_REG_R1;
    case CoreReg::R2: return UC_ARM_REG_R2;
    case CoreReg::R3: return UC_ARM_REG_R3;
    case CoreReg::R4: return UC_ARM_REG_R4;
    case CoreReg::R5: return UC_ARM_REG_R5;
    case CoreReg::R6: return UC_ARM_REG_R6;
    case CoreReg::R7: return UC_ARM_REG_R7;
    case CoreReg::R8: return UC_ARM_REG_R8;
    case CoreReg::R9: return UC_ARM_REG_R9;
    case CoreReg::R10: return UC_ARM_REG_R10;
    case CoreReg::R11: return UC_ARM_REG_R11;
    case CoreReg::R12: return UC_ARM_REG_R12;
    case CoreReg::Sp: return UC_ARM_REG_SP;
    case CoreReg::Lr: return UC_ARM_REG_LR;
    case CoreReg::Pc: return UC_ARM_REG_PC;
    case CoreReg::Xpsr: return UC_ARM_REG_XPSR;
    case CoreReg::Msp: return UC_ARM_REG_MSP;
    case CoreReg::Psp: return UC_ARM_REG_PSP;
    case CoreReg::Primask: return UC_ARM_REG_PRIMASK;
  }
  return UC_ARM_REG_INVALID;
}

inline void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) {
    throw std::runtime_error(std::string("simchip: unicorn: ") + what + ": " + uc_strerror(err));
  }
}

// A translated block as the core sees it: how many instructions, and whether
// it is an endless NOP loop.
struct BlockShape {
  uint32_t bytes = 0;
  uint32_t instructions = 0;
  uint32_t cycles = 0;  // without the taken-branch refill, which depends on the path
  bool spin = false;
  bool after_it = false;  // an IT instruction up to four instructions before may cover its start
  bool masks = false;     // holds a CPS or MSR, which may change PRIMASK
  bool moves_sp = false;  // holds an instruction that may write the stack pointer (thumb::may_write_sp)
};

// One instruction of a translated block: where it starts in the block, its
// length, the cycles of the instructions in front of it, and the IT
// instruction's condition and mask if it is one.
struct BlockStep {
  uint16_t offset = 0;
  uint8_t length = 2;
  uint8_t it = 0;
  uint32_t cycles_before = 0;
};

// An instruction of a block that reaches memory, decoded once: which step it
// is, its direction, and its load or store form if the decoder knows it
// (PUSH, LDM, LDRD and the like it does not).
struct BlockAccess {
  uint16_t step = 0;
  bool write = false;
  bool decoded = false;
  thumb::AccessForm form;
};

// What the core keeps of the instructions from one address to the longest
// block the engine translated from there (a block split at an event is a
// prefix of it): the shape, every step, the accessing instructions, and by
// the index of a register access in the block the accessing instruction
// that made it last time, so that finding an access's instruction is a
// lookup and one check (none where the block holds one load, or one store,
// alone). Built again when the code may have changed.
struct BlockTable {
  static constexpr uint16_t kNone = 0xFFFF;
  uint32_t generation = 0;  // the core's code generation it was built in (0: never)
  BlockShape full;          // the shape of the whole of it
  uint32_t first_mask = std::numeric_limits<uint32_t>::max();  // the first step that may change PRIMASK
  uint32_t first_sp = std::numeric_limits<uint32_t>::max();    // the first step that may write the SP
  std::vector<BlockStep> steps;
  std::vector<BlockAccess> accesses;
  std::vector<uint16_t> learned;  // by access index: the entry of `accesses`, or kNone
  // By direction (load, store): the entry of the one instruction of the
  // block that reaches memory that way, or kNone (none, or several). An
  // access that way inside the block is that instruction's.
  uint16_t sole[2] = {kNone, kNone};

  uint32_t cycles_before(uint32_t step) const { return step < steps.size() ? steps[step].cycles_before : full.cycles; }
};

}  // namespace emulated

struct EmulatedCore::Impl {
  detail::Kernel& k;
  ElfImage image;
  uc_engine* uc = nullptr;
  std::vector<uint8_t> flash = std::vector<uint8_t>(kFlashSize, 0xFF);
  std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize, 0);
  std::vector<uint8_t> system_memory;  // read-only: the flash size and unique ID words
  uint32_t system_memory_base = 0;     // where its first engine page starts
  struct MmioRegion {
    Impl* self;
    uint32_t base;
  };
  std::vector<std::unique_ptr<MmioRegion>> regions;

  uint64_t instructions = 0;
  uint64_t cycles = 0;
  uint32_t next_in_line = 0;  // the address after the last block that ran
  // The block that runs now: counted in full when it starts, its cycles
  // charged at the next boundary, so a block stopped part way charges only
  // the instructions in front of where it stopped.
  struct Running {
    uint32_t address = 0;
    uint32_t size = 0;
    uint32_t instructions = 0;
    bool active = false;
    uint32_t it = 0;  // the IT state it started with
    bool masks = false;
    // An access happens after the instructions in front of it, not at the
    // block's start: the cycles charged so far (those in front of the last
    // accessing instruction found), the block's table, the index of the next
    // register access, the first entry of the table's accesses that may make
    // it (accesses come in program order), and the step of the instruction
    // that made the last one (kNone: not found).
    uint32_t charged = 0;
    emulated::BlockTable* table = nullptr;
    uint32_t access_index = 0;
    uint32_t next_entry = 0;
    uint32_t matched_step = emulated::BlockTable::kNone;
  } running;
  // Register accesses inside blocks, and those no decoded instruction
  // explained (each stays at the instant of the last one found).
  uint64_t block_accesses = 0;
  uint64_t unplaced_accesses = 0;
  // Bumped where code may have changed: the block tables built before are stale.
  uint32_t code_generation = 1;
  // PRIMASK as the last block boundary left it: only CPS and MSR change it,
  // and the blocks that hold one are known from their shape, so the engine is
  // asked again only after such a block (or a write of the register).
  mutable bool primask_known = false;
  mutable bool primask_shadow = false;
  uint32_t pending_cycles = 0;
  // A device event due inside the block about to run: the engine's exit at
  // the event's instruction boundary, and the block dropped so that it is
  // translated again ending there. The exit goes once that block has run.
  struct Split {
    uint32_t block = 0;
    uint32_t exit = 0;  // none: 0
    bool arming = false;  // the run stopped in front of the block to set it
  } split;
  // Where the block stopped when a register write made an interrupt due, and
  // the IT state there.
  struct Cut {
    uint32_t resume = 0;
    uint32_t it = 0;
  };
  std::optional<Cut> cut_at;
  Picos target = 0;
  std::atomic<bool> stop_request{false};
  std::function<void(EmulatedCore::Stop)> stop_handler;
  bool exc_return = false;
  uint32_t lifted = 0;  // a breakpoint left behind, its exit out until the next block
  bool lifted_block_ran = false;
  bool rearm = false;
  bool bus_fault = false;
  bool usage_fault = false;
  bool halted = false;
  int halt_depth = 0;
  bool locked_up = false;
  // Tables of the blocks seen, by halfword of flash (either mapping), then by
  // address elsewhere (code in SRAM).
  std::vector<emulated::BlockTable> flash_tables = std::vector<emulated::BlockTable>(kFlashSize / 2);
  std::unordered_map<uint32_t, emulated::BlockTable> other_tables;
  std::set<uint32_t> breakpoints;
  Observer* observer = nullptr;
  // The observer's view of the running block's stores (observe_stores), by
  // the block's address.
  struct Stores {
    uint32_t instructions = 0;
    std::vector<std::pair<uint32_t, uint32_t>> words;  // instruction address, words it stores
  };
  std::unordered_map<uint32_t, Stores> observed_stores;
  const Stores* running_stores = nullptr;
  uint32_t running_writes = 0;
  std::vector<uc_hook> observer_hooks;
  std::vector<EmulatedCore::Watchpoint> watchpoints;
  uc_hook watch_hook = 0;
  uc_hook watch_code_hook = 0;
  uint32_t watch_pc = 0;  // the instruction running now, while watchpoints are set
  std::optional<EmulatedCore::WatchHit> watch_hit;  // found by the hook, reported after the instruction
  EmulatedCore::WatchHit last_watch_hit;

  static ElfImage load(const std::string& path);

  Impl(detail::Kernel& kernel, const std::string& path);

  ~Impl();

  void open_engine();

  // EXC_RETURN values end a run instead of being fetched, and so does every
  // breakpoint: an exit ends the translated block in front of it, where a code
  // hook would also make the block hook's stops late (the block then runs).
  void set_exits();

  // Leaving a breakpoint: its exit is lifted for the block that starts there
  // and put back before the next block, so the run neither stops at once nor
  // is stepped (a counted step would charge its whole block).
  void lift(uint32_t address);
  void put_back();

  // Every engine page that holds a granule of some register block becomes one
  // memory-mapped I/O region; consecutive pages are merged.
  void map_register_blocks();

  // System memory, read-only, in whole engine pages (what lies beyond its
  // 2 KB in the last page reads as zero).
  void map_system_memory();
  const uint8_t* system_byte(uint32_t address) const;

  // ---- hooks (called by the engine) ----

  static uint64_t mmio_read(uc_engine* /*uc*/, uint64_t offset, unsigned size, void* user);

  static void mmio_write(uc_engine* /*uc*/, uint64_t offset, unsigned size, uint64_t value,
                         void* user);

  static void on_memory(uc_engine* /*uc*/, uc_mem_type type, uint64_t address, int size,
                        int64_t value, void* user);

  static void on_interrupt(uc_engine* uc, uint32_t intno, void* user);

  static void on_block(uc_engine* uc, uint64_t address, uint32_t size, void* user);

  void fault_at_block_end();

  // Inline, as the lookups below: the block hook's common case (a table
  // built, a pass neither begun nor probed) stays in the hook.
  emulated::BlockTable& table_slot(uint32_t address) {
    if (address - kFlashBase < kFlashSize) return flash_tables[(address - kFlashBase) / 2];
    if (address < kFlashSize) return flash_tables[address / 2];
    return other_tables[address];
  }

  // The table of the instructions from `address`, covering at least `size` bytes.
  emulated::BlockTable& table(uint32_t address, uint32_t size) {
    emulated::BlockTable& t = table_slot(address);
    if (t.generation == code_generation && size <= t.full.bytes) return t;
    build_table(t, address, size);
    return t;
  }
  void build_table(emulated::BlockTable& t, uint32_t address, uint32_t size);

  // The shape of the block of `size` bytes at the table's address.
  static emulated::BlockShape shape(const emulated::BlockTable& t, uint32_t size);

  // Where the core goes on after the running block's step `step`, and with
  // which IT state (followed from the state the block started with through
  // its IT instructions).
  Cut cut_after(uint32_t step) const;

  // Whether `address` may lie inside the IT block of an IT instruction
  // shortly before it (halfwords that only look like one count too).
  bool it_may_cover(uint32_t address) const;

  // A Thumb instruction: its halfwords, length and cycles.
  struct Instruction {
    uint16_t h = 0, h2 = 0;
    uint32_t length = 2;
    uint32_t cycles = 0;
  };
  std::optional<Instruction> instruction_at(uint32_t a) const;

  Instruction first_instruction(uint32_t address) const;

  // A register access made an interrupt due: the engine stops right after
  // the access, and the instruction that made it (as charge_to_access found
  // it) gives where the core goes on. An access whose instruction was not
  // found lets the block finish instead.
  void stop_after_access(uint32_t address, unsigned size, uint32_t value, bool write);
  // Where the core goes on after the instruction that made the register
  // write just charged: the one charge_to_access found, or else the one
  // store of the running block that writes `value` to `address` with the
  // registers as they are now.
  std::optional<Cut> store_in_running(uint32_t address, unsigned size, uint32_t value) const;

  // A register access inside the running block: the instruction making it
  // is the block's one load (or store) if it has one alone, or else the one
  // that made the same access of the block last time, if its
  // decoded form reaches the access's address (and for a store writes its
  // value) with the registers as they are now; else the first such after
  // the last one found (accesses come in program order). The cycles of the
  // instructions before it pass, and the events due by then fire. An access
  // no decoded instruction explains stays at the last one found, and is
  // counted.
  void charge_to_access(uint32_t address, unsigned size, uint32_t value, bool write);

  // The running block stopped in front of `resume`: only the instructions
  // before it ran.
  void cut_running(uint32_t resume);

  // At `address` other than straight after the last block: a branch was taken
  // to here, and the pipeline's refill is the branch's, before this boundary.
  void arrive(uint32_t address);

  // The last block's cycles pass.
  void settle();

  // Inline: the replay (passes.cpp) calls these at every block it replays.
  void fire_at_boundary() {
    if (k.now() >= k.scheduler().next()) k.fire_due();
  }

  // The address of the first instruction boundary inside the block at
  // `address` at or after which the next device event is due (0: none).
  uint32_t event_boundary(uint32_t address, const emulated::BlockTable& t, const emulated::BlockShape& s) const;

  void arm_split(uint32_t address, uint32_t boundary);

  void disarm_split();

  bool primask() const {
    if (primask_known) return primask_shadow;
    uint32_t v = 0;
    uc_reg_read(uc, UC_ARM_REG_PRIMASK, &v);
    const bool on = (v & 1) != 0;
    // Inside a block that may change it, the value holds for this access only.
    if (!(running.active && running.masks)) {
      primask_shadow = on;
      primask_known = true;
    }
    return on;
  }

  bool interrupt_due() const { return k.nvic.candidate() && k.nvic.select(primask()) >= 0; }

  // The stack pointer as the last block boundary left it: blocks that may
  // write it are known from their shape (thumb::may_write_sp), exceptions and
  // register writes go through set_reg, so the engine is asked again only
  // after one of those.
  bool sp_known = false;
  uint32_t sp_shadow = 0;
  uint32_t stack_pointer() {
    if (!sp_known) {
      sp_shadow = reg(CoreReg::Sp);
      sp_known = true;
    }
    return sp_shadow;
  }

  void block(uc_engine* engine, uint32_t address, uint32_t size);

  // The engine does not keep the PC exact within a block, so the observer's
  // store is found by counting: the block's n-th store is made by the
  // instruction whose stored words take the count there.
  void observe_stores(uint32_t address, uint32_t n);
  // The instruction making the store about to be reported.
  uint32_t next_store();

  // The whole state at the start of a block: the registers, SRAM and what this
  // core keeps of its own (where the last block ended, the halt). The shallowest
  // block the image keeps coming back to is watched, as on the native core.
  void repeats(uint32_t address, uint32_t sp) {
    if (k.repeats.wants_probe(reinterpret_cast<const void*>(static_cast<uintptr_t>(address)),
                              reinterpret_cast<const void*>(static_cast<uintptr_t>(sp)))) {
      probe(address, sp);
    }
  }
  void probe(uint32_t address, uint32_t sp);

  void advance(uint32_t c);

  void halt(uint32_t address);

  std::string function_at(uint32_t address) const;

  // ---- passes replayed: skipping inside receiver bursts (passes.cpp) ----

  std::unique_ptr<detail::MainLoopView> view;
  uint32_t view_site = 0;
  std::vector<uint32_t> view_seed;      // r4..r11 the view was derived with
  std::vector<uint32_t> boundary_seed;  // r4..r11 at the last arrival
  detail::PassRecord recording;         // the pass running now
  detail::PassRecord last;              // the last one recorded whole
  uint32_t recorded_piece = 0;          // cycles of the recorded block before the part running now
  std::vector<bool> last_may_take;      // by exception: its handler may run inside a replay of it
  // The code a recorded pass ran, gathered once per block start (index_last):
  // by halfword of the flash's alias at 0, then of the flash, the stamp of
  // the pass that marked it and its range.
  struct CodeMark {
    uint32_t stamp = 0, range = 0;
  };
  std::vector<CodeMark> code_marks = std::vector<CodeMark>(kFlashSize);
  uint32_t code_stamp = 0;
  std::vector<uint8_t> recording_handler_view;  // the view as a handler during the recording found it
  struct Cursor {
    size_t block = 0;      // in last.blocks
    uint32_t at = 0;       // where the rest of that block starts
    size_t access = 0;     // the next of last.accesses
    bool entered = false;  // the block's refill and PRIMASK are in place
  } cursor;
  bool replaying = false;
  // The replay goes on over a change of the view by a handler (go_on_over_changes),
  // to the pass's end: the view as the changes left it.
  bool over_changes = false;
  std::vector<uint8_t> changed_view;
  uint64_t passes_over_changes = 0;
  bool unrecorded_pass = false;  // the pass that begins now is run without being recorded
  bool in_episode = false;  // a handler taken inside the replay is running
  std::vector<uint8_t> ram_before_episode;
  struct Fallback {
    size_t block = 0;
    uint32_t at = 0;
    bool merge = false;   // a handler's writes to put back
    bool entered = true;  // the block's refill charged already
  };
  std::optional<Fallback> fallback;
  bool dry = false;  // fast-forward: the image runs without time or effect
  struct Dry {
    size_t block = 0, access = 0;
    size_t stop_block = 0;
    uint32_t stop_at = 0;
    bool armed = false, done = false, diverged = false;
  } dry_state;
  uint32_t mid_block_stop = 0;  // where the engine last stopped inside a block
  uint32_t arrived_refill = 0;  // the refill charged at the coming thread block's boundary
  uint64_t replayed_passes = 0;
  uint64_t fast_forwards = 0;
  // The pins' runs (passes.cpp): this pass's register writes made as runs.
  bool pin_runs = false;
  uint64_t passes_with_pin_runs = 0;
  Picos replay_pass_began = 0;
  uint32_t pass_site = 0, pass_sp = 0;
  uint32_t pass_patience = 0;
  static constexpr uint32_t kPassPatience = 1u << 17;  // blocks, more than a pass has

  void forget_passes();
  std::vector<uint32_t> pass_registers() const;
  void put_pass_registers(const std::vector<uint32_t>& r);
  const detail::MainLoopView* view_for(uint32_t site);
  // The bytes of `ranges` (into `out`, its storage kept), and whether the
  // memory still holds `bytes` there.
  void view_bytes(const std::vector<detail::Range>& ranges, std::vector<uint8_t>& out) const;
  bool view_holds(const std::vector<detail::Range>& ranges, const std::vector<uint8_t>& bytes) const;
  // The place passes are counted from, at every thread block: the shallowest
  // block of the thread that it keeps coming back to (a shallower one takes
  // over; one not come back to for long is given up, as start-up code is).
  // True: the engine was stopped (a replay goes on from the block hook).
  bool passes(uc_engine* engine, uint32_t address, uint32_t sp) {
    if (k.nvic.depth() != 0) return false;
    if (sp > pass_sp || ++pass_patience > kPassPatience) {
      new_pass_site(address, sp);
      return false;
    }
    if (address != pass_site || sp != pass_sp) return false;
    pass_patience = 0;
    return pass_boundary(engine, address);
  }
  void new_pass_site(uint32_t address, uint32_t sp);
  bool pass_boundary(uc_engine* engine, uint32_t site);
  void index_last();
  void code_ran(size_t from, std::vector<detail::Range>& code);
  void record_block(uint32_t address, uint32_t size, const emulated::BlockShape& s, uint32_t n);
  void record_access(uint32_t address, unsigned size, uint32_t value, bool write);
  bool replay_may_take(int e);
  void inside_episode(int e);
  std::pair<uint32_t, uint32_t> span(uint32_t from, uint32_t to) const;
  bool replay_step(uc_engine* engine);
  bool go_on_over_changes();
  bool outputs_as_learnt(size_t i) const;
  void begin_replayed_pass();
  // The recorded write `i` made at its instant: `at` is how far into its
  // block the clock is (cycles), and is moved to the write's offset.
  void replay_write(size_t i, uint32_t& at);
  void learn_pins();
  bool pin_times_fit();
  void hand_over_pins(const PinRunClock& clock, size_t from, size_t to);
  uint32_t dry_access(uint32_t address, unsigned size, uint32_t value, bool write);
  void dry_block(uc_engine* engine, uint32_t address);
  void fast_forward();
  // The core's state made real before anyone outside looks at it or changes it.
  void leave_replay() const { const_cast<Impl*>(this)->leave_replay_now(); }
  void leave_replay_now();

  // ---- registers and memory ----

  uint32_t reg(CoreReg r) const {
    uint32_t v = 0;
    uc_reg_read(uc, emulated::uc_reg_of(r), &v);
    return v;
  }

  void set_reg(CoreReg r, uint32_t v) {
    if (r == CoreReg::Primask) primask_known = false;
    if (r == CoreReg::Sp || r == CoreReg::Msp || r == CoreReg::Psp) sp_known = false;
    uc_reg_write(uc, emulated::uc_reg_of(r), &v);
  }

  uint8_t* direct(uint32_t address, size_t size) const;

  bool read_memory(uint32_t address, void* data, size_t size) const;

  bool write_memory(uint32_t address, const void* data, size_t size);
  // The core's own stores (an exception's frame): straight into SRAM while
  // no code outside the flash has run, since then the engine has translated
  // nothing there that a store could make stale; else as write_memory.
  bool write_stack(uint32_t address, const void* data, size_t size);
  bool code_outside_flash = false;  // a block has started outside the flash and its alias

  uint32_t word(uint32_t address) const;

  // ---- exceptions ----

  void enter(int e);

  // Into the handler of `e` over the frame on the stack, which its EXC_RETURN
  // returns through.
  void dispatch(int e, uint32_t cost);

  // A branch to `exc_return` (bit 0 reads clear) from the handler of the
  // active exception. In thread mode it is a branch into never-execute
  // addresses; in handler mode a value that does not fit the nesting (0xF1
  // returns to a handler, 0xF9 and 0xFD from the last one) is an invalid
  // return. Both fault. An exception due at the return is entered straight
  // from it, the frame kept (a tail chain).
  void leave(uint32_t exc_return);

  void fault(int e);

  void lock_up(const char* what);

  // ---- running ----

  bool single = false;
  bool stepped = false;  // the step's one instruction was announced

  Stop run(Picos until, bool one);

  // One instruction, with no breakpoint in its way and no counting block left
  // behind.
  Stop step();

  void set_breakpoints(const std::set<uint32_t>& addresses);
  void flush_all();

  // ---- watchpoints ----

  // One hook on every access while watchpoints are set; the translated blocks
  // are dropped so that they are built again with it (or without it).
  void set_watchpoints(const std::vector<EmulatedCore::Watchpoint>& w);

  static void on_watched_code(uc_engine* /*uc*/, uint64_t address, uint32_t /*size*/, void* user);

  static void on_watched_memory(uc_engine* engine, uc_mem_type type, uint64_t address, int size,
                                int64_t /*value*/, void* user);

  // After the engine stopped for a watched access: the engine abandoned the
  // instruction that makes it before the access (PC is still at it), as a
  // debugger expects of an ARM watchpoint, so only the instructions before it ran.
  bool stop_at_watched_access();

  void set_observer(Observer* o);

  // The reset button: the blocks and the core's registers; the run it happens
  // in goes on to its end.
  void reset();

  void reset_registers();

  void power_on();
};

}  // namespace trekbox::simchip
