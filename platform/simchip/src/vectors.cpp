// The host vector table. Every handler the firmware does not define falls back
// to Default_Handler, an endless loop, as on the chip; the firmware's strong
// definitions (src/stm32f10x_it.cpp) replace the weak aliases at link time.
// VTOR is stored by the NVIC model but this table is used whatever it holds.
#include "kernel.h"

extern "C" {

void Default_Handler(void) {
  for (;;) __NOP();
}

// Reset: the start-up path on the firmware's context (globals were restored by
// power-on): SystemInit, then main.
void Reset_Handler(void) { simchip::detail::kernel().reset_handler(); }

#define TB_WEAK_HANDLER(name) void name(void) __attribute__((weak, alias("Default_Handler")))
TB_WEAK_HANDLER(NMI_Handler);
TB_WEAK_HANDLER(HardFault_Handler);
TB_WEAK_HANDLER(MemManage_Handler);
TB_WEAK_HANDLER(BusFault_Handler);
TB_WEAK_HANDLER(UsageFault_Handler);
TB_WEAK_HANDLER(SVC_Handler);
TB_WEAK_HANDLER(DebugMon_Handler);
TB_WEAK_HANDLER(PendSV_Handler);
TB_WEAK_HANDLER(SysTick_Handler);
TB_WEAK_HANDLER(WWDG_IRQHandler);
TB_WEAK_HANDLER(PVD_IRQHandler);
TB_WEAK_HANDLER(TAMPER_IRQHandler);
TB_WEAK_HANDLER(RTC_IRQHandler);
TB_WEAK_HANDLER(FLASH_IRQHandler);
TB_WEAK_HANDLER(RCC_IRQHandler);
TB_WEAK_HANDLER(EXTI0_IRQHandler);
TB_WEAK_HANDLER(EXTI1_IRQHandler);
TB_WEAK_HANDLER(EXTI2_IRQHandler);
TB_WEAK_HANDLER(EXTI3_IRQHandler);
TB_WEAK_HANDLER(EXTI4_IRQHandler);
TB_WEAK_HANDLER(DMA1_Channel1_IRQHandler);
TB_WEAK_HANDLER(DMA1_Channel2_IRQHandler);
TB_WEAK_HANDLER(DMA1_Channel3_IRQHandler);
TB_WEAK_HANDLER(DMA1_Channel4_IRQHandler);
TB_WEAK_HANDLER(DMA1_Channel5_IRQHandler);
TB_WEAK_HANDLER(DMA1_Channel6_IRQHandler);
TB_WEAK_HANDLER(DMA1_Channel7_IRQHandler);
TB_WEAK_HANDLER(ADC1_2_IRQHandler);
TB_WEAK_HANDLER(USB_HP_CAN1_TX_IRQHandler);
TB_WEAK_HANDLER(USB_LP_CAN1_RX0_IRQHandler);
TB_WEAK_HANDLER(CAN1_RX1_IRQHandler);
TB_WEAK_HANDLER(CAN1_SCE_IRQHandler);
TB_WEAK_HANDLER(EXTI9_5_IRQHandler);
TB_WEAK_HANDLER(TIM1_BRK_IRQHandler);
TB_WEAK_HANDLER(TIM1_UP_IRQHandler);
TB_WEAK_HANDLER(TIM1_TRG_COM_IRQHandler);
TB_WEAK_HANDLER(TIM1_CC_IRQHandler);
TB_WEAK_HANDLER(TIM2_IRQHandler);
TB_WEAK_HANDLER(TIM3_IRQHandler);
TB_WEAK_HANDLER(TIM4_IRQHandler);
TB_WEAK_HANDLER(I2C1_EV_IRQHandler);
TB_WEAK_HANDLER(I2C1_ER_IRQHandler);
TB_WEAK_HANDLER(I2C2_EV_IRQHandler);
TB_WEAK_HANDLER(I2C2_ER_IRQHandler);
TB_WEAK_HANDLER(SPI1_IRQHandler);
TB_WEAK_HANDLER(SPI2_IRQHandler);
TB_WEAK_HANDLER(USART1_IRQHandler);
TB_WEAK_HANDLER(USART2_IRQHandler);
TB_WEAK_HANDLER(USART3_IRQHandler);
TB_WEAK_HANDLER(EXTI15_10_IRQHandler);
TB_WEAK_HANDLER(RTCAlarm_IRQHandler);
TB_WEAK_HANDLER(USBWakeUp_IRQHandler);
#undef TB_WEAK_HANDLER

}  // extern "C"

namespace simchip::detail {

void (*const vector_table[kExceptionCount])(void) = {
    nullptr,  // initial stack pointer: the firmware's thread has its own stack
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    MemManage_Handler,
    BusFault_Handler,
    UsageFault_Handler,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    SVC_Handler,
    DebugMon_Handler,
    nullptr,
    PendSV_Handler,
    SysTick_Handler,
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
    USART1_IRQHandler,
    USART2_IRQHandler,
    USART3_IRQHandler,
    EXTI15_10_IRQHandler,
    RTCAlarm_IRQHandler,
    USBWakeUp_IRQHandler,
};

}  // namespace simchip::detail
