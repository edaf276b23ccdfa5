// The native core's access path, inline: every register access, barrier and
// PRIMASK change of the native firmware runs it, so it is defined here, where
// the hub is complete. It is handed the hub the caller already holds, rather
// than reaching it through the core's reference, so that it stays one load
// from the chip (a reference costs a dependent load before every access).
#pragma once

#include "kernel.h"

namespace trekbox::simchip::detail {

inline void NativeCore::step(Kernel& k, uint32_t cycles) {
  k.advance(cycles);
  if (k.now() >= k.scheduler().next()) k.fire_due();
  if (k.now() >= k.target()) yield_to_harness();
}

inline void NativeCore::after_access(Kernel& k) {
  // The NOPs before the access were a finite delay, not an endless loop; a
  // halt ends at an access of the code that spun, even when an interrupt
  // taken during the NOPs has reset their count.
  nops_ = 0;
  if (k.halted()) [[unlikely]] access_after_halt();
  if (k.nvic.candidate()) take_interrupts();
}

inline void NativeCore::settle_nops(Kernel& k) {
  const uint32_t used = nop_grant_ - nop_credit;
  if (used == 0) return;
  nops_ += used;
  nop_grant_ = nop_credit;
  k.advance(used * CoreCosts::kNop);
}

inline void NativeCore::settle_and_step(Kernel& k, uint32_t cycles) {
  const uint32_t used = nop_grant_ - nop_credit;
  nops_ += used;
  nop_grant_ = nop_credit;
  step(k, used * CoreCosts::kNop + cycles);
}

inline void NativeCore::resume_firmware(Kernel& k) {
  nop_credit = nop_grant_ = (!k.halted() && nops_ < kFastNops) ? kFastNops - nops_ : 0;
}

inline void NativeCore::nop(Kernel& k, const char* site) {
  settle_nops(k);
  if (++nops_ <= kFastNops && !k.halted()) {
    k.advance(CoreCosts::kNop);
  } else {
    nop_spinning(site);
  }
  resume_firmware(k);
}

}  // namespace trekbox::simchip::detail
