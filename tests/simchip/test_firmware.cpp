/*
 * Holds the globals and exception handlers that tests of the simulated chip run against; every
 * handler but HardFault's passes its exception number through one shared function to the callback
 * a test has installed.
 */
#include "test_firmware.h"

#include "stm32f10x.h"

namespace trekbox::test {

int counter = 42;
char text[16] = "initial";
int zeroed;
std::function<void(int)>* hook;

namespace {
void report(int exception) {
  // With no callback installed the exception is simply taken and dropped.
  if (hook != nullptr) (*hook)(exception);
}
}  // namespace

}  // namespace trekbox::test

extern "C" {
void NMI_Handler(void) { trekbox::test::report(2); }
void SVC_Handler(void) { trekbox::test::report(11); }
void DebugMon_Handler(void) { trekbox::test::report(12); }
void PendSV_Handler(void) { trekbox::test::report(14); }
void SysTick_Handler(void) { trekbox::test::report(15); }
// Device interrupts follow the 16 system exception slots: EXTI0 is interrupt 6, so it reports 22.
void EXTI0_IRQHandler(void) { trekbox::test::report(16 + EXTI0_IRQn); }
void EXTI1_IRQHandler(void) { trekbox::test::report(16 + EXTI1_IRQn); }
void EXTI2_IRQHandler(void) { trekbox::test::report(16 + EXTI2_IRQn); }
void EXTI3_IRQHandler(void) { trekbox::test::report(16 + EXTI3_IRQn); }
void EXTI4_IRQHandler(void) { trekbox::test::report(16 + EXTI4_IRQn); }
void USART1_IRQHandler(void) { trekbox::test::report(16 + USART1_IRQn); }
void USART2_IRQHandler(void) { trekbox::test::report(16 + USART2_IRQn); }
// Never returns or reports, so a fault shows up as a halt at this symbol.
void HardFault_Handler(void) {
  for (;;) __NOP();
}
}
