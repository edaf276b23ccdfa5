// Shared pieces of the simulated chip's tests: a fixture that runs a scripted
// firmware (a test's function in place of main) and register helpers the
// scripts use through the device header, as the firmware does.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "simchip/chip.h"
#include "stm32f10x.h"
#include "test_firmware.h"

namespace trekbox::test {

using simchip::Picos;
constexpr Picos us(double v) { return simchip::seconds(v * 1e-6); }
constexpr Picos ms(double v) { return simchip::seconds(v * 1e-3); }

class ChipTest : public ::testing::Test {
 protected:
  simchip::Chip& chip = simchip::Chip::instance();

  void TearDown() override;
  // Powers on with `script` as the firmware's main; nothing runs yet.
  void Start(std::function<void()> script, simchip::PowerOnOptions options = {});
  // Powers on and runs `script` to its end, at most until `limit`; expects it
  // to have returned.
  void RunScript(std::function<void()> script, simchip::PowerOnOptions options = {},
                 Picos limit = simchip::seconds(1));
  // The handlers of the test firmware report here while `fn` is set.
  void OnException(std::function<void(int)> fn);
  int Observe(simchip::Port port, uint16_t mask, std::vector<simchip::PinEdge>& into);

 private:
  std::function<void(int)> hook_;
  std::vector<int> observers_;
};

// ---- firmware-side helpers (call from a script) ----
void EnableAllClocks();
// 72 MHz from the crystal as the firmware's SystemInit builds it: 2 wait
// states, HCLK 72, PCLK2 72, PCLK1 36.
void ClockTo72MHz();
// Mode nibble (CNF << 2 | MODE) of one pin.
void SetPinMode(GPIO_TypeDef* port, int pin, uint32_t nibble);
constexpr uint32_t kInFloating = 0x4, kInPull = 0x8, kOutPP = 0x3, kAfPP = 0xB;
// The port's pins in their serial modes, BRR, and CR1 = UE | TE | RE | extra.
void SetupUsart(USART_TypeDef* usart, uint16_t brr, uint16_t cr1_extra = 0);
// Sends the bytes polling TXE, then waits for TC.
void SendPolling(USART_TypeDef* usart, const std::string& bytes);

std::vector<uint8_t> Bytes(const std::string& s);

}  // namespace trekbox::test
