// NVIC, SCB and the core's exception state. Where they differ from the real
// chip:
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
// - SCB: CPUID, ICSR (VECTACTIVE, RETTOBASE, VECTPENDING, ISRPENDING and the
//   NMI/PendSV/SysTick set and clear bits), VTOR, AIRCR (key 0x05FA, PRIGROUP;
//   SYSRESETREQ and VECTRESET are ignored), SHP, SHCSR (enables and active
//   bits); SCR, CCR and the fault status registers are plain storage.
// - No SysTick timer, no priority boosting through BASEPRI or FAULTMASK.
#include "nvic.h"

#include <bit>
#include <climits>

namespace simchip::detail {
namespace {

constexpr int kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6;
constexpr int kSvc = 11, kDebugMon = 12, kPendSV = 14, kSysTick = 15;
constexpr int kIrqCount = 43;
constexpr uint64_t kSystemEnabled = (uint64_t{1} << kNmi) | (uint64_t{1} << kHardFault) |
                                    (uint64_t{1} << kMemManage) | (uint64_t{1} << kBusFault) |
                                    (uint64_t{1} << kUsageFault) | (uint64_t{1} << kSvc) |
                                    (uint64_t{1} << kDebugMon) | (uint64_t{1} << kPendSV) |
                                    (uint64_t{1} << kSysTick);
constexpr uint64_t kIrqMask = ((uint64_t{1} << kIrqCount) - 1) << 16;
constexpr int kThreadPriority = 256;

}  // namespace

void Nvic::reset() {
  pending_ = active_ = lines_ = 0;
  enabled_ = kSystemEnabled;
  for (uint8_t& p : ip_) p = 0;
  for (uint8_t& p : shp_) p = 0;
  prigroup_ = 0;
  vtor_ = scr_ = ccr_ = shcsr_ = 0;
  cfsr_ = hfsr_ = dfsr_ = mmfar_ = bfar_ = afsr_ = 0;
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
    if (!(shcsr_ & ena)) e = kHardFault;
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

uint32_t Nvic::read_nvic(unsigned offset, unsigned bytes) const {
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

void Nvic::write_nvic(unsigned offset, unsigned bytes, uint32_t value) {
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

uint32_t Nvic::read_scb(unsigned offset, unsigned bytes) const {
  if (offset >= 0x18 && offset < 0x24) {
    uint32_t v = 0;
    for (unsigned i = 0; i < bytes && offset - 0x18 + i < 12; ++i) {
      v |= static_cast<uint32_t>(shp_[offset - 0x18 + i]) << (8 * i);
    }
    return v;
  }
  switch (offset) {
    case 0x00: return 0x411FC231;
    case 0x04: {
      uint32_t v = static_cast<uint32_t>(current()) & 0x1FF;
      if (depth_ <= 1) v |= 1u << 11;  // RETTOBASE
      v |= static_cast<uint32_t>(vect_pending() & 0x3FF) << 12;
      if (pending_ & kIrqMask) v |= 1u << 22;
      if (pending_ & bit(kSysTick)) v |= 1u << 26;
      if (pending_ & bit(kPendSV)) v |= 1u << 28;
      if (pending_ & bit(kNmi)) v |= 1u << 31;
      return v;
    }
    case 0x08: return vtor_;
    case 0x0C: return 0xFA050000u | (prigroup_ << 8);
    case 0x10: return scr_;
    case 0x14: return ccr_;
    case 0x24: {
      uint32_t v = shcsr_ & 0x00070000u;
      if (active_ & bit(kMemManage)) v |= 1u << 0;
      if (active_ & bit(kBusFault)) v |= 1u << 1;
      if (active_ & bit(kUsageFault)) v |= 1u << 3;
      if (active_ & bit(kSvc)) v |= 1u << 7;
      if (active_ & bit(kDebugMon)) v |= 1u << 8;
      if (active_ & bit(kPendSV)) v |= 1u << 10;
      if (active_ & bit(kSysTick)) v |= 1u << 11;
      if (pending_ & bit(kUsageFault)) v |= 1u << 12;
      if (pending_ & bit(kMemManage)) v |= 1u << 13;
      if (pending_ & bit(kBusFault)) v |= 1u << 14;
      if (pending_ & bit(kSvc)) v |= 1u << 15;
      return v;
    }
    case 0x28: return cfsr_;
    case 0x2C: return hfsr_;
    case 0x30: return dfsr_;
    case 0x34: return mmfar_;
    case 0x38: return bfar_;
    case 0x3C: return afsr_;
    default: return 0;
  }
}

void Nvic::write_scb(unsigned offset, unsigned bytes, uint32_t value) {
  if (offset >= 0x18 && offset < 0x24) {
    for (unsigned i = 0; i < bytes && offset - 0x18 + i < 12; ++i) {
      shp_[offset - 0x18 + i] = static_cast<uint8_t>((value >> (8 * i)) & 0xF0);
    }
    return;
  }
  switch (offset) {
    case 0x04:
      if (value & (1u << 31)) pending_ |= bit(kNmi);
      if (value & (1u << 28)) pending_ |= bit(kPendSV);
      if (value & (1u << 27)) pending_ &= ~bit(kPendSV);
      if (value & (1u << 26)) pending_ |= bit(kSysTick);
      if (value & (1u << 25)) pending_ &= ~bit(kSysTick);
      break;
    case 0x08: vtor_ = value & 0x3FFFFF80u; break;
    case 0x0C:
      if ((value >> 16) == 0x05FA) prigroup_ = (value >> 8) & 7;
      break;
    case 0x10: scr_ = value & 0x16u; break;
    case 0x14: ccr_ = value & 0x31Bu; break;
    case 0x24: shcsr_ = value & 0x00070000u; break;
    case 0x28: cfsr_ &= ~value; break;
    case 0x2C: hfsr_ &= ~value; break;
    case 0x30: dfsr_ &= ~value; break;
    case 0x34: mmfar_ = value; break;
    case 0x38: bfar_ = value; break;
    case 0x3C: afsr_ = value; break;
    default: break;
  }
}

}  // namespace simchip::detail
