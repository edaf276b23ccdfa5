// What the GDB server debugs: a Cortex-M core with the seventeen registers of
// GDB's M-profile description (r0-r12, sp, lr, pc, xpsr), memory, breakpoints
// and run control. The core runs on its own thread; the server only asks it to
// go and waits for it to stop. Every halt is reported once by wait_for_stop,
// the first one too (the halt a debugger attaches to).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace trekbox::simchip::gdb {

// Register numbers as the server's target description gives them.
enum Register : int { kR0 = 0, kSp = 13, kLr = 14, kPc = 15, kXpsr = 16, kRegisterCount = 17 };

// GDB's own signal numbers (the same on every host).
enum class Signal : int { kInterrupt = 2, kTrap = 5, kSegv = 11 };

enum class WatchKind { kWrite = 2, kRead = 3, kAccess = 4 };  // as Z2, Z3, Z4 number them

// The data access a watchpoint stop reports.
struct WatchStop {
  WatchKind kind = WatchKind::kWrite;
  uint32_t address = 0;
};

struct StopEvent {
  // The core stopped with a signal, or the run it belongs to has ended (the
  // program "exited" with `exit_code` as far as GDB is concerned).
  bool exited = false;
  Signal signal = Signal::kTrap;
  int exit_code = 0;
  std::optional<WatchStop> watch;  // a stop at a watchpoint
};

// Registers, memory and breakpoints of a halted core.
class CoreAccess {
 public:
  virtual ~CoreAccess() = default;
  virtual uint32_t read_register(int number) = 0;
  virtual void write_register(int number, uint32_t value) = 0;
  // False if any byte of the range is not memory the core could read (write).
  virtual bool read_memory(uint32_t address, std::span<uint8_t> out) = 0;
  virtual bool write_memory(uint32_t address, std::span<const uint8_t> in) = 0;
  // Breakpoints at instruction addresses; the core stops before executing one.
  virtual void insert_breakpoint(uint32_t address) = 0;
  virtual void remove_breakpoint(uint32_t address) = 0;
  // Data watchpoints of `length` bytes; false if the core has none.
  virtual bool insert_watchpoint(WatchKind /*kind*/, uint32_t /*address*/, uint32_t /*length*/) { return false; }
  virtual bool remove_watchpoint(WatchKind /*kind*/, uint32_t /*address*/, uint32_t /*length*/) { return false; }
  // The memory map GDB reads (qXfer:memory-map:read), as GDB's memory-map XML;
  // empty when the core has none (GDB then takes all memory as RAM).
  virtual std::string memory_map() { return {}; }
  // Flash programming (vFlashErase; vFlashWrite writes through write_memory):
  // false where the range is not whole erasable pages of flash.
  virtual bool erase_flash(uint32_t /*address*/, uint32_t /*length*/) { return false; }
  // A `monitor` command: what it prints, or nothing if the core knows no such command.
  virtual std::optional<std::string> monitor(std::string_view /*command*/) { return std::nullopt; }
};

// CoreAccess only while the core is stopped.
class Target : public CoreAccess {
 public:
  // Lets the stopped core go: one instruction (`step`) or until a breakpoint,
  // a stop request or the end of the run. Returns at once.
  virtual void resume(bool step) = 0;
  // Waits up to `timeout` for the core to stop; the event once it has.
  virtual std::optional<StopEvent> wait_for_stop(std::chrono::milliseconds timeout) = 0;
  // Asks the running core to stop at the next instruction boundary, where
  // wait_for_stop then reports it; nothing if it is halted already. From any
  // thread. The server asks this when a debugger attaches.
  virtual void request_stop() = 0;
  // The debugger has gone: breakpoints are cleared and the core runs on freely.
  virtual void detach() = 0;
  // The debugger asked to end the program: the run ends as soon as it can.
  virtual void kill() = 0;
};

}  // namespace trekbox::simchip::gdb
