// The emulated Cortex-M3: the image people flash (an ARM ELF) executed
// instruction by instruction on unicorn, against the same peripheral models,
// clock and scheduler the native core uses. Chip::set_image selects it; the
// harness API (power_on, run_until, pins, serial lines, halts) stays the same.
//
// Memory: flash (64 KB at 0x08000000, aliased at 0) holds the image's loadable
// segments, SRAM is 20 KB at 0x20000000, the register blocks of the board
// table answer through memory-mapped I/O, system memory (0x1FFFF000, 2 KB)
// is read-only and holds the flash size and unique ID words. Any other address faults as the chip
// would: a bus fault, escalated to HardFault unless enabled, taken right after
// the access; the return address stacked is the start of the block that made
// it (the whole block counted), and no fault status register is set.
// trekbox's fault handlers spin without reading either.
//
// Cycle model (device time is the instructions', the same on every run), in
// cycles at HCLK, after the Cortex-M3's own timings:
// - every instruction kCyclesPerInstruction, plus one for a single load or
//   store (LDREX, STREX, TBB and TBH too) and one per register moved by PUSH,
//   POP, LDM, STM, LDRD and STRD;
// - kBranchRefillCycles for every taken branch (a block that does not start
//   where the last one ended), the pipeline's refill, counted before the
//   boundary the branch lands on;
// - divisions, multiplies and the flash wait states cost nothing more (the
//   prefetch buffer hides the wait states of straight-line code at 72 MHz;
//   the chip's taken branches cost up to two cycles more there);
// - exception entry CoreCosts::kExceptionEntry, return
//   CoreCosts::kExceptionExit, a return straight into the next handler (a
//   tail chain) CoreCosts::kTailChain, each with the fetch at its end (no
//   refill); an instruction an IT block skips costs as if it ran;
// - device events fire at the first instruction boundary at or after their
//   time: a translated block that one falls inside is cut there. Time is
//   counted per block (so cut): its cycles pass at its end, but a register
//   access comes after the cycles of the block's instructions in front of
//   the one making it (found by the address it reaches with the registers
//   then; one no load or store form explains, as PUSH or LDM, stays at the
//   last one found), every event due by then fired and none after it. A
//   block stopped part way counts and charges only the instructions that ran;
// - an interrupt is taken at the instruction boundary at which it becomes
//   pending, enabled and above the execution priority (PRIMASK included): one
//   made due by a device event at the event's boundary (inside an IT block
//   too: the IT state is stacked and restored); one made due by a register write (NVIC ISER, ISPR, STIR, a
//   peripheral's enable with its flag set) right after the store; one made due
//   by cpsie or msr right after that instruction (they end their block).
//   Stores the core cannot attribute (two in one block that write the same
//   value to the same address, one under an IT instruction, one with
//   writeback) let their block finish first.
//
// Exceptions are the core's, a Cortex-M3 r1p1 (the CPUID the SCB reports): the
// entry stacks r0-r3, r12, lr, the return address and xPSR (8-byte aligned
// when CCR.STKALIGN is set, which it is not at reset on r1p1, bit 9 of the
// stacked xPSR set when an alignment word was inserted), sets IPSR, clears the
// IT bits, sets LR to EXC_RETURN (0xFFFFFFF9 from thread mode, 0xFFFFFFF1 when
// nested) and PC to the vector read through VTOR. A branch to EXC_RETURN
// returns: into the next handler with the frame kept if an exception is due
// then, else the frame is unstacked (by its bit 9 alone) with IPSR from it. An
// EXC_RETURN that does not fit (0xFFFFFFF1 from the last active exception,
// 0xFFFFFFF9 or 0xFFFFFFFD when nested, any other value) is a usage fault; a
// branch to one in thread mode a fetch from never-execute addresses. Pending,
// enabled, active and priorities are the NVIC model's. Left out, as trekbox
// uses none of it: the process stack (SPSEL stays 0; 0xFFFFFFFD returns like
// 0xFFFFFFF9), CCR.NONBASETHRDENA, late arrival (an interrupt more urgent than
// the one being entered is entered after it, at the handler's first
// boundary), and the escalation to HardFault of an enabled fault whose
// priority cannot pre-empt (it stays pending).
//
// Halts: a block made only of NOPs and a branch to itself (`for (;;) __NOP();`,
// `b .`) is a halt, reported with the function the ELF's symbols place it in;
// while halted the clock skips to the next event, and interrupts the current
// priority allows are still taken. A fault during a fault handler locks the core
// up (reported as a halt "lockup" in the function it was in).
//
// For debuggers and counting benches (emutools): registers, memory, one
// instruction at a time, runs with breakpoints, a stop request from another
// thread, counts and a per-run observer. Device time stands still whenever the
// core is not inside run() or step().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "simchip/core_observer.h"
#include "simchip/elf_image.h"
#include "simchip/time.h"

