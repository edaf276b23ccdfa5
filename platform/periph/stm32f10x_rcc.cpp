// Clock controller operations (RCC), written over the registers only.
#include "stm32f10x_rcc.h"

// Right shifts of the AHB and APB dividers, indexed by the HPRE field (0..15);
// the 3-bit PPRE fields index the upper half with their top bit (1xx = divide)
// folded in below. Kept in initialised data, as the chip's start-up copies it.
static volatile uint8_t APBAHBPrescTable[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
// ADC divider by ADCPRE (0..3).
static volatile uint8_t ADCPrescTable[4] = {2, 4, 6, 8};

namespace {

constexpr uint32_t kCfgrSwitchBits =
    RCC_CFGR_SW | RCC_CFGR_HPRE | RCC_CFGR_PPRE1 | RCC_CFGR_PPRE2 | RCC_CFGR_ADCPRE | RCC_CFGR_MCO;
constexpr uint32_t kCfgrPllBits =
    RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL | RCC_CFGR_USBPRE;

// Shift of a 3-bit APB divider field: 0xx divides by 1, 1xx by 2^(xx+1).
uint32_t ApbShift(uint32_t ppre) { return APBAHBPrescTable[ppre < 4 ? 0 : ppre + 4]; }

}  // namespace

// Back to the reset clock configuration: HSI on and selected, all dividers 1,
// PLL, HSE and the security system off, clock interrupts off. Peripheral clock
// enables and the flash settings are kept.
extern "C" void RCC_DeInit(void) {
  RCC->CR = RCC->CR | RCC_CR_HSION;
  RCC->CFGR = RCC->CFGR & ~kCfgrSwitchBits;
  RCC->CR = RCC->CR & ~(RCC_CR_HSEON | RCC_CR_CSSON | RCC_CR_PLLON);
  RCC->CR = RCC->CR & ~RCC_CR_HSEBYP;  // only writable while HSE is off
  RCC->CFGR = RCC->CFGR & ~kCfgrPllBits;
  RCC->CIR = RCC_CIR_DISABLE_AND_CLEAR;
}

// HSE off, on (crystal) or bypassed (external clock).
extern "C" void RCC_HSEConfig(uint32_t RCC_HSE) {
  RCC->CR = RCC->CR & ~RCC_CR_HSEON;
  RCC->CR = RCC->CR & ~RCC_CR_HSEBYP;
  if (RCC_HSE == RCC_HSE_ON) {
    RCC->CR = RCC->CR | RCC_CR_HSEON;
  } else if (RCC_HSE == RCC_HSE_Bypass) {
    RCC->CR = RCC->CR | RCC_CR_HSEBYP | RCC_CR_HSEON;
  }
}

// Polls HSERDY up to HSE_STARTUP_TIMEOUT times: SUCCESS once it is seen set.
extern "C" ErrorStatus RCC_WaitForHSEStartUp(void) {
  FlagStatus ready = RESET;
  for (uint32_t polls = 0; polls < HSE_STARTUP_TIMEOUT && ready == RESET; ++polls) {
    ready = RCC_GetFlagStatus(RCC_FLAG_HSERDY);
  }
  return ready == SET ? SUCCESS : ERROR;
}

// AHB divider (HPRE coding).
extern "C" void RCC_HCLKConfig(uint32_t RCC_SYSCLK) {
  RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_HPRE) | (RCC_SYSCLK & RCC_CFGR_HPRE);
}

// APB1 divider (PPRE1 coding).
extern "C" void RCC_PCLK1Config(uint32_t RCC_HCLK) {
  RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE1) | (RCC_HCLK & RCC_CFGR_PPRE1);
}

// APB2 divider: the PPRE1 coding placed three bits higher.
extern "C" void RCC_PCLK2Config(uint32_t RCC_HCLK) {
  RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE2) | ((RCC_HCLK << 3) & RCC_CFGR_PPRE2);
}

