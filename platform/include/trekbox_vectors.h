// The vector table's names, in table order, shared by the real chip's start-up
// code and the simulated chip so that both tables agree, and the handlers'
// declarations, so that the start-up code needs nothing from the firmware's
// own headers. Each list applies X(name) to every entry.
#pragma once

// Words 2 to 15's handlers: the system exceptions, by name.
#define TREKBOX_SYSTEM_HANDLERS(X) \
  X(NMI_Handler)                   \
  X(HardFault_Handler)             \
  X(MemManage_Handler)             \
  X(BusFault_Handler)              \
  X(UsageFault_Handler)            \
  X(SVC_Handler)                   \
  X(DebugMon_Handler)              \
  X(PendSV_Handler)                \
  X(SysTick_Handler)

// Words 1 to 15 as they stand in the table: reset, then the system exceptions,
// with R() for each reserved word. Word 0, the initial stack pointer, is each
// table's own.
#define TREKBOX_SYSTEM_VECTORS(X, R) \
  X(Reset_Handler)                   \
  X(NMI_Handler)                     \
  X(HardFault_Handler)               \
  X(MemManage_Handler)               \
  X(BusFault_Handler)                \
  X(UsageFault_Handler)              \
  R() R() R() R()                    \
  X(SVC_Handler)                     \
  X(DebugMon_Handler)                \
  R()                                \
  X(PendSV_Handler)                  \
  X(SysTick_Handler)

// Words 16 + n: interrupt n of the medium-density line, n from 0 to 42.
#define TREKBOX_DEVICE_IRQ_HANDLERS(X) \
  X(WWDG_IRQHandler)                   \
  X(PVD_IRQHandler)                    \
  X(TAMPER_IRQHandler)                 \
  X(RTC_IRQHandler)                    \
  X(FLASH_IRQHandler)                  \
  X(RCC_IRQHandler)                    \
  X(EXTI0_IRQHandler)                  \
  X(EXTI1_IRQHandler)                  \
  X(EXTI2_IRQHandler)                  \
  X(EXTI3_IRQHandler)                  \
  X(EXTI4_IRQHandler)                  \
  X(DMA1_Channel1_IRQHandler)          \
  X(DMA1_Channel2_IRQHandler)          \
  X(DMA1_Channel3_IRQHandler)          \
  X(DMA1_Channel4_IRQHandler)          \
  X(DMA1_Channel5_IRQHandler)          \
  X(DMA1_Channel6_IRQHandler)          \
  X(DMA1_Channel7_IRQHandler)          \
  X(ADC1_2_IRQHandler)                 \
  X(USB_HP_CAN1_TX_IRQHandler)         \
  X(USB_LP_CAN1_RX0_IRQHandler)        \
  X(CAN1_RX1_IRQHandler)               \
  X(CAN1_SCE_IRQHandler)               \
  X(EXTI9_5_IRQHandler)                \
  X(TIM1_BRK_IRQHandler)               \
  X(TIM1_UP_IRQHandler)                \
  X(TIM1_TRG_COM_IRQHandler)           \
  X(TIM1_CC_IRQHandler)                \
  X(TIM2_IRQHandler)                   \
  X(TIM3_IRQHandler)                   \
  X(TIM4_IRQHandler)                   \
  X(I2C1_EV_IRQHandler)                \
  X(I2C1_ER_IRQHandler)                \
  X(I2C2_EV_IRQHandler)                \
  X(I2C2_ER_IRQHandler)                \
  X(SPI1_IRQHandler)                   \
  X(SPI2_IRQHandler)                   \
  X(USART1_IRQHandler)                 \
  X(USART2_IRQHandler)                 \
  X(USART3_IRQHandler)                 \
  X(EXTI15_10_IRQHandler)              \
  X(RTCAlarm_IRQHandler)               \
  X(USBWakeUp_IRQHandler)

// Every handler of the table, and the clock set-up the reset path calls
// before main (the firmware's system file provides it).
extern "C" {
#define TREKBOX_DECLARE_HANDLER(name) void name(void);
TREKBOX_SYSTEM_HANDLERS(TREKBOX_DECLARE_HANDLER)
TREKBOX_DEVICE_IRQ_HANDLERS(TREKBOX_DECLARE_HANDLER)
#undef TREKBOX_DECLARE_HANDLER
void SystemInit(void);
}

namespace trekbox_vectors_detail {
#define TREKBOX_COUNT_ONE(name) +1
constexpr int kDeviceIrqHandlers = 0 TREKBOX_DEVICE_IRQ_HANDLERS(TREKBOX_COUNT_ONE);
#undef TREKBOX_COUNT_ONE
static_assert(kDeviceIrqHandlers == 43, "interrupts 0 to 42");
#define TREKBOX_COUNT_ONE(name) +1
#define TREKBOX_COUNT_RESERVED() +1
constexpr int kSystemVectors = 0 TREKBOX_SYSTEM_VECTORS(TREKBOX_COUNT_ONE, TREKBOX_COUNT_RESERVED);
#undef TREKBOX_COUNT_RESERVED
#undef TREKBOX_COUNT_ONE
static_assert(kSystemVectors == 15, "words 1 to 15");
}  // namespace trekbox_vectors_detail
