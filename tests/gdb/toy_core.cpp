/*
 * Simulates a small core over two byte arrays and reports why it halted. resume only arms a run;
 * wait_for_stop then executes it on the caller's thread and clears running_ before it returns a
 * stop. Both memory accessors go through at, so a span is copied whole or refused.
 */
#include "toy_core.h"

#include <cstring>
#include <utility>

namespace trekbox::simchip::gdb {

ToyCore::ToyCore(uint64_t end_after)
    : flash_(4096, 0), ram_(1024, 0), regs_(kRegisterCount, 0), end_after_(end_after) {
  regs_[kPc] = kEntry;
  regs_[kSp] = kRam + 1024;
  regs_[kXpsr] = 0x01000000;  // Thumb
  // Offset 37 holds 259 mod 256 = 3. As 7 is odd, values repeat only after 256 bytes, so a read
  // slightly off shows.
  for (size_t i = 0; i < flash_.size(); ++i) flash_[i] = static_cast<uint8_t>(i * 7);
}

uint8_t* ToyCore::at(uint32_t address, size_t length) {
  auto in = [&](uint32_t base, std::vector<uint8_t>& m) -> uint8_t* {
    // Subtracting instead of adding address and length avoids wrap-around. In ram_, offset 1020
    // takes 4 bytes but not 5.
    if (address < base || address - base > m.size() || m.size() - (address - base) < length) return nullptr;
    return m.data() + (address - base);
  };
  if (auto* p = in(kFlash, flash_)) return p;
  return in(kRam, ram_);
}

bool ToyCore::read_memory(uint32_t address, std::span<uint8_t> out) {
  const uint8_t* p = at(address, out.size());
  if (!p) return false;
  std::memcpy(out.data(), p, out.size());
  return true;
}

bool ToyCore::write_memory(uint32_t address, std::span<const uint8_t> in) {
  uint8_t* p = at(address, in.size());
  if (!p) return false;
  std::memcpy(p, in.data(), in.size());
  return true;
}

void ToyCore::resume(bool step) {
  running_ = true;
  // A request left over from a run that ended on a breakpoint would otherwise halt this one at
  // once.
  stop_requested_ = false;
  stepping_ = step;
  since_resume_ = 0;
}

void ToyCore::execute() {
  regs_[kR0] += 1;
  regs_[kPc] += 2;
  ++executed_;
  ++since_resume_;
}

std::optional<StopEvent> ToyCore::wait_for_stop(std::chrono::milliseconds) {
  if (!running_) return std::exchange(unreported_, std::nullopt);
  // The timeout is ignored: after 1000 instructions the empty result means still running.
  for (int slice = 0; slice < 1000; ++slice) {
    // Tested before executing, so stepping the last instruction reports a trap and the exit comes
    // with the next resume.
    if (executed_ >= end_after_) {
      running_ = false;
      return StopEvent{true, Signal::kTrap, 0, std::nullopt};
    }
    if (stop_requested_.exchange(false)) {
      running_ = false;
      return StopEvent{false, Signal::kInterrupt, 0, std::nullopt};
    }
    // The instruction at a breakpoint runs when the run starts on it.
    if (since_resume_ > 0 && breakpoints_.count(regs_[kPc])) {
      running_ = false;
      return StopEvent{false, Signal::kTrap, 0, std::nullopt};
    }
    execute();
    if (stepping_) {
      running_ = false;
      return StopEvent{false, Signal::kTrap, 0, std::nullopt};
    }
  }
  return std::nullopt;
}

void ToyCore::detach() {
  detached_ = true;
  breakpoints_.clear();
}

}  // namespace trekbox::simchip::gdb
