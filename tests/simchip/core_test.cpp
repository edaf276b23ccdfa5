// The core of the simulated chip: register windows, the virtual clock, the
// firmware's context, halt detection and power-on.
#include <chrono>
#include <stdexcept>

#include "chip_fixture.h"

namespace trekbox::test {
namespace {

using Core = ChipTest;

TEST_F(Core, EachBlockAnswersInItsOwnWindow) {
  struct Seen {
    uint32_t rcc_cr, flash_acr, cpuid, aircr, gpioa_crl, gpiob_odr, usart1_sr, usart2_brr, ip6;
  } seen{};
  RunScript([&] {
    EnableAllClocks();
    // Clocks have to be on before these writes, or they would be lost. The values differ, so an
    // access answered by the wrong block would show.
    GPIOB->ODR = 0x1234;
    USART2->BRR = 0x341;
    NVIC->IP[6] = 0x40;
    seen = {RCC->CR, FLASH->ACR, SCB->CPUID, SCB->AIRCR, GPIOA->CRL, GPIOB->ODR,
            USART1->SR, USART2->BRR, NVIC->IP[6]};
  });
  // The mask leaves out bits 8 to 15. In what remains, 0x80 is the trim value 16 shifted left by
  // 3, and 0x03 is HSION with HSIRDY.
  EXPECT_EQ(seen.rcc_cr & 0xFFFF00FFu, 0x00000083u);  // HSION, HSIRDY, trim 16
  EXPECT_EQ(seen.flash_acr, 0x30u);
  EXPECT_EQ(seen.cpuid, 0x411FC231u);
  EXPECT_EQ(seen.aircr, 0xFA050000u);
  // One nibble 0x4 (kInFloating) for each of the eight low pins: after reset they are all floating
  // inputs.
  EXPECT_EQ(seen.gpioa_crl, 0x44444444u);
  EXPECT_EQ(seen.gpiob_odr, 0x1234u);
  EXPECT_EQ(seen.usart1_sr, 0x00C0u);
  EXPECT_EQ(seen.usart2_brr, 0x341u);
  EXPECT_EQ(seen.ip6, 0x40u);
}

TEST_F(Core, RegisterAccessesCostTheirCyclesAtHclk) {
  Picos t0 = 0, t1 = 0, t2 = 0, t3 = 0;
  RunScript([&] {
    t0 = chip.now();
    for (int i = 0; i < 100; ++i) (void)static_cast<uint32_t>(RCC->CR);
    t1 = chip.now();
    ClockTo72MHz();
    t2 = chip.now();
    for (int i = 0; i < 90; ++i) (void)static_cast<uint32_t>(RCC->CR);
    t3 = chip.now();
  });
  // A cycle at 8 MHz is 125,000 ps, so an access of 8 cycles takes 1 us exactly. At 72 MHz a cycle
  // is about 13,888.9 ps, not a whole number, hence the tolerance of 2 ps further down.
  const Picos per_access_8mhz = simchip::CoreCosts::kRegisterAccess * 125'000;
  EXPECT_EQ(t1 - t0, 100 * per_access_8mhz);  // 100 us at 8 MHz
  // 90 accesses at 72 MHz: 720 cycles, 10 us.
  EXPECT_NEAR(static_cast<double>(t3 - t2), static_cast<double>(us(10)), 2.0);
}

TEST_F(Core, HarnessAccessesTakeNoTimeAndHaveTheirEffects) {
  RunScript([] { EnableAllClocks(); });
  const Picos before = chip.now();
  // BSRR is a register whose write acts on another one, so reading ODR afterwards shows that the
  // side effect happens for harness accesses too.
  GPIOB->BSRR = 1u << 3;  // from the harness: a debugger's write
  EXPECT_EQ(static_cast<uint32_t>(GPIOB->ODR), 1u << 3);
  EXPECT_EQ(chip.now(), before);
}

TEST_F(Core, RunUntilPausesTheFirmwareAndRunsOn) {
  int loops = 0;
  Start([&] {
    for (;;) {
      (void)static_cast<uint32_t>(RCC->CR);
      ++loops;
    }
  });
  chip.run_until(us(100));
  EXPECT_GE(chip.now(), us(100));
  EXPECT_LT(chip.now(), us(101));
  const int first = loops;
  // A pass costs one access, 1 us at 8 MHz, so `loops` counts microseconds; the pause may fall on
  // either side of the last pass.
  EXPECT_NEAR(first, 100, 1);
  chip.run_until(us(300));
  // Another 200 passes in the next 200 us: the loop went on from where it was paused instead of
  // starting again.
  EXPECT_NEAR(loops - first, 200, 1);
  EXPECT_FALSE(chip.halted());
}

TEST_F(Core, EventsFireAtTheirTime) {
  std::vector<Picos> fired;
  Start([] {
    for (;;) (void)static_cast<uint32_t>(RCC->CR);
  });
  // Scheduled with the later event first, so the order in `fired` must come from the event times
  // and not from the order of the calls.
  chip.schedule(us(50), [&] { fired.push_back(chip.now()); });
  chip.schedule(us(20), [&] { fired.push_back(chip.now()); });
  chip.run_until(us(100));
  ASSERT_EQ(fired.size(), 2u);
  // Fired at the first access point at or after their time (1 us apart here).
  EXPECT_GE(fired[0], us(20));
  EXPECT_LE(fired[0], us(21));
  EXPECT_GE(fired[1], us(50));
  EXPECT_LE(fired[1], us(51));
}

// A named function rather than a lambda, because halt_site() reports the function in which the
// core spins.
void spin_like_a_fault_loop() {
  for (;;) __NOP();
}

// 100 s at 72 MHz are 7.2e9 NOPs: run one by one they would outlast the
// test's time limit, so the run ending at all shows the halt was taken.
TEST_F(Core, NopLoopIsReportedAsHaltedWithItsFunction) {
  Start([] {
    (void)static_cast<uint32_t>(RCC->CR);
    spin_like_a_fault_loop();
  });
  chip.run_until(simchip::seconds(100));
  EXPECT_TRUE(chip.halted());
  EXPECT_EQ(chip.halt_site(), "spin_like_a_fault_loop");
  EXPECT_EQ(chip.halt_exception(), 0);
  // Exactly the limit: once the halt is known, no firmware instruction is left that could carry
  // the clock past it.
  EXPECT_EQ(chip.now(), simchip::seconds(100));
}

TEST_F(Core, NopsThatEndInARegisterAccessAreNotAHalt) {
  bool done = false;
  Start([&] {
    // Long enough to look like a spin, but the loop ends. Taking it for a halt would leave `done`
    // false.
    for (int i = 0; i < 300; ++i) __NOP();
    (void)static_cast<uint32_t>(RCC->CR);
    done = true;
    for (;;) (void)static_cast<uint32_t>(RCC->CR);
  });
  // 300 NOPs take at least 37.5 us at 8 MHz, so several of the 10 us slices end in the middle of
  // them. The whole wait is bounded at 1 ms.
  for (int i = 0; i < 100 && !done; ++i) chip.run_for(us(10));
  EXPECT_TRUE(done);
  EXPECT_FALSE(chip.halted());
}

TEST_F(Core, HardFaultEndsInItsLoopWithItsExceptionNumber) {
  Start([] {
    for (;;) (void)static_cast<uint32_t>(RCC->CR);
  });
  chip.run_until(us(10));
  // Raised while the firmware is paused; the handler is entered during the next run_until and
  // spins there, which counts as a halt.
  chip.raise_exception(3);
  chip.run_until(ms(1));
  EXPECT_TRUE(chip.halted());
  EXPECT_EQ(chip.halt_site(), "HardFault_Handler");
  EXPECT_EQ(chip.halt_exception(), 3);
  EXPECT_EQ(chip.exception_entries(3), 1u);
}

TEST_F(Core, InterruptWithoutAHandlerEndsInDefaultHandler) {
  Start([] {
    // The interrupt must be both enabled and pending to be taken. The core numbers interrupts from
    // 16, hence 16 + WWDG_IRQn below.
    NVIC->ISER[0] = 1u << WWDG_IRQn;
    NVIC->ISPR[0] = 1u << WWDG_IRQn;
    for (;;) (void)static_cast<uint32_t>(RCC->CR);
  });
  chip.run_until(ms(1));
  EXPECT_TRUE(chip.halted());
  EXPECT_EQ(chip.halt_site(), "Default_Handler");
  EXPECT_EQ(chip.halt_exception(), 16 + WWDG_IRQn);
}

TEST_F(Core, HaltedThreadModeStillTakesInterrupts) {
  std::vector<Picos> entries;
  OnException([&](int e) {
    if (e == 16 + EXTI0_IRQn) entries.push_back(chip.now());
  });
  Start([] {
    NVIC->ISER[0] = 1u << EXTI0_IRQn;
    spin_like_a_fault_loop();
  });
  chip.run_until(ms(1));
  ASSERT_TRUE(chip.halted());
  // A device event makes the interrupt pending while the core spins.
  chip.schedule(ms(5), [] { simchip::Chip::instance().raise_exception(16 + EXTI0_IRQn); });
  // Time passes quickly while halted, but it must not jump over the event at 5 ms: the core wakes
  // for the handler, then goes back to spinning.
  chip.run_until(ms(10));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_GE(entries[0], ms(5));
  EXPECT_LT(entries[0], ms(5) + us(10));
  EXPECT_TRUE(chip.halted());
  EXPECT_EQ(chip.halt_site(), "spin_like_a_fault_loop");
}

TEST_F(Core, ReturnFromMainIsReported) {
  Start([] { (void)static_cast<uint32_t>(RCC->CR); });
  chip.run_until(ms(1));
  EXPECT_TRUE(chip.halted());
  EXPECT_EQ(chip.halt_site(), "main returned");
  // The clock still runs to the requested time after main has returned, so a harness waiting for a
  // moment doesn't get stuck.
  EXPECT_EQ(chip.now(), ms(1));
}

TEST_F(Core, AnExceptionThrownByTheFirmwareIsReported) {
  Start([] {
    (void)static_cast<uint32_t>(RCC->CR);
    // The exception must not reach the test body through run_until; it becomes a halt and one chip
    // fault that carries its text.
    throw std::runtime_error("scripted failure");
  });
  chip.run_until(ms(1));
  EXPECT_TRUE(chip.halted());
  EXPECT_EQ(chip.halt_site(), "firmware threw");
  ASSERT_EQ(chip.chip_faults().size(), 1u);
  EXPECT_NE(chip.chip_faults()[0].find("scripted failure"), std::string::npos);
}

TEST_F(Core, PowerOnRestoresTheFirmwaresGlobals) {
  RunScript([] {
    test::counter = 7;
    test::text[0] = 'X';
    test::zeroed = 99;
  });
  // Shows that the script's write arrived; without this, the checks after power-on could pass on
  // globals that had never changed.
  ASSERT_EQ(test::counter, 7);
  // Nothing is run after this call, so the values checked next come from power_on itself and not
  // from firmware code.
  chip.power_on({.entry = [] {}});
  EXPECT_EQ(test::counter, 42);
  EXPECT_STREQ(test::text, "initial");
  EXPECT_EQ(test::zeroed, 0);
  EXPECT_EQ(chip.now(), 0);
  EXPECT_FALSE(chip.halted());
}

// The same script twice: the same times, the same registers, the same bytes.
TEST_F(Core, TwoPowerOnsRunIdentically) {
  struct Trace {
    std::vector<Picos> times;
    std::vector<uint32_t> values;
    std::vector<uint8_t> bytes;
    std::vector<Picos> byte_times;
  };
  auto run = [&](Trace& trace) {
    // Set anew for each run so that the bytes go into that run's trace. The lambda keeps a
    // reference, so the trace must outlive the listening.
    chip.uart(1).device_listen(115200, [&](const simchip::UartLine::Received& r) {
      trace.bytes.push_back(r.byte);
      trace.byte_times.push_back(r.time);
    });
    RunScript([&] {
      test::counter += 1;  // 43 both times if restored
      trace.values.push_back(static_cast<uint32_t>(test::counter));
      ClockTo72MHz();
      EnableAllClocks();
      // 0x271 is 625, and 72 MHz / 625 = 115,200 baud, the rate at which the device side listens.
      SetupUsart(USART1, 0x271);
      trace.times.push_back(chip.now());
      SendPolling(USART1, "same");
      trace.times.push_back(chip.now());
      trace.values.push_back(RCC->CFGR);
      trace.values.push_back(USART1->SR);
    });
  };
  Trace a, b;
  run(a);
  run(b);
  EXPECT_EQ(a.values, b.values);
  EXPECT_EQ(a.values[0], 43u);
  EXPECT_EQ(a.times, b.times);
  EXPECT_EQ(a.bytes, b.bytes);
  EXPECT_EQ(a.byte_times, b.byte_times);
  // Two runs that received nothing would also compare equal, so the content is checked once
  // against the text sent.
  EXPECT_EQ(std::string(a.bytes.begin(), a.bytes.end()), "same");
}

TEST_F(Core, PowerOnAbandonsARunInsideAHandler) {
  int entered = 0;
  OnException([&](int) {
    ++entered;
    // The handler keeps the core in exception context for good, so only the next power-on can end
    // this run.
    for (;;) (void)static_cast<uint32_t>(RCC->CR);  // never returns
  });
  Start([] {
    NVIC->ISER[0] = 1u << EXTI1_IRQn;
    NVIC->ISPR[0] = 1u << EXTI1_IRQn;
    for (;;) (void)static_cast<uint32_t>(RCC->CR);
  });
  chip.run_until(ms(1));
  EXPECT_EQ(entered, 1);
  EXPECT_EQ(chip.active_exception(), 16 + EXTI1_IRQn);
  // Power on again: the old context unwinds; the new run starts clean.
  OnException(nullptr);
  bool ran = false;
  // `ran` turns true only if the script was executed and found no interrupt active or enabled, so
  // one flag covers both conditions.
  RunScript([&] { ran = NVIC->IABR[0] == 0 && NVIC->ISER[0] == 0; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(chip.active_exception(), 0);
}

}  // namespace
}  // namespace trekbox::test
