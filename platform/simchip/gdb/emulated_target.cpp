/*
 * Lets the debugger's side read and change an emulated core, and holds the simulation's thread in
 * hold() while the debugger has it stopped. halt_at_start() marks the coming stop as the attach,
 * and hold() uses up that mark when it picks the signal. Breakpoints are kept here as a set, and
 * the core is handed the full set after a change.
 */
#include "gdb/emulated_target.h"

namespace trekbox::simchip::gdb {
namespace {

// Works by offset from R0, so CoreReg has to list these registers consecutively in the same order;
// callers check the range first.
CoreReg core_register(int number) {
  // GDB's numbering as the target description gives it: r0-r12, sp, lr, pc, xpsr.
  return static_cast<CoreReg>(static_cast<int>(CoreReg::R0) + number);
}

bool valid(int number) { return number >= 0 && number < kRegisterCount; }

}  // namespace

void EmulatedTarget::halt_at_start() {
  attaching_ = true;
  core_.request_stop();
}

void EmulatedTarget::hold(EmulatedCore::Stop why) {
  // A requested stop is reported as an interrupt, except for the attach, which reports a trap.
  Signal signal = why == EmulatedCore::Stop::Requested && !attaching_ ? Signal::kInterrupt : Signal::kTrap;
  attaching_ = false;
  // Each single step is made here and reported as a new stop, so the loop ends only when stopped()
  // answers kRun, as it does after a detach.
  while (control_.stopped(signal) == RunControl::Next::kStep) {
    core_.step();
    signal = Signal::kTrap;
  }
}

uint32_t EmulatedTarget::read_register(int number) {
  return valid(number) ? core_.reg(core_register(number)) : 0;
}

void EmulatedTarget::write_register(int number, uint32_t value) {
  if (valid(number)) core_.set_reg(core_register(number), value);
}

bool EmulatedTarget::read_memory(uint32_t address, std::span<uint8_t> out) {
  return core_.read_memory(address, out.data(), out.size());
}

bool EmulatedTarget::write_memory(uint32_t address, std::span<const uint8_t> in) {
  return core_.write_memory(address, in.data(), in.size());
}

void EmulatedTarget::insert_breakpoint(uint32_t address) {
  // Inserting an address twice changes nothing, so one removal is enough to clear it.
  if (breakpoints_.insert(address).second) core_.set_breakpoints(breakpoints_);
}

void EmulatedTarget::remove_breakpoint(uint32_t address) {
  if (breakpoints_.erase(address) != 0) core_.set_breakpoints(breakpoints_);
}

void EmulatedTarget::clear_breakpoints() {
  breakpoints_.clear();
  core_.set_breakpoints(breakpoints_);
}

}  // namespace trekbox::simchip::gdb
