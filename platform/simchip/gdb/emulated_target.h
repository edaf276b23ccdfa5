// The emulated core under a debugger: GDB's registers and memory read from the
// halted core, its breakpoints set on it, and each stop of a run held for the
// debugger on the simulation's thread, so that device time stands still until
// the debugger lets the core go.
//
//   simchip::gdb::EmulatedTarget target(core);
//   target.halt_at_start();                     // waits for the debugger at reset
//   std::thread t([&] { server.serve(target.control()); });
//   ... the chip's runs; each stop calls target.hold(stop) ...
//   target.finished(0);
#pragma once

#include <optional>
#include <set>
#include <tuple>

#include "gdb/run_control.h"
#include "simchip/emulated_core.h"

namespace trekbox::simchip::gdb {

class EmulatedTarget final : public HaltedCore {
 public:
  explicit EmulatedTarget(EmulatedCore& core) : core_(core) {}

  Target& control() { return control_; }
  // The first stop is the one a debugger attaches to.
  void halt_at_start();
  // Simulation thread: a run of the core stopped at a breakpoint or a stop
  // request. Returns when the debugger continues (single steps are made here).
  void hold(EmulatedCore::Stop why);
  // Simulation thread: the run is over.
  void finished(int exit_code) { control_.finished(exit_code); }
  bool killed() const { return control_.killed(); }

  uint32_t read_register(int number) override;
  void write_register(int number, uint32_t value) override;
  bool read_memory(uint32_t address, std::span<uint8_t> out) override;
  bool write_memory(uint32_t address, std::span<const uint8_t> in) override;
  void insert_breakpoint(uint32_t address) override;
  void remove_breakpoint(uint32_t address) override;
  void clear_breakpoints() override;
  bool insert_watchpoint(WatchKind kind, uint32_t address, uint32_t length) override;
  bool remove_watchpoint(WatchKind kind, uint32_t address, uint32_t length) override;
  // Flash, its alias at 0, SRAM, system memory and the register blocks.
  std::string memory_map() override;
  bool erase_flash(uint32_t address, uint32_t length) override;
  // "reset halt" and "reset": the reset button, the core held at the reset vector.
  std::optional<std::string> monitor(std::string_view command) override;
  void request_stop() override { core_.request_stop(); }
  void cancel_stop() override { core_.cancel_stop(); }

 private:
  EmulatedCore& core_;
  RunControl control_{*this};
  std::set<uint32_t> breakpoints_;
  struct Watch {
    WatchKind kind;
    uint32_t address, length;
    bool operator<(const Watch& o) const {
      return std::tie(kind, address, length) < std::tie(o.kind, o.address, o.length);
    }
  };
  std::set<Watch> watchpoints_;
  void apply_watchpoints();
  bool attaching_ = false;
};

}  // namespace trekbox::simchip::gdb
