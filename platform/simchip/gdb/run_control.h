// A core that runs on the simulation's own thread, handed to a debugger on the
// server's thread. The core reports each stop by calling stopped() from its
// thread, which holds it there (and with it the whole simulation, so device
// time stands still) until the debugger lets it go; register and memory access
// in the meantime goes straight to the halted core.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "gdb/target.h"

namespace trekbox::simchip::gdb {

// What the core itself offers a debugger while it is halted.
class HaltedCore : public CoreAccess {
 public:
  virtual void clear_breakpoints() = 0;
  // From any thread: stop at the next instruction boundary and call stopped().
  virtual void request_stop() = 0;
  // Core thread, as it stops: forgets a stop request this stop already answers,
  // so it cannot end the next run after one instruction.
  virtual void cancel_stop() = 0;
};

class RunControl final : public Target {
 public:
  explicit RunControl(HaltedCore& core) : core_(core) {}

  // What the core does after stopped() returns.
  enum class Next { kRun, kStep };
  // Core thread: it has stopped before an instruction (`signal` says why). Holds
  // it until the debugger resumes it; then kStep asks for a stop after one
  // instruction. Returns kRun at once once the debugger has detached.
  Next stopped(Signal signal, std::optional<WatchStop> watch = std::nullopt);
  // The run is over (from any thread): a core held here goes on, later stops
  // are not held, and a waiting debugger is told the program exited.
  void finished(int exit_code);
  bool debugger_gone() const;

  // Target, from the server's thread.
  uint32_t read_register(int number) override { return core_.read_register(number); }
  void write_register(int number, uint32_t value) override { core_.write_register(number, value); }
  bool read_memory(uint32_t address, std::span<uint8_t> out) override { return core_.read_memory(address, out); }
  bool write_memory(uint32_t address, std::span<const uint8_t> in) override {
    return core_.write_memory(address, in);
  }
  void insert_breakpoint(uint32_t address) override { core_.insert_breakpoint(address); }
  void remove_breakpoint(uint32_t address) override { core_.remove_breakpoint(address); }
  bool insert_watchpoint(WatchKind kind, uint32_t address, uint32_t length) override {
    return core_.insert_watchpoint(kind, address, length);
  }
  bool remove_watchpoint(WatchKind kind, uint32_t address, uint32_t length) override {
    return core_.remove_watchpoint(kind, address, length);
  }
  std::string memory_map() override { return core_.memory_map(); }
  bool erase_flash(uint32_t address, uint32_t length) override { return core_.erase_flash(address, length); }
  std::optional<std::string> monitor(std::string_view command) override { return core_.monitor(command); }
  void resume(bool step) override;
  std::optional<StopEvent> wait_for_stop(std::chrono::milliseconds timeout) override;
  void request_stop() override;
  void detach() override;
  void kill() override;

  // Whether the debugger asked to end the program.
  bool killed() const;

 private:
  enum class State { kRunning, kHalted, kExited };

  HaltedCore& core_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::kRunning;
  std::optional<StopEvent> unreported_;
  bool step_ = false;
  bool gone_ = false;
  bool killed_ = false;
};

}  // namespace trekbox::simchip::gdb
