// Start-up of the real chip: the vector table at the start of flash,
// Reset_Handler (data copy, zero fill, SystemInit, initialisers, main) and
// Default_Handler for every interrupt without a handler of its own.
#include <stdint.h>

#include "stm32f10x.h"
#include "trekbox_vectors.h"

// Provided by the linker script.
extern "C" {
extern uint32_t _estack;
extern uint32_t _sidata, _sdata, _edata;
extern uint32_t _sbss, _ebss;
extern void (*__preinit_array_start[])(void);
extern void (*__preinit_array_end[])(void);
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);
}

// The firmware's main; named through its symbol, as C++ does not let a
// program call ::main itself.
extern "C" int trekbox_start_main(void) __asm__("main");

extern "C" [[noreturn]] void Reset_Handler(void);
extern "C" void Default_Handler(void);

// The initialised data from their flash image, then the zero-initialised data
// cleared, each one word at a time; then the clock tree, the C run-time's
// initialisers and main, which never returns.
extern "C" void Reset_Handler(void) {
  // Volatile keeps these loops word stores, not library calls: RAM is not set
  // up yet.
  const uint32_t* from = &_sidata;
  for (volatile uint32_t* to = &_sdata; to < &_edata;) *to++ = *from++;
  for (volatile uint32_t* to = &_sbss; to < &_ebss;) *to++ = 0;

  SystemInit();

  for (void (**init)(void) = __preinit_array_start; init < __preinit_array_end; ++init) (*init)();
  for (void (**init)(void) = __init_array_start; init < __init_array_end; ++init) (*init)();

  trekbox_start_main();
  while (1) {
    __NOP();
  }
}

// Any interrupt without a handler of its own stops here for good.
extern "C" void Default_Handler(void) {
  while (1) {
    __NOP();
  }
}

// Every interrupt handler is weak, so that one the firmware defines (the two
// USART handlers) takes the place of Default_Handler; the image check confirms
// that those two did.
#define TREKBOX_DEFAULT_IRQ(name) \
  extern "C" void name(void) __attribute__((weak, alias("Default_Handler")));
TREKBOX_DEVICE_IRQ_HANDLERS(TREKBOX_DEFAULT_IRQ)
#undef TREKBOX_DEFAULT_IRQ

namespace {

using Vector = void (*)(void);

// Word 66: the boot-from-RAM word GCC-style start-up files hold; unused here.
constexpr uintptr_t kBootRamWord = 0xF108F85FUL;

}  // namespace

// The vector table, 67 words, placed at 0x08000000 by the linker script.
extern "C" __attribute__((section(".isr_vector"), used)) const Vector g_pfnVectors[67] = {
    reinterpret_cast<Vector>(&_estack),  // 0: initial stack pointer, 0x20005000
#define TREKBOX_VECTOR(name) name,
#define TREKBOX_RESERVED() nullptr,
    TREKBOX_SYSTEM_VECTORS(TREKBOX_VECTOR, TREKBOX_RESERVED)
#undef TREKBOX_RESERVED
    // 16 + n: interrupt n (37 USART1, the host link; 38 USART2, the GPS receiver)
    TREKBOX_DEVICE_IRQ_HANDLERS(TREKBOX_VECTOR)
#undef TREKBOX_VECTOR
    nullptr,  // 59..65 reserved
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    reinterpret_cast<Vector>(kBootRamWord),  // 66
};
