#include "gdb/emulated_target.h"

#include <cstdio>
#include <vector>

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
  Signal signal = why == EmulatedCore::Stop::Requested && !attaching_ ? Signal::kInterrupt : Signal::kTrap;
  attaching_ = false;
  std::optional<WatchStop> watch;
  if (why == EmulatedCore::Stop::Watchpoint) {
    const auto hit = core_.watch_hit();
    // The kind GDB set on that address: a read or write watchpoint, else an access one.
    WatchKind kind = WatchKind::kAccess;
    for (const Watch& w : watchpoints_) {
      if (hit.address - w.address >= w.length) continue;
      if (w.kind == (hit.write ? WatchKind::kWrite : WatchKind::kRead)) kind = w.kind;
    }
    // The core stands in front of the access, as GDB expects on ARM: it
    // steps over the instruction itself with the watchpoint out.
    watch = WatchStop{kind, hit.address};
  }
  while (control_.stopped(signal, watch) == RunControl::Next::kStep) {
    core_.step();
    signal = Signal::kTrap;
    watch.reset();
  }
}

uint32_t EmulatedTarget::read_register(int number) {
  return valid(number) ? core_.reg(core_register(number)) : 0;
}

void EmulatedTarget::write_register(int number, uint32_t value) {
  if (valid(number)) core_.set_reg(core_register(number), value);
}

bool EmulatedTarget::insert_watchpoint(WatchKind kind, uint32_t address, uint32_t length) {
  if (length == 0) return false;
  watchpoints_.insert(Watch{kind, address, length});
  apply_watchpoints();
  return true;
}

bool EmulatedTarget::remove_watchpoint(WatchKind kind, uint32_t address, uint32_t length) {
  watchpoints_.erase(Watch{kind, address, length});
  apply_watchpoints();
  return true;
}

void EmulatedTarget::apply_watchpoints() {
  std::vector<EmulatedCore::Watchpoint> all;
  for (const Watch& w : watchpoints_)
    all.push_back({w.address, w.length, w.kind != WatchKind::kWrite, w.kind != WatchKind::kRead});
  core_.set_watchpoints(all);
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
  watchpoints_.clear();
  apply_watchpoints();
}

std::string EmulatedTarget::memory_map() {
  using C = EmulatedCore;
  struct Region {
    const char* type;
    uint32_t start, length;
  };
  // The alias of flash at 0 is read-only to a debugger (it programs flash at
  // its own address); the register blocks of the peripherals (APB1, APB2, AHB)
  // and of the system control space read and write as RAM does, with their
  // side effects.
  const Region regions[] = {
      {"rom", 0, C::kFlashSize},
      {"ram", C::kRamBase, C::kRamSize},
      {"rom", C::kSystemMemoryBase, C::kSystemMemorySize},
      {"ram", 0x40000000, 0x24000},
      {"ram", 0xE0000000, 0x100000},
  };
  std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
      "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n<memory-map>\n";
  char line[160];
  std::snprintf(line, sizeof line,
                "  <memory type=\"flash\" start=\"0x%08x\" length=\"0x%x\">\n"
                "    <property name=\"blocksize\">0x%x</property>\n  </memory>\n",
                C::kFlashBase, C::kFlashSize, C::kFlashPageSize);
  xml += line;
  for (const Region& r : regions) {
    std::snprintf(line, sizeof line, "  <memory type=\"%s\" start=\"0x%08x\" length=\"0x%x\"/>\n", r.type, r.start,
                  r.length);
    xml += line;
  }
  return xml + "</memory-map>\n";
}

bool EmulatedTarget::erase_flash(uint32_t address, uint32_t length) {
  using C = EmulatedCore;
  if (address < C::kFlashBase || address % C::kFlashPageSize != 0 || length % C::kFlashPageSize != 0 ||
      length > C::kFlashSize || address - C::kFlashBase > C::kFlashSize - length)
    return false;
  const std::vector<uint8_t> erased(length, 0xFF);
  return core_.write_memory(address, erased.data(), erased.size());
}

std::optional<std::string> EmulatedTarget::monitor(std::string_view command) {
  if (command == "reset halt" || command == "reset" || command == "reset init") {
    core_.reset();
    return std::string();
  }
  if (command == "help") return std::string("reset halt, reset: the reset button; the core waits at the reset vector\n");
  return std::nullopt;
}

}  // namespace trekbox::simchip::gdb