namespace trekbox::simchip {

namespace detail {
class Kernel;
}

enum class CoreReg {
  R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12,
  Sp, Lr, Pc, Xpsr, Msp, Psp, Primask
};

class EmulatedCore {
 public:
  static constexpr uint32_t kCyclesPerInstruction = 1;
  static constexpr uint32_t kBranchRefillCycles = 2;
  static constexpr uint32_t kFlashBase = 0x08000000;
  static constexpr uint32_t kFlashSize = 64 * 1024;
  static constexpr uint32_t kRamBase = 0x20000000;
  static constexpr uint32_t kRamSize = 20 * 1024;
  static constexpr uint32_t kFlashPageSize = 1024;  // what an erase clears
  // System memory, read-only: the flash size register and the unique device ID.
  static constexpr uint32_t kSystemMemoryBase = 0x1FFFF000;
  static constexpr uint32_t kSystemMemorySize = 0x800;

  // What a counting bench is told during a run (simchip/core_observer.h).
  // Installing or removing one flushes the translated blocks (their hooks are
  // compiled in).
  using Observer = CoreObserver;

  enum class Stop {
    Target,      // device time reached the run's end
    Breakpoint,  // the next instruction is at a breakpoint (not yet executed)
    Requested,   // request_stop()
    Stepped,     // step() executed its instruction
    Watchpoint,  // the next instruction accesses watched memory (watch_hit() says where)
  };

  // Data watchpoints: a run stops in front of the instruction that reads
  // (writes) a byte of [address, address + length), before its access; the
  // next run or step executes it.
  struct Watchpoint {
    uint32_t address = 0;
    uint32_t length = 0;
    bool read = false;
    bool write = false;
  };
  struct WatchHit {
    uint32_t address = 0;      // the watched byte accessed first
    bool write = false;
    uint32_t instruction = 0;  // the address of the instruction that made the access
  };

  EmulatedCore(detail::Kernel& kernel, const std::string& image_path);
  ~EmulatedCore();
  EmulatedCore(const EmulatedCore&) = delete;
  EmulatedCore& operator=(const EmulatedCore&) = delete;

  const ElfImage& image() const;
  // "HardFault_Handler", or "0x08000123" where no function symbol covers it.
  std::string function_at(uint32_t address) const;

  // Registers (Sp is the current stack pointer, the main one here).
  uint32_t reg(CoreReg r) const;
  void set_reg(CoreReg r, uint32_t value);
  // Memory as a debugger sees it: flash, SRAM and the register blocks (through
  // the bus, with their side effects, in no time). False where the chip has
  // nothing at some byte of the range.
  bool read_memory(uint32_t address, void* data, size_t size) const;
  bool write_memory(uint32_t address, const void* data, size_t size);

  // Runs until device time `until`, a breakpoint or a stop request.
  Stop run(Picos until);
  // Executes one instruction (an exception due at this boundary is entered
  // first, and the handler's first instruction is the one executed).
  Stop step();
  // Addresses the core stops in front of (Thumb bit ignored).
  void set_breakpoints(const std::set<uint32_t>& addresses);
  // Replaces the watchpoints. While any is set no stretch is skipped as a repeat.
  void set_watchpoints(const std::vector<Watchpoint>& watchpoints);
  // The access the last Stop::Watchpoint stopped in front of.
  WatchHit watch_hit() const;
  // From any thread: the run returns Stop::Requested at its next block boundary.
  void request_stop();
  // Forgets a stop request not yet acted on (the core has stopped anyway).
  void cancel_stop();
  // Hands each stop at a breakpoint or on request to `hold` (a debugger
  // holding the core, device time standing still), and the run goes on when it
  // returns. Without one, run() returns at such a stop.
  void set_stop_handler(std::function<void(Stop)> hold);

  uint64_t instructions() const;
  // Main-loop passes replayed inside receiver bursts instead of run, and the
  // replays left part way by fast-forward (src/emulated_core.cpp).
  uint64_t passes_replayed() const;
  uint64_t replays_left() const;
  // Of the passes replayed, those whose pin changes went to the pins' sinks
  // as runs (PinSink::pins_run) instead of register writes one by one.
  uint64_t passes_with_pin_runs() const;
  // Of the passes replayed, those a handler changed the main loop's view in
  // whose rest reads nothing that changed: replayed to their end instead of
  // left part way.
  uint64_t passes_over_changes() const;
  uint64_t cycles() const;
  // Register accesses made inside translated blocks, and of those the ones no
  // decoded instruction of the block explained (each then stays at the last
  // instant found, not its own).
  uint64_t block_accesses() const;
  uint64_t unplaced_accesses() const;
  void set_observer(Observer* observer);

  // The reset button, while the core is stopped (between runs or held by a
  // debugger): every register block to its reset state, the core's registers
  // at reset with the stack pointer and PC from the vector table; SRAM and
  // flash keep what they hold, and device time goes on.
  void reset();

  // Power-on: flash from the image, SRAM zero, registers at reset, the stack
  // pointer and PC from the vector table. Called by the chip's power-on.
  void power_on();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace trekbox::simchip
