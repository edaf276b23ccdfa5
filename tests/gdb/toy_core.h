// A tiny Target for the server's tests: 4 KB of memory at 0x08000000 (and 1 KB
// at 0x20000000), seventeen registers, and instructions that each add one to r0
// and two to pc. It starts halted (that halt not yet reported) and runs inside
// wait_for_stop, a slice at a time, so a test sees exactly what the server
// asked of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <vector>

#include "gdb/target.h"

namespace trekbox::simchip::gdb {

class ToyCore : public Target {
 public:
  static constexpr uint32_t kFlash = 0x08000000, kRam = 0x20000000;
  static constexpr uint32_t kEntry = kFlash + 0x100;

  // The run ends (the program "exits") after this many instructions.
  explicit ToyCore(uint64_t end_after = UINT64_MAX);

  uint32_t read_register(int number) override { return regs_.at(static_cast<size_t>(number)); }
  void write_register(int number, uint32_t value) override { regs_.at(static_cast<size_t>(number)) = value; }
  bool read_memory(uint32_t address, std::span<uint8_t> out) override;
  bool write_memory(uint32_t address, std::span<const uint8_t> in) override;
  void insert_breakpoint(uint32_t address) override { breakpoints_.insert(address); }
  void remove_breakpoint(uint32_t address) override { breakpoints_.erase(address); }
  void resume(bool step) override;
  std::optional<StopEvent> wait_for_stop(std::chrono::milliseconds timeout) override;
  void request_stop() override {
    if (running_) stop_requested_ = true;
  }
  void detach() override;
  void kill() override { killed_ = true; }

  uint64_t executed() const { return executed_; }
  bool running() const { return running_; }
  bool detached() const { return detached_; }
  bool killed() const { return killed_; }
  const std::set<uint32_t>& breakpoints() const { return breakpoints_; }

 private:
  void execute();
  uint8_t* at(uint32_t address, size_t length);

  std::vector<uint8_t> flash_, ram_;
  std::vector<uint32_t> regs_;
  std::set<uint32_t> breakpoints_;
  std::atomic<bool> stop_requested_{false};
  // Read by the test while the server's thread runs the core.
  std::atomic<bool> running_{false};
  std::optional<StopEvent> unreported_ = StopEvent{false, Signal::kTrap, 0, std::nullopt};
  std::atomic<uint64_t> executed_{0};
  bool stepping_ = false, detached_ = false, killed_ = false;
  uint64_t since_resume_ = 0, end_after_;
};

}  // namespace trekbox::simchip::gdb
