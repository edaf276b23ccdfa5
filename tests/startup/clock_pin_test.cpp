// The clock tree and the pin map after the firmware's start-up, with and
// without the crystal.
#include <gtest/gtest.h>

#include "startup_fixture.h"

namespace trekbox::test {
namespace {

struct ClockCase {
  const char* name;
  bool crystal;
  Picos hse_startup;
  uint32_t sysclk, hclk, pclk1, pclk2;
  uint32_t latency;  // flash wait states
};

constexpr uint32_t k72 = 72'000'000, k36 = 36'000'000, k8 = 8'000'000;
const ClockCase kClockCases[] = {
    {"crystal", true, simchip::PowerOnOptions{}.hse_startup, k72, k72, k36, k72, 2},
    {"no_crystal", false, simchip::PowerOnOptions{}.hse_startup, k8, k8, k8, k8, 0},
    // A crystal slower to start than the 0x500 polls wait is given up.
    {"crystal_too_slow", true, 5 * kMs, k8, k8, k8, k8, 0},
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class ClockTree : public testing::TestWithParam<ClockCase> {};

TEST_P(ClockTree, StartUpLeavesTheTreeAndThePeripheralClocks) {
  const ClockCase& c = GetParam();
  SerialDevice host(Chip(), 1, kHostBaud);
  PowerOnFirmware(c.crystal, c.hse_startup);
  auto& chip = Chip();
  ASSERT_FALSE(chip.halted()) << chip.halt_site();
  EXPECT_TRUE(chip.chip_faults().empty()) << chip.chip_faults().front();

  EXPECT_EQ(chip.sysclk_hz(), c.sysclk);
  EXPECT_EQ(chip.hclk_hz(), c.hclk);
  EXPECT_EQ(chip.pclk1_hz(), c.pclk1);
  EXPECT_EQ(chip.pclk2_hz(), c.pclk2);
  EXPECT_EQ(FLASH->ACR & FLASH_ACR_LATENCY, c.latency);
  EXPECT_NE(FLASH->ACR & FLASH_ACR_PRFTBE, 0u) << "prefetch buffer off";
  const uint32_t sws = RCC->CFGR & RCC_CFGR_SWS;
  EXPECT_EQ(sws, c.crystal && c.sysclk == k72 ? RCC_CFGR_SWS_PLL : RCC_CFGR_SWS_HSI);

  // Exactly the five peripheral clocks, whatever the crystal did.
  EXPECT_EQ(RCC->APB2ENR, 0x400Du);
  EXPECT_EQ(RCC->APB1ENR, 0x20000u);
  // The library computes what the chip runs at.
  RCC_ClocksTypeDef clocks;
  RCC_GetClocksFreq(&clocks);
  EXPECT_EQ(clocks.SYSCLK_Frequency, chip.sysclk_hz());
  EXPECT_EQ(clocks.HCLK_Frequency, chip.hclk_hz());
  EXPECT_EQ(clocks.PCLK1_Frequency, chip.pclk1_hz());
  EXPECT_EQ(clocks.PCLK2_Frequency, chip.pclk2_hz());

  // Nothing tells of the fallback: no lamp, no byte to the host.
  EXPECT_FALSE(chip.pin_level(simchip::Port::B, 8));
  EXPECT_FALSE(chip.pin_level(simchip::Port::B, 9));
  EXPECT_FALSE(chip.pin_level(simchip::Port::B, 10));
  EXPECT_EQ(host.received().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Startup, ClockTree, testing::ValuesIn(kClockCases),
                         [](const auto& info) { return std::string(info.param.name); });

// SystemInit alone, before anything of the firmware runs.
TEST(SystemInit, BuildsTheTreeAndPointsTheVectorTableAtFlash) {
  PowerOnEntry([] { Idle(); }, true, true, 5 * kMs);
  EXPECT_EQ(Chip().sysclk_hz(), 72'000'000u);
  EXPECT_EQ(Chip().pclk1_hz(), 36'000'000u);
  EXPECT_EQ(FLASH->ACR & FLASH_ACR_LATENCY, 2u);
  EXPECT_EQ(SCB->VTOR, FLASH_BASE);
  EXPECT_EQ((RCC->CIR >> 8) & 0x1FU, 0u) << "clock interrupts enabled";
  EXPECT_TRUE(Chip().chip_faults().empty());

  PowerOnEntry([] { Idle(); }, false, true, 5 * kMs);
  EXPECT_EQ(Chip().sysclk_hz(), 8'000'000u);
  EXPECT_EQ(RCC->CFGR & RCC_CFGR_SWS, RCC_CFGR_SWS_HSI);
  EXPECT_EQ(SCB->VTOR, FLASH_BASE);
}

// Mode field per pin: AF push-pull 50 MHz, floating input, push-pull 50 MHz.
constexpr uint32_t kAfPp50 = 0xB, kFloating = 0x4, kOutPp50 = 0x3;

TEST(PinMap, PinsAreConfiguredAsTheBoardIsWired) {
  PowerOnFirmware(true);
  struct Pin {
    GPIO_TypeDef* port;
    int pin;
    uint32_t config;
  };
  const Pin pins[] = {
      {GPIOA, 2, kAfPp50},    {GPIOA, 3, kFloating},  {GPIOA, 9, kAfPp50},
      {GPIOA, 10, kFloating}, {GPIOA, 4, kOutPp50},   {GPIOA, 5, kOutPp50},
      {GPIOA, 6, kOutPp50},   {GPIOA, 7, kOutPp50},   {GPIOA, 8, kOutPp50},
      {GPIOA, 0, kFloating},  {GPIOA, 1, kFloating},  {GPIOA, 11, kFloating},
      {GPIOA, 12, kFloating}, {GPIOA, 15, kFloating},
  };
  for (const Pin& p : pins)
    EXPECT_EQ(PinConfig(p.port, p.pin), p.config) << (p.port == GPIOA ? "PA" : "PB") << p.pin;
  EXPECT_EQ(GPIOB->CRH, 0x33333333u) << "PB8..PB15 push-pull outputs";
  EXPECT_EQ(GPIOB->CRL, 0x44444444u) << "PB0..PB7 untouched";
  // Both transmit lines idle high.
  EXPECT_TRUE(Chip().pin_level(simchip::Port::A, 2));
  EXPECT_TRUE(Chip().pin_level(simchip::Port::A, 9));
}

TEST(PinMap, ConfigurationGpioDrivesPB8ToPB15LowTogether) {
  PowerOnEntry([] {
    Configuration_RCC();
    GPIOB->BSRR = 0xFF00;  // all eight high beforehand
    Configuration_GPIO();
    Idle();
  });
  EXPECT_EQ(GPIOB->ODR & 0xFF00u, 0u);
  for (int pin = 8; pin <= 15; ++pin) EXPECT_FALSE(Chip().pin_level(simchip::Port::B, pin)) << pin;
  EXPECT_EQ(GPIOA->ODR & 0x060Cu, 0u) << "USART pin levels are not the GPIO's";
}

// PB11..PB15 stay low for good, while the firmware works.
TEST(PinMap, UnusedOutputsNeverMove) {
  std::vector<simchip::PinEdge> edges;
  Chip().power_on({});
  const int id =
      Chip().add_pin_observer(simchip::Port::B, 0xF800, [&](const simchip::PinEdge& e) { edges.push_back(e); });
  Chip().run_until(30 * kMs);
  Chip().uart(2).device_send(
      [] {
        const std::string s = sentence("GPRMC,123519.000,A,4807.0380,N,01131.0000,E,022.4,084.4,230394,,,A");
        return std::vector<uint8_t>(s.begin(), s.end());
      }(),
      kGpsBaud, Chip().now());
  const std::string g = "g";
  Chip().uart(1).device_send({g.begin(), g.end()}, kHostBaud, Chip().now());
  Chip().run_for(150 * kMs);
  Chip().remove_pin_observer(id);
  EXPECT_TRUE(edges.empty()) << "PB" << edges.front().pin << " moved";
  EXPECT_EQ(GPIOB->ODR & 0xF800u, 0u);
}

}  // namespace
}  // namespace trekbox::test
