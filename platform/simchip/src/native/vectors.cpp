// The host vector table. Every handler the firmware does not define falls back
// to Default_Handler, an endless loop, as on the chip; the firmware's strong
// definitions (src/stm32f10x_it.cpp) replace the weak aliases at link time.
// VTOR is stored by the NVIC model but this table is used whatever it holds.
#include "kernel.h"
#include "trekbox_vectors.h"

extern "C" {

void Default_Handler(void) {
  for (;;) __NOP();
}

// Reset: the start-up path on the firmware's context (globals were restored by
// power-on): SystemInit, then main.
void Reset_Handler(void) { trekbox::simchip::detail::kernel().native.reset_handler(); }

// Weak on the host also for the system handlers, so that a test firmware
// without them links.
#define TB_WEAK_HANDLER(name) void name(void) __attribute__((weak, alias("Default_Handler")));
TREKBOX_SYSTEM_HANDLERS(TB_WEAK_HANDLER)
TREKBOX_DEVICE_IRQ_HANDLERS(TB_WEAK_HANDLER)
#undef TB_WEAK_HANDLER

}  // extern "C"

namespace trekbox::simchip::detail {

void (*const vector_table[kExceptionCount])(void) = {
    nullptr,  // initial stack pointer: the firmware's thread has its own stack
#define TB_VECTOR(name) name,
#define TB_RESERVED() nullptr,
    TREKBOX_SYSTEM_VECTORS(TB_VECTOR, TB_RESERVED)
#undef TB_RESERVED
    TREKBOX_DEVICE_IRQ_HANDLERS(TB_VECTOR)
#undef TB_VECTOR
};

}  // namespace trekbox::simchip::detail
