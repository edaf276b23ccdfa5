// The emulated chip behind the instruction counts answers the image's own
// peripheral library as the STM32F103 would: the clock tree it builds, the
// pins it drives, the receive flag it reads. A harness that served the
// registers wrongly would count a path the firmware never takes on the chip.
#include <gtest/gtest.h>

#include "image_fixture.h"

namespace trekbox::bench {
namespace {

using EmulatedChip = ImageTest;

constexpr uint32_t kGpioB = 0x40010C00, kUsart2 = 0x40004400;
constexpr uint32_t kScratch = kStackTop - 2048;  // below any stack depth measured here
constexpr uint32_t kUsartItRxne = 0x0525;

// A machine stopped at main's entry: start-up code and SystemInit done.
std::unique_ptr<Machine> at_main(const ElfImage& image, bool crystal) {
  auto m = std::make_unique<Machine>(image, MachineOptions{crystal});
  m->stop_at(m->address_of("main"));
  RunResult r = m->reset(20'000'000);
  m->stop_at(0);
  EXPECT_EQ(r.stop, Stop::Condition) << r.describe();
  return m;
}

RunResult call(Machine& m, const char* fn, std::vector<uint32_t> args = {}) {
  RunResult r = m.call(fn, std::move(args), 1'000'000);
  EXPECT_EQ(r.stop, Stop::Returned) << fn << ": " << r.describe();
  return r;
}

TEST_F(EmulatedChip, ClockTreeFollowsTheCrystal) {
  struct Case {
    bool crystal;
    uint32_t sysclk, pclk1, pclk2;
  } cases[] = {{true, 72'000'000, 36'000'000, 72'000'000}, {false, 8'000'000, 8'000'000, 8'000'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crystal ? "crystal" : "no crystal");
    auto m = at_main(image(), c.crystal);
    call(*m, "Configuration_RCC");
    call(*m, "RCC_GetClocksFreq", {kScratch});
    uint32_t f[4];
    m->read_memory(kScratch, f, sizeof f);
    EXPECT_EQ(f[0], c.sysclk);
    EXPECT_EQ(f[2], c.pclk1);
    EXPECT_EQ(f[3], c.pclk2);
  }
}

TEST_F(EmulatedChip, LampPinsMoveAtTheStoreThatSetsThem) {
  auto m = at_main(image(), true);
  call(*m, "Configuration_RCC");
  call(*m, "Configuration_GPIO");
  EXPECT_FALSE(m->pin('B', 8)) << "lamps are outputs driven low after the pin set-up";
  m->clear_trace();
  call(*m, "GPIO_SetBits", {kGpioB, 0x0100});
  EXPECT_TRUE(m->pin('B', 8));
  EXPECT_FALSE(m->pin('B', 9));
  call(*m, "GPIO_ResetBits", {kGpioB, 0x0100});
  EXPECT_FALSE(m->pin('B', 8));
  ASSERT_EQ(m->edges().size(), 2u);
  ASSERT_EQ(m->writes().size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(m->edges()[i].pin, 8);
    EXPECT_EQ(m->edges()[i].level, i == 0);
    EXPECT_EQ(m->edges()[i].instr, m->writes()[i].instr) << "the edge is stamped with its store";
  }
}

TEST_F(EmulatedChip, ReceiveFlagAndDataAsTheLibraryReadsThem) {
  auto m = at_main(image(), true);
  Usart& port = m->usart(2);
  port.cr1 = 0x202C;  // UE, TE, RE, RXNEIE
  EXPECT_EQ(call(*m, "USART_GetITStatus", {kUsart2, kUsartItRxne}).r0, 0u) << "nothing received";
  port.receive('Q');
  EXPECT_EQ(call(*m, "USART_GetITStatus", {kUsart2, kUsartItRxne}).r0, 1u);
  EXPECT_EQ(call(*m, "USART_ReceiveData", {kUsart2}).r0 & 0xFF, uint32_t{'Q'});
  EXPECT_EQ(call(*m, "USART_GetITStatus", {kUsart2, kUsartItRxne}).r0, 0u) << "reading DR ends RXNE";
  port.cr1 = 0x200C;  // receive interrupt disabled: pending but not enabled
  port.receive('R');
  EXPECT_EQ(call(*m, "USART_GetITStatus", {kUsart2, kUsartItRxne}).r0, 0u);
}

TEST_F(EmulatedChip, CountsAreTheSameOnEveryRun) {
  HandlerRuns a = measure_usart2(image());
  HandlerRuns b = measure_usart2(image());
  TREKBOX_REQUIRE_MEASURED(a.missing);
  ASSERT_EQ(a.runs.size(), b.runs.size());
  for (size_t i = 0; i < a.runs.size(); ++i) {
    EXPECT_EQ(a.runs[i].counts.instructions, b.runs[i].counts.instructions) << a.runs[i].label;
    EXPECT_EQ(a.runs[i].counts.branches, b.runs[i].counts.branches) << a.runs[i].label;
    EXPECT_EQ(a.runs[i].stack, b.runs[i].stack) << a.runs[i].label;
  }
}

}  // namespace
}  // namespace trekbox::bench
