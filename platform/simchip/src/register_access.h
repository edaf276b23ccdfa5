// What every register access of the firmware passes through, on either core:
// the GPIO ports' writes straight to their model and the interrupts the access
// lets in. Inline on the hot path, so it includes the two models it reaches
// (the GPIO ports and the NVIC); the rest of the chip needs neither.
#pragma once

#include "kernel.h"
#include "models/gpio.h"
#include "models/nvic.h"

namespace trekbox::simchip::detail {

inline void Kernel::after_access() {
  // The NOPs before the access were a finite delay, not an endless loop; a
  // halt ends at an access of the code that spun, even when an interrupt
  // taken during the NOPs has reset their count.
  nops_ = 0;
  if (halted_) [[unlikely]] access_after_halt();
  if (nvic.candidate()) take_interrupts();
}

// The GPIO ports' registers (the display link's bit-banging makes most
// writes) go straight to their model, the others through the bus.
inline void Kernel::write_register(uint32_t address, unsigned bytes, uint32_t value) {
  static_assert(table::kGpioB.base == table::kGpioA.base + table::kGpioA.size &&
                table::kGpioB.size == table::kGpioA.size);
  const uint32_t in_ports = address - table::kGpioA.base;
  if (in_ports < 2 * table::kGpioA.size) [[likely]] {
    const bool b = in_ports >= table::kGpioA.size;
    if (bus.clocked(b ? table::kGpioB.gate : table::kGpioA.gate)) {
      gpio[b].write_register((in_ports % table::kGpioA.size) & ~3u, value, now_);
    }
    return;
  }
  bus.write(address, bytes, value);
}

}  // namespace trekbox::simchip::detail
