// Start-up of the real chip: the vector table at the start of flash,
// Reset_Handler (data copy, zero fill, SystemInit, initialisers, main) and
// Default_Handler for every interrupt without a handler of its own.
#include <stdint.h>

#include "stm32f10x.h"
#include "stm32f10x_it.h"
#include "system_stm32f10x.h"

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

// Interrupts the firmware does not handle: weak, so that a handler defined
// elsewhere takes its place.
#define TREKBOX_DEFAULT_IRQ(name) \
  extern "C" void name(void) __attribute__((weak, alias("Default_Handler")))
TREKBOX_DEFAULT_IRQ(WWDG_IRQHandler);
TREKBOX_DEFAULT_IRQ(PVD_IRQHandler);
TREKBOX_DEFAULT_IRQ(TAMPER_IRQHandler);
TREKBOX_DEFAULT_IRQ(RTC_IRQHandler);
TREKBOX_DEFAULT_IRQ(FLASH_IRQHandler);
TREKBOX_DEFAULT_IRQ(RCC_IRQHandler);
TREKBOX_DEFAULT_IRQ(EXTI0_IRQHandler);
TREKBOX_DEFAULT_IRQ(EXTI1_IRQHandler);
TREKBOX_DEFAULT_IRQ(EXTI2_IRQHandler);
TREKBOX_DEFAULT_IRQ(EXTI3_IRQHandler);
TREKBOX_DEFAULT_IRQ(EXTI4_IRQHandler);
TREKBOX_DEFAULT_IRQ(DMA1_Channel1_IRQHandler);
TREKBOX_DEFAULT_IRQ(DMA1_Channel2_IRQHandler);
TREKBOX_DEFAULT_IRQ(DMA1_Channel3_IRQHandler);
TREKBOX_DEFAULT_IRQ(DMA1_Channel4_IRQHandler);
TREKBOX_DEFAULT_IRQ(DMA1_Channel5_IRQHandler);
TREKBOX_DEFAULT_IRQ(DMA1_Channel6_IRQHandler);
TREKBOX_DEFAULT_IRQ(DMA1_Channel7_IRQHandler);
TREKBOX_DEFAULT_IRQ(ADC1_2_IRQHandler);
TREKBOX_DEFAULT_IRQ(USB_HP_CAN1_TX_IRQHandler);
TREKBOX_DEFAULT_IRQ(USB_LP_CAN1_RX0_IRQHandler);
TREKBOX_DEFAULT_IRQ(CAN1_RX1_IRQHandler);
TREKBOX_DEFAULT_IRQ(CAN1_SCE_IRQHandler);
TREKBOX_DEFAULT_IRQ(EXTI9_5_IRQHandler);
TREKBOX_DEFAULT_IRQ(TIM1_BRK_IRQHandler);
TREKBOX_DEFAULT_IRQ(TIM1_UP_IRQHandler);
TREKBOX_DEFAULT_IRQ(TIM1_TRG_COM_IRQHandler);
TREKBOX_DEFAULT_IRQ(TIM1_CC_IRQHandler);
TREKBOX_DEFAULT_IRQ(TIM2_IRQHandler);
TREKBOX_DEFAULT_IRQ(TIM3_IRQHandler);
TREKBOX_DEFAULT_IRQ(TIM4_IRQHandler);
TREKBOX_DEFAULT_IRQ(I2C1_EV_IRQHandler);
TREKBOX_DEFAULT_IRQ(I2C1_ER_IRQHandler);
TREKBOX_DEFAULT_IRQ(I2C2_EV_IRQHandler);
TREKBOX_DEFAULT_IRQ(I2C2_ER_IRQHandler);
TREKBOX_DEFAULT_IRQ(SPI1_IRQHandler);
TREKBOX_DEFAULT_IRQ(SPI2_IRQHandler);
TREKBOX_DEFAULT_IRQ(USART3_IRQHandler);
TREKBOX_DEFAULT_IRQ(EXTI15_10_IRQHandler);
TREKBOX_DEFAULT_IRQ(RTCAlarm_IRQHandler);
TREKBOX_DEFAULT_IRQ(USBWakeUp_IRQHandler);

namespace {

using Vector = void (*)(void);

// Word 66: the boot-from-RAM word GCC-style start-up files hold; unused here.
constexpr uintptr_t kBootRamWord = 0xF108F85FUL;

}  // namespace

// The vector table, 67 words, placed at 0x08000000 by the linker script.
extern "C" __attribute__((section(".isr_vector"), used)) const Vector g_pfnVectors[67] = {
    reinterpret_cast<Vector>(&_estack),  // 0: initial stack pointer, 0x20005000
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    MemManage_Handler,
    BusFault_Handler,
    UsageFault_Handler,
    nullptr,  // 7..10 reserved
    nullptr,
    nullptr,
    nullptr,
    SVC_Handler,
    DebugMon_Handler,
    nullptr,  // 13 reserved
    PendSV_Handler,
    SysTick_Handler,
    // 16 + n: interrupt n
    WWDG_IRQHandler,
    PVD_IRQHandler,
    TAMPER_IRQHandler,
    RTC_IRQHandler,
    FLASH_IRQHandler,
    RCC_IRQHandler,
    EXTI0_IRQHandler,
    EXTI1_IRQHandler,
    EXTI2_IRQHandler,
    EXTI3_IRQHandler,
    EXTI4_IRQHandler,
    DMA1_Channel1_IRQHandler,
    DMA1_Channel2_IRQHandler,
    DMA1_Channel3_IRQHandler,
    DMA1_Channel4_IRQHandler,
    DMA1_Channel5_IRQHandler,
    DMA1_Channel6_IRQHandler,
    DMA1_Channel7_IRQHandler,
    ADC1_2_IRQHandler,
    USB_HP_CAN1_TX_IRQHandler,
    USB_LP_CAN1_RX0_IRQHandler,
    CAN1_RX1_IRQHandler,
    CAN1_SCE_IRQHandler,
    EXTI9_5_IRQHandler,
    TIM1_BRK_IRQHandler,
    TIM1_UP_IRQHandler,
    TIM1_TRG_COM_IRQHandler,
    TIM1_CC_IRQHandler,
    TIM2_IRQHandler,
    TIM3_IRQHandler,
    TIM4_IRQHandler,
    I2C1_EV_IRQHandler,
    I2C1_ER_IRQHandler,
    I2C2_EV_IRQHandler,
    I2C2_ER_IRQHandler,
    SPI1_IRQHandler,
    SPI2_IRQHandler,
    USART1_IRQHandler,  // 37: host link
    USART2_IRQHandler,  // 38: GPS receiver
    USART3_IRQHandler,
    EXTI15_10_IRQHandler,
    RTCAlarm_IRQHandler,
    USBWakeUp_IRQHandler,
    nullptr,  // 59..65 reserved
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    reinterpret_cast<Vector>(kBootRamWord),  // 66
};
