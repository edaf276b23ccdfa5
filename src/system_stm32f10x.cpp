// The platform's system file: the 72 MHz clock tree from the 8 MHz crystal,
// set up by the start-up code before main. Written straight over the
// registers, as start-up code is; the library is not used here.
#include "system_stm32f10x.h"

#include "stm32f10x.h"

namespace {

// Polls of HSERDY before the crystal is given up and HSI kept.
constexpr uint32_t kHseStartupPolls = 0x500;
constexpr uint32_t kPllHseTimes9 = RCC_CFGR_PLLSRC | 0x001C0000UL;  // PLLMUL 0111
constexpr uint32_t kPpre1Div2 = 0x00000400UL;
constexpr uint32_t kFlashTwoWaitStates = 0x2;

}  // namespace

// Reset clock configuration, then HSE x 9 through the PLL if the crystal starts
// (HCLK = PCLK2 = 72 MHz, PCLK1 = 36 MHz, 2 flash wait states, prefetch on);
// otherwise the core stays on HSI at 8 MHz. Last, the vector table base.
extern "C" void SystemInit(void) {
  RCC->CR = RCC->CR | RCC_CR_HSION;
  RCC->CFGR = RCC->CFGR & ~(RCC_CFGR_SW | RCC_CFGR_HPRE | RCC_CFGR_PPRE1 | RCC_CFGR_PPRE2 |
                            RCC_CFGR_ADCPRE | RCC_CFGR_MCO);
  RCC->CR = RCC->CR & ~(RCC_CR_HSEON | RCC_CR_CSSON | RCC_CR_PLLON);
  RCC->CR = RCC->CR & ~RCC_CR_HSEBYP;
  RCC->CFGR = RCC->CFGR & ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL | RCC_CFGR_USBPRE);
  RCC->CIR = RCC_CIR_DISABLE_AND_CLEAR;

  RCC->CR = RCC->CR | RCC_CR_HSEON;
  bool ready = false;
  for (uint32_t polls = 0; polls < kHseStartupPolls && !ready; ++polls) {
    ready = (RCC->CR & RCC_CR_HSERDY) != 0;
  }

  if (ready) {
    FLASH->ACR = FLASH->ACR | FLASH_ACR_PRFTBE;
    FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY) | kFlashTwoWaitStates;
    // HCLK = SYSCLK, PCLK2 = HCLK, PCLK1 = HCLK / 2.
    RCC->CFGR = (RCC->CFGR & ~(RCC_CFGR_HPRE | RCC_CFGR_PPRE2 | RCC_CFGR_PPRE1)) | kPpre1Div2;
    RCC->CFGR = (RCC->CFGR & ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL)) | kPllHseTimes9;
    RCC->CR = RCC->CR | RCC_CR_PLLON;
    while ((RCC->CR & RCC_CR_PLLRDY) == 0) {
    }
    RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW) | RCC_CFGR_SW_PLL;
    while ((RCC->CFGR & RCC_CFGR_SWS) != RCC_CFGR_SWS_PLL) {
    }
  }

  SCB->VTOR = FLASH_BASE;
}
