// GPIO ports: modes, the output registers, input levels and pin observers.
#include "chip_fixture.h"

namespace trekbox::test {
namespace {

using simchip::Port;
using Gpio = ChipTest;

TEST_F(Gpio, OutputRegistersMovePinsAndSetWinsInBsrr) {
  struct Step {
    uint32_t odr, idr;
  };
  std::vector<Step> steps;
  RunScript([&] {
    EnableAllClocks();
    for (int pin = 8; pin < 16; ++pin) SetPinMode(GPIOB, pin, kOutPP);
    // The mask leaves only PB8 to PB15, the pins made outputs above, so each IDR sample can be
    // compared with the whole ODR, whose low byte the script never sets.
    auto record = [&] { steps.push_back({GPIOB->ODR, GPIOB->IDR & 0xFF00u}); };
    GPIOB->BSRR = 0x0000FF00;  // all high
    record();
    // The upper half resets bits 8 and 9 and the lower half sets bit 8, so 0xFF00 becomes 0xFD00.
    GPIOB->BSRR = 0x03000100;  // PB8 set and reset at once: set wins; PB9 low
    record();
    GPIOB->BRR = 0x0400;  // PB10 low
    record();
    GPIOB->ODR = 0x8000;
    record();
    GPIOB->BSRR = 0xFF000000;
    record();
  });
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0].odr, 0xFF00u);
  EXPECT_EQ(steps[1].odr, 0xFD00u);
  EXPECT_EQ(steps[2].odr, 0xF900u);
  EXPECT_EQ(steps[3].odr, 0x8000u);
  EXPECT_EQ(steps[4].odr, 0x0000u);
  for (const Step& s : steps) EXPECT_EQ(s.idr, s.odr);
  EXPECT_FALSE(chip.pin_level(Port::B, 15));
}

TEST_F(Gpio, InputsReadWhatDrivesThemAndOutputsIgnoreIt) {
  uint32_t idr_floating = 0, idr_driven = 0, idr_pull_up = 0, idr_output = 0;
  // Started rather than run to its end, because the test has to drive PB0 while the script waits
  // in its loop.
  Start([&] {
    EnableAllClocks();
    idr_floating = GPIOB->IDR;
    while (!test::zeroed) (void)static_cast<uint32_t>(GPIOB->IDR);  // until the device drives
    idr_driven = GPIOB->IDR;
    SetPinMode(GPIOB, 1, kInPull);
    // In pull mode the pin's ODR bit picks the direction, 1 for up and 0 for down.
    GPIOB->BSRR = 1u << 1;  // pull up
    idr_pull_up = GPIOB->IDR;
    SetPinMode(GPIOB, 0, kOutPP);  // PB0 driven low by ODR whatever the device does
    idr_output = GPIOB->IDR;
  });
  chip.run_until(us(50));
  chip.set_input_level(Port::B, 0, true);
  test::zeroed = 1;
  chip.run_until(ms(1));
  // Shows that the script got past its wait loop; otherwise the zeros the variables start with
  // could pass for readings.
  ASSERT_EQ(chip.halt_site(), "main returned");
  EXPECT_EQ(idr_floating & 0xFFFF, 0u);
  EXPECT_EQ(idr_driven & 0x3, 0x1u);
  EXPECT_EQ(idr_pull_up & 0x3, 0x3u);
  // PB0 now follows its zero ODR bit although the device still drives it high, while PB1 keeps its
  // pull-up, so 0x3 turns into 0x2.
  EXPECT_EQ(idr_output & 0x3, 0x2u);
}

TEST_F(Gpio, SerialPinsIdleHighInTheirModes) {
  RunScript([] {
    EnableAllClocks();
    SetPinMode(GPIOA, 9, kAfPP);
  });
  EXPECT_TRUE(chip.pin_level(Port::A, 9));   // USART1 TX idle
  EXPECT_TRUE(chip.pin_level(Port::A, 10));  // driven by the host's idle line
  EXPECT_TRUE(chip.pin_level(Port::A, 3));
  // Nothing drives PA4, so unlike the serial pins it reads low.
  EXPECT_FALSE(chip.pin_level(Port::A, 4));
}

TEST_F(Gpio, ObserversSeeEveryLevelChangeOfTheirPinsWithItsTime) {
  std::vector<simchip::PinEdge> lamps, others;
  Observe(Port::B, 0x0700, lamps);
  Observe(Port::B, 0x0800, others);
  std::vector<Picos> write_times;
  RunScript([&] {
    EnableAllClocks();
    for (int pin = 8; pin < 12; ++pin) SetPinMode(GPIOB, pin, kOutPP);
    GPIOB->BSRR = 1u << 8;
    // Taken straight after the write, with no register access between, so it must equal the edge's
    // time exactly.
    write_times.push_back(chip.now());
    GPIOB->BSRR = 1u << 8;  // no change: no edge
    GPIOB->BSRR = (1u << 9) | (1u << 10);
    write_times.push_back(chip.now());
    GPIOB->BSRR = 1u << (8 + 16);
    write_times.push_back(chip.now());
  });
  // One edge from the first write, none from the repeat, two from the double set and one from the
  // reset.
  ASSERT_EQ(lamps.size(), 4u);
  EXPECT_EQ(lamps[0].pin, 8);
  EXPECT_TRUE(lamps[0].level);
  EXPECT_EQ(lamps[0].time, write_times[0]);
  EXPECT_EQ(lamps[1].pin, 9);
  EXPECT_EQ(lamps[2].pin, 10);
  EXPECT_EQ(lamps[2].time, write_times[1]);
  EXPECT_EQ(lamps[3].pin, 8);
  EXPECT_FALSE(lamps[3].level);
  EXPECT_EQ(lamps[3].time, write_times[2]);
  EXPECT_TRUE(others.empty());  // PB11 never changed
}

TEST_F(Gpio, ARemovedObserverHearsNothing) {
  std::vector<simchip::PinEdge> seen;
  const int id = Observe(Port::B, 0xFFFF, seen);
  chip.remove_pin_observer(id);
  RunScript([] {
    EnableAllClocks();
    SetPinMode(GPIOB, 8, kOutPP);
    GPIOB->BSRR = 1u << 8;
  });
  EXPECT_TRUE(seen.empty());
  // The pin did go high, so the empty list is due to the removal and not to a missing edge.
  EXPECT_TRUE(chip.pin_level(Port::B, 8));
}

}  // namespace
}  // namespace trekbox::test
