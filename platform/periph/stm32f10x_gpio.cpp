// GPIO operations: pin modes, and levels through the set and reset registers.
#include "stm32f10x_gpio.h"

namespace {

constexpr uint8_t kModeOutputFlag = 0x10;  // the mode code is an output mode
constexpr uint8_t kModeCnfBits = 0x0C;     // the CNF field of the mode code
constexpr uint8_t kModePullDown = 0x28;
constexpr uint8_t kModePullUp = 0x48;

// New value of a configuration register (CRL: pins 0..7, CRH: 8..15) with the
// masked pins of its half set to `nibble`.
uint32_t WithPins(uint32_t reg, uint32_t pins8, uint32_t nibble) {
  for (uint32_t pin = 0; pin < 8; ++pin) {
    if (pins8 & (1U << pin)) {
      reg = (reg & ~(0xFU << (pin * 4))) | (nibble << (pin * 4));
    }
  }
  return reg;
}

}  // namespace

// Mode and speed of the masked pins; the other pins keep theirs. Output levels
// are left alone, except that a pulled input takes its pull direction in ODR.
extern "C" void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct) {
  const uint32_t pins = GPIO_InitStruct->GPIO_Pin;
  const uint8_t mode = GPIO_InitStruct->GPIO_Mode;
  uint32_t nibble = mode & kModeCnfBits;
  if (mode & kModeOutputFlag) nibble |= GPIO_InitStruct->GPIO_Speed & 0x3U;

  // The pull direction first, so the pin never pulls the wrong way.
  if (mode == kModePullUp) {
    GPIOx->BSRR = pins;
  } else if (mode == kModePullDown) {
    GPIOx->BRR = pins;
  }
  if (pins & 0x00FFU) GPIOx->CRL = WithPins(GPIOx->CRL, pins & 0xFFU, nibble);
  if (pins & 0xFF00U) GPIOx->CRH = WithPins(GPIOx->CRH, pins >> 8, nibble);
}

// The masked pins high, in one write of BSRR.
extern "C" void GPIO_SetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) { GPIOx->BSRR = GPIO_Pin; }

// The masked pins low, in one write of BRR.
extern "C" void GPIO_ResetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) { GPIOx->BRR = GPIO_Pin; }

// 1 if any masked pin is driven high.
extern "C" uint8_t GPIO_ReadOutputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  return (GPIOx->ODR & GPIO_Pin) != 0 ? 1 : 0;
}
