/*
 * Runs a test's function as the firmware's main on the one simulated chip, and gives such scripts
 * helpers for the clock, pin and USART registers. Start powers on and then sets the exception
 * hook, RunScript also advances time until the script must have returned, and TearDown detaches
 * what the test left on the chip. Scripts enable the peripheral clocks first, since writes to
 * unclocked blocks are lost.
 */
#include "chip_fixture.h"

namespace trekbox::test {

void ChipTest::TearDown() {
  // The chip instance lasts beyond the test, so an observer left on it would write to a vector
  // that no longer exists.
  for (int id : observers_) chip.remove_pin_observer(id);
  chip.uart(1).device_listen(0, nullptr);
  chip.uart(2).device_listen(0, nullptr);
  // Leave no firmware running with references into this test.
  chip.power_on({.entry = [] {}});
}

void ChipTest::Start(std::function<void()> script, simchip::PowerOnOptions options) {
  options.entry = std::move(script);
  chip.power_on(options);
  if (hook_) test::hook = &hook_;  // power-on cleared it with the other globals
}

void ChipTest::RunScript(std::function<void()> script, simchip::PowerOnOptions options,
                         Picos limit) {
  Start(std::move(script), std::move(options));
  chip.run_until(limit);
  // A failed ASSERT leaves only this function; the calling test carries on.
  ASSERT_TRUE(chip.halted());
  ASSERT_EQ(chip.halt_site(), "main returned");
}

void ChipTest::OnException(std::function<void(int)> fn) {
  hook_ = std::move(fn);
  test::hook = &hook_;
}

int ChipTest::Observe(simchip::Port port, uint16_t mask, std::vector<simchip::PinEdge>& into) {
  const int id = chip.add_pin_observer(port, mask, [&into](const simchip::PinEdge& e) { into.push_back(e); });
  observers_.push_back(id);
  return id;
}

void EnableAllClocks() {
  RCC->APB2ENR |= RCC_APB2ENR_AFIOEN | RCC_APB2ENR_IOPAEN | RCC_APB2ENR_IOPBEN | RCC_APB2ENR_USART1EN;
  RCC->APB1ENR |= RCC_APB1ENR_USART2EN;
}

void ClockTo72MHz() {
  RCC->CR |= RCC_CR_HSEON;
  while (!(RCC->CR & RCC_CR_HSERDY)) {
  }
  // Two wait states must be set before the switch below, as the chip reports a fault for 72 MHz
  // with fewer.
  FLASH->ACR = FLASH_ACR_PRFTBE | 2;
  RCC->CFGR = (RCC->CFGR & ~(RCC_CFGR_HPRE | RCC_CFGR_PPRE1 | RCC_CFGR_PPRE2)) | 0x400;
  RCC->CFGR = (RCC->CFGR & ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL)) |
              RCC_CFGR_PLLSRC | (7u << 18);
  RCC->CR |= RCC_CR_PLLON;
  while (!(RCC->CR & RCC_CR_PLLRDY)) {
  }
  RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW) | RCC_CFGR_SW_PLL;
  while ((RCC->CFGR & RCC_CFGR_SWS) != RCC_CFGR_SWS_PLL) {
  }
}

void SetPinMode(GPIO_TypeDef* port, int pin, uint32_t nibble) {
  // Pin 10 gives (10 & 7) * 4 = 8, so its nibble is bits 8 to 11 of CRH.
  const int shift = (pin & 7) * 4;
  if (pin < 8) {
    port->CRL = (port->CRL & ~(0xFu << shift)) | (nibble << shift);
  } else {
    port->CRH = (port->CRH & ~(0xFu << shift)) | (nibble << shift);
  }
}

void SetupUsart(USART_TypeDef* usart, uint16_t brr, uint16_t cr1_extra) {
  const bool one = usart == USART1;
  SetPinMode(GPIOA, one ? 9 : 2, kAfPP);
  SetPinMode(GPIOA, one ? 10 : 3, kInFloating);
  usart->BRR = brr;
  usart->CR1 = USART_CR1_UE | USART_CR1_TE | USART_CR1_RE | cr1_extra;
}

void SendPolling(USART_TypeDef* usart, const std::string& bytes) {
  for (char c : bytes) {
    while (!(usart->SR & USART_SR_TXE)) {
    }
    usart->DR = static_cast<uint8_t>(c);
  }
  while (!(usart->SR & USART_SR_TC)) {
  }
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace trekbox::test
