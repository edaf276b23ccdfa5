// NVIC and the core's exception state. Where they differ from the real chip:
// - The host vector table is used whatever VTOR holds (VTOR is stored and read
//   back); handlers are called as plain nested functions on the firmware's
//   context, so there is no stacking, no EXC_RETURN and no stack pointer.
// - Faults are never raised by the core itself (no bus errors, no invalid
//   instructions): only Chip::raise_exception makes them pending. MemManage,
//   BusFault and UsageFault escalate to HardFault unless enabled in SHCSR.
// - Interrupt lines are level-sensitive: pending sets while a line is high and
//   the interrupt is not active, and again at exit if the line is still high.
//   Pulses and the "pending while active" case of the real NVIC are not
//   modelled. Late arrival is not modelled (a higher priority that arrives
//   during entry pre-empts at the handler's first access).
// - No SysTick timer, no priority boosting through BASEPRI or FAULTMASK.
#include "nvic.h"


#include <bit>
#include <climits>

namespace trekbox::simchip::detail {
namespace {

constexpr int kIrqCount = 43;
constexpr uint64_t kSystemEnabled = (uint64_t{1} << kNmi) | (uint64_t{1} << kHardFault) |
                                    (uint64_t{1} << kMemManage) | (uint64_t{1} << kBusFault) |
                                    (uint64_t{1} << kUsageFault) | (uint64_t{1} << kSvc) |
                                    (uint64_t{1} << kDebugMon) | (uint64_t{1} << kPendSV) |
                                    (uint64_t{1} << kSysTick);
constexpr uint64_t kIrqMask = ((uint64_t{1} << kIrqCount) - 1) << 16;
constexpr int kThreadPriority = 256;

}  // namespace

Nvic::Nvic(const BlockInfo& info) : Peripheral(info) {}

void Nvic::reset() {
  pending_ = active_ = lines_ = 0;
  enabled_ = kSystemEnabled;
  for (uint8_t& p : ip_) p = 0;
  for (uint8_t& p : shp_) p = 0;
  prigroup_ = 0;
  fault_enables_ = 0;
  depth_ = 0;
  exec_prio_[0] = kThreadPriority;
}

int Nvic::priority(int e) const {
  if (e == kNmi) return -2;
  if (e == kHardFault) return -1;
  if (e < 16) return shp_[e - 4];
  return ip_[e - 16];
}

int Nvic::group(int p) const {
  if (p < 0) return p;
  const int mask = (0xFF << (prigroup_ + 1)) & 0xFF;
  return p & mask;
}

int Nvic::select(bool primask) const {
  uint64_t cand = pending_ & enabled_;
  if (cand == 0) return -1;
  int best = -1, best_p = INT_MAX;
  while (cand != 0) {
    const int e = std::countr_zero(cand);
    cand &= cand - 1;
    const int p = priority(e);
    if (p < best_p) {
      best_p = p;
      best = e;
    }
  }
  int exec = exec_prio_[depth_];
  if (primask && exec > 0) exec = 0;
  return group(best_p) < exec ? best : -1;
}

void Nvic::activate(int e) {
  pending_ &= ~bit(e);
  active_ |= bit(e);
  stack_[depth_] = e;
  const int g = group(priority(e));
  exec_prio_[depth_ + 1] = g < exec_prio_[depth_] ? g : exec_prio_[depth_];
  ++depth_;
}

void Nvic::deactivate(int e) {
  active_ &= ~bit(e);
  if (depth_ > 0) --depth_;
  if (lines_ & bit(e)) pending_ |= bit(e);
}

void Nvic::drop_active() {
  active_ = 0;
  depth_ = 0;
  pending_ |= lines_;
}

void Nvic::set_line(int e, bool high) {
  if (high) {
    lines_ |= bit(e);
    if (!(active_ & bit(e))) pending_ |= bit(e);
  } else {
    lines_ &= ~bit(e);
  }
}

void Nvic::raise(int e) {
  if (e == kMemManage || e == kBusFault || e == kUsageFault) {
    const uint32_t ena = 1u << (16 + (e == kMemManage ? 0 : e == kBusFault ? 1 : 2));
    if (!(fault_enables_ & ena)) e = kHardFault;
  }
  if ((kSystemEnabled | kIrqMask) & bit(e)) pending_ |= bit(e);
}

int Nvic::vect_pending() const {
  uint64_t cand = pending_ & enabled_;
  int best = 0, best_p = INT_MAX;
  while (cand != 0) {
    const int e = std::countr_zero(cand);
    cand &= cand - 1;
    if (priority(e) < best_p) {
      best_p = priority(e);
      best = e;
    }
  }
  return best;
}

uint32_t Nvic::read(unsigned offset, unsigned bytes) {
  auto word_of = [](uint64_t mask, unsigned index) -> uint32_t {
    if (index > 1) return 0;
    return static_cast<uint32_t>(((mask & kIrqMask) >> 16) >> (32 * index));
  };
  if (offset >= 0x300 && offset < 0x300 + kIrqCount) {
    uint32_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) {
      const unsigned n = offset - 0x300 + i;
      if (n < kIrqCount) v |= static_cast<uint32_t>(ip_[n]) << (8 * i);
    }
    return v;
  }
  const unsigned index = (offset & 0x7F) / 4;
  switch (offset & ~0x7Fu) {
    case 0x000: return word_of(enabled_, index);
    case 0x080: return word_of(enabled_, index);
    case 0x100: return word_of(pending_, index);
    case 0x180: return word_of(pending_, index);
    case 0x200: return word_of(active_, index);
    default: return 0;
  }
}

void Nvic::write(unsigned offset, unsigned bytes, uint32_t value) {
  if (offset >= 0x300 && offset < 0x300 + 240) {
    for (unsigned i = 0; i < bytes; ++i) {
      const unsigned n = offset - 0x300 + i;
      if (n < kIrqCount) ip_[n] = static_cast<uint8_t>((value >> (8 * i)) & 0xF0);
    }
    return;
  }
  if (offset == 0xE00) {  // STIR
    if ((value & 0x1FF) < kIrqCount) pending_ |= bit(16 + static_cast<int>(value & 0x1FF));
    return;
  }
  const unsigned index = (offset & 0x7F) / 4;
  if (index > 1) return;
  const uint64_t mask = (static_cast<uint64_t>(value) << (32 * index) << 16) & kIrqMask;
  switch (offset & ~0x7Fu) {
    case 0x000: enabled_ |= mask; break;
    case 0x080: enabled_ &= ~mask; break;
    case 0x100: pending_ |= mask; break;
    case 0x180:
      pending_ &= ~mask;
      pending_ |= lines_ & mask & ~active_;  // a line still high pends again
      break;
    default: break;
  }
}

bool Nvic::any_irq_pending() const { return (pending_ & kIrqMask) != 0; }

void Nvic::set_pending(int e, bool on) {
  if (on) {
    pending_ |= bit(e);
  } else {
    pending_ &= ~bit(e);
  }
}

}  // namespace trekbox::simchip::detail