// PLL input and factor; takes effect only while the PLL is off.
extern "C" void RCC_PLLConfig(uint32_t RCC_PLLSource, uint32_t RCC_PLLMul) {
  const uint32_t fields = RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL;
  RCC->CFGR = (RCC->CFGR & ~fields) | ((RCC_PLLSource | RCC_PLLMul) & fields);
}

extern "C" void RCC_PLLCmd(FunctionalState NewState) {
  if (NewState != DISABLE) {
    RCC->CR = RCC->CR | RCC_CR_PLLON;
  } else {
    RCC->CR = RCC->CR & ~RCC_CR_PLLON;
  }
}

// Requests the system clock switch; it is complete when SWS follows.
extern "C" void RCC_SYSCLKConfig(uint32_t RCC_SYSCLKSource) {
  RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW) | (RCC_SYSCLKSource & RCC_CFGR_SW);
}

// A ready flag: bits 7:5 of the code name the register (1 CR, 2 BDCR, 3 CSR),
// bits 4:0 the bit.
extern "C" FlagStatus RCC_GetFlagStatus(uint8_t RCC_FLAG) {
  const uint32_t reg = RCC_FLAG >> 5;
  uint32_t value;
  if (reg == 1) {
    value = RCC->CR;
  } else if (reg == 2) {
    value = RCC->BDCR;
  } else {
    value = RCC->CSR;
  }
  return (value >> (RCC_FLAG & 0x1F)) & 1U ? SET : RESET;
}

// Switches the masked APB1 peripheral clocks on or off; the others stay.
extern "C" void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState) {
  if (NewState != DISABLE) {
    RCC->APB1ENR = RCC->APB1ENR | RCC_APB1Periph;
  } else {
    RCC->APB1ENR = RCC->APB1ENR & ~RCC_APB1Periph;
  }
}

// Switches the masked APB2 peripheral clocks on or off; the others stay.
extern "C" void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState) {
  if (NewState != DISABLE) {
    RCC->APB2ENR = RCC->APB2ENR | RCC_APB2Periph;
  } else {
    RCC->APB2ENR = RCC->APB2ENR & ~RCC_APB2Periph;
  }
}

// The clock tree's frequencies as the RCC registers set it at this moment.
extern "C" void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks) {
  const uint32_t cfgr = RCC->CFGR;
  uint32_t sysclk;
  switch (cfgr & RCC_CFGR_SWS) {
    case RCC_CFGR_SWS_HSE:
      sysclk = HSE_VALUE;
      break;
    case RCC_CFGR_SWS_PLL: {
      uint32_t mul = ((cfgr & RCC_CFGR_PLLMULL) >> 18) + 2;
      if (mul > 16) mul = 16;  // codes 1110 and 1111 both multiply by 16
      uint32_t input;
      if ((cfgr & RCC_CFGR_PLLSRC) == 0) {
        input = HSI_VALUE / 2;
      } else if (cfgr & RCC_CFGR_PLLXTPRE) {
        input = HSE_VALUE / 2;
      } else {
        input = HSE_VALUE;
      }
      sysclk = input * mul;
      break;
    }
    default:
      sysclk = HSI_VALUE;
      break;
  }
  const uint32_t hclk = sysclk >> APBAHBPrescTable[(cfgr & RCC_CFGR_HPRE) >> 4];
  const uint32_t pclk2 = hclk >> ApbShift((cfgr & RCC_CFGR_PPRE2) >> 11);
  RCC_Clocks->SYSCLK_Frequency = sysclk;
  RCC_Clocks->HCLK_Frequency = hclk;
  RCC_Clocks->PCLK1_Frequency = hclk >> ApbShift((cfgr & RCC_CFGR_PPRE1) >> 8);
  RCC_Clocks->PCLK2_Frequency = pclk2;
  RCC_Clocks->ADCCLK_Frequency = pclk2 / ADCPrescTable[(cfgr & RCC_CFGR_ADCPRE) >> 14];
}
