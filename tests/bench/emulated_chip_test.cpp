// The counting bench on the shared emulated chip: the image's own peripheral
// library against the chip's models, and the counting observer against what
// the image did. A bench that counted wrongly, or stamped a pin change at the
// wrong store, would report a path or a timing the firmware does not have.
#include <gtest/gtest.h>

#include "image_fixture.h"

namespace trekbox::bench {
namespace {

using simchip::Port;
using simchip::seconds;

using EmulatedChip = ImageTest;

constexpr uint32_t kGpioB = 0x40010C00, kUsart2 = 0x40004400;
constexpr uint32_t kScratch = kStackTop - 2048;  // below any stack depth measured here
constexpr uint32_t kUsartItRxne = 0x0525;

// A chip stopped at the entry of `function`, on its way from reset.
std::unique_ptr<BenchChip> stopped_at(const ElfImage& image, const char* function, bool crystal = true) {
  auto m = std::make_unique<BenchChip>(image, BenchOptions{.crystal = crystal});
  m->set_breakpoints({m->address_of(function)});
  EXPECT_EQ(m->run(seconds(0.1)), Stop::Breakpoint) << m->where();
  m->set_breakpoints({});
  return m;
}

CallResult call(BenchChip& m, const char* fn, std::vector<uint32_t> args = {}) {
  CallResult r = m.call(fn, args, seconds(0.1));
  EXPECT_TRUE(r.returned) << r.detail;
  return r;
}

// Device time passes with the core parked in an endless loop of the image.
void idle(BenchChip& m, simchip::Picos duration) {
  const uint32_t pc = m.core().reg(simchip::CoreReg::Pc);
  m.core().set_reg(simchip::CoreReg::Pc, m.address_of("HardFault_Handler"));
  m.run(duration);
  m.core().set_reg(simchip::CoreReg::Pc, pc);
}

TEST_F(EmulatedChip, ClockTreeFollowsTheCrystal) {
  struct Case {
    bool crystal;
    uint32_t sysclk, pclk1, pclk2;
  } cases[] = {{true, 72'000'000, 36'000'000, 72'000'000}, {false, 8'000'000, 8'000'000, 8'000'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crystal ? "crystal" : "no crystal");
    auto m = stopped_at(image(), "main", c.crystal);
    call(*m, "Configuration_RCC");
    EXPECT_EQ(call(*m, "RCC_GetClocksFreq", {kScratch}).counts.divides, 1u) << "its one UDIV, the ADC clock's";
    uint32_t f[4];
    m->read_memory(kScratch, f, sizeof f);
    EXPECT_EQ(f[0], c.sysclk);
    EXPECT_EQ(f[2], c.pclk1);
    EXPECT_EQ(f[3], c.pclk2);
    EXPECT_EQ(m->chip().sysclk_hz(), c.sysclk) << "the clock model agrees with the library";
  }
}

TEST_F(EmulatedChip, LampPinsMoveAtTheStoreThatSetsThem) {
  auto m = stopped_at(image(), "main");
  call(*m, "Configuration_RCC");
  call(*m, "Configuration_GPIO");
  EXPECT_FALSE(m->pin(Port::B, 8)) << "lamps are outputs driven low after the pin set-up";
  m->clear_trace();
  const uint64_t before = m->instructions();
  call(*m, "GPIO_SetBits", {kGpioB, 0x0100});
  EXPECT_TRUE(m->pin(Port::B, 8));
  EXPECT_FALSE(m->pin(Port::B, 9));
  call(*m, "GPIO_ResetBits", {kGpioB, 0x0100});
  EXPECT_FALSE(m->pin(Port::B, 8));
  ASSERT_EQ(m->edges().size(), 2u);
  ASSERT_EQ(m->writes().size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(m->edges()[i].pin, 8);
    EXPECT_EQ(m->edges()[i].level, i == 0);
    EXPECT_EQ(m->edges()[i].instr, m->writes()[i].instr) << "the edge is stamped with its store";
    EXPECT_GT(m->writes()[i].instr, before);
    EXPECT_LE(m->writes()[i].instr, m->instructions());
  }
}

TEST_F(EmulatedChip, ReceiveFlagAndDataAsTheLibraryReadsThem) {
  // The ports are set up, their interrupts not yet enabled in the NVIC.
  auto m = stopped_at(image(), "Configuration_Interrupts");
  call(*m, "USART_ITConfig", {kUsart2, kUsartItRxne, 1});
  EXPECT_EQ(call(*m, "USART_GetITStatus", {kUsart2, kUsartItRxne}).r0, 0u) << "nothing received";
  m->send_gps("Q");
  idle(*m, seconds(0.002));
  EXPECT_EQ(call(*m, "USART_GetITStatus", {kUsart2, kUsartItRxne}).r0, 1u);
  EXPECT_EQ(call(*m, "USART_ReceiveData", {kUsart2}).r0 & 0xFF, uint32_t{'Q'});
  EXPECT_EQ(call(*m, "USART_GetITStatus", {kUsart2, kUsartItRxne}).r0, 0u) << "reading DR ends RXNE";
  call(*m, "USART_ITConfig", {kUsart2, kUsartItRxne, 0});  // pending but not enabled
  m->send_gps("R");
  idle(*m, seconds(0.002));
  EXPECT_EQ(call(*m, "USART_GetITStatus", {kUsart2, kUsartItRxne}).r0, 0u);
}

// A call's counts are its own: the instructions of its blocks, the accesses
// it makes, its stack. PCD8544_WriteData runs the same path for the same
// byte, so two calls count alike; its pin stores are the edges it makes.
TEST_F(EmulatedChip, CountsOfACallAreItsOwnAndRepeatable) {
  auto m = stopped_at(image(), "main");
  call(*m, "PCD8544_INIT");
  const CallResult a = call(*m, "PCD8544_WriteData", {0xA5});
  m->clear_trace();
  const CallResult b = call(*m, "PCD8544_WriteData", {0xA5});
  EXPECT_EQ(a.counts.instructions, b.counts.instructions);
  EXPECT_EQ(a.counts.branches, b.counts.branches);
  EXPECT_EQ(a.counts.apb2, b.counts.apb2);
  EXPECT_EQ(a.stack, b.stack);
  // Three pin stores a bit (SDIN, SCLK up, SCLK down), one before the bits
  // (SCLK low) and one each for SCE and D/C around them: every one a write
  // to GPIOA on APB2.
  EXPECT_EQ(m->writes().size(), 8u * 3u + 4u);
  EXPECT_GE(b.counts.apb2, m->writes().size());
  EXPECT_GT(a.stack, 0u);
  EXPECT_EQ(a.counts.divides, 0u);
}

// A store is stamped with its own instruction, wherever it stands in its
// block: the lamp writes that open the main loop's passes lie the same
// distance apart while nothing arrives, in instructions, in thread mode's
// counts and in device time.
TEST_F(EmulatedChip, QuietPassesOfTheMainLoopCountAlike) {
  BenchChip m(image());
  m.mark_writes([](const RegWrite& w) {
    return w.address == kGpioB + 0x10 && (w.value == 0x0100 || w.value == 0x01000000);
  });
  ASSERT_NE(m.run(seconds(0.1), [&] { return m.marks().size() >= 5; }), Stop::Time) << m.where();
  // The first pass opens with the loop's first block; the rest alike.
  const auto& k = m.marks();
  ASSERT_GE(k.size(), 5u);
  for (size_t i = 3; i < 5; ++i) {
    EXPECT_EQ(k[i].write.instr - k[i - 1].write.instr, k[2].write.instr - k[1].write.instr) << "pass " << i;
    EXPECT_EQ(k[i].thread.instructions - k[i - 1].thread.instructions,
              k[i].write.instr - k[i - 1].write.instr) << "thread mode alone ran";
    EXPECT_EQ(k[i].time - k[i - 1].time, k[2].time - k[1].time) << "pass " << i;
  }
  EXPECT_GT(k[2].write.instr - k[1].write.instr, 100'000u) << "a pass draws and flushes the page";
}

// A measurement made again, after others ran on the shared chip in between
// (the GPS handler's, the longest), counts the same: no state of an earlier
// run leaks into a later one.
TEST_F(EmulatedChip, CountsAreTheSameOnEveryRun) {
  const HandlerRuns& a = usart1();
  TREKBOX_REQUIRE_MEASURED(usart2().missing);
  const HandlerRuns b = measure_usart1(image());
  TREKBOX_REQUIRE_MEASURED(a.missing);
  ASSERT_FALSE(a.runs.empty());
  ASSERT_EQ(a.runs.size(), b.runs.size());
  for (size_t i = 0; i < a.runs.size(); ++i) {
    EXPECT_EQ(a.runs[i].counts.instructions, b.runs[i].counts.instructions) << a.runs[i].label;
    EXPECT_EQ(a.runs[i].counts.branches, b.runs[i].counts.branches) << a.runs[i].label;
    EXPECT_EQ(a.runs[i].stack, b.runs[i].stack) << a.runs[i].label;
  }
}

}  // namespace
}  // namespace trekbox::bench
