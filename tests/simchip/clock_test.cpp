// Clock tree and flash interface: the crystal present or absent, PLL lock, the
// clock switch, the derived clocks, and the limits the chip reports.
#include "chip_fixture.h"

namespace trekbox::test {
namespace {

using Clocks = ChipTest;

// Polls `mask` in RCC->CR until set or `polls` run out; returns when it set.
Picos PollCr(uint32_t mask, int polls = 100000) {
  // Every pass costs one register access, and that is what moves simulated time on. At 8 MHz an
  // access takes 1 us, so the default count gives up after about 100 ms.
  for (int i = 0; i < polls; ++i) {
    if (RCC->CR & mask) return simchip::Chip::instance().now();
  }
  // Time counts up from 0 at power-on, so -1 can't be mistaken for a moment at which the bit was
  // set.
  return -1;
}

TEST_F(Clocks, CrystalStartsPllLocksAndTheSwitchFollows) {
  Picos hse_on = 0, hse_ready = 0, pll_on = 0, pll_ready = 0;
  uint32_t sws_after_switch = 0;
  RunScript([&] {
    hse_on = chip.now();
    RCC->CR |= RCC_CR_HSEON;
    hse_ready = PollCr(RCC_CR_HSERDY);
    // The wait states go in before the switch: reaching 72 MHz with fewer than two is reported as
    // a fault, and the list of faults must end empty.
    FLASH->ACR = FLASH_ACR_PRFTBE | 2;
    // The multiplier field holds the factor minus 2, so 7 gives 9 and 8 MHz x 9 = 72 MHz. It must
    // be written before PLLON, because a running PLL ignores changes to its settings.
    RCC->CFGR = RCC_CFGR_PLLSRC | (7u << 18) | 0x400;  // HSE x 9, PCLK1 = HCLK / 2
    pll_on = chip.now();
    RCC->CR |= RCC_CR_PLLON;
    pll_ready = PollCr(RCC_CR_PLLRDY);
    RCC->CFGR = RCC->CFGR | RCC_CFGR_SW_PLL;
    // Read once, without a wait loop: as the PLL is already locked, the switch has to show in the
    // very next read.
    sws_after_switch = RCC->CFGR & RCC_CFGR_SWS;
  }, {.crystal = true, .hse_startup = us(800), .pll_lock = us(150)});
  EXPECT_GE(hse_ready - hse_on, us(800));
  // The start is stamped before the read-modify-write of CR, and readiness shows only at a poll.
  // The 2 us of slack is two register accesses at 8 MHz.
  EXPECT_LE(hse_ready - hse_on, us(802));
  EXPECT_GE(pll_ready - pll_on, us(150));
  EXPECT_LE(pll_ready - pll_on, us(152));
  EXPECT_EQ(sws_after_switch, RCC_CFGR_SWS_PLL);
  EXPECT_EQ(chip.sysclk_hz(), 72'000'000u);
  EXPECT_EQ(chip.hclk_hz(), 72'000'000u);
  EXPECT_EQ(chip.pclk1_hz(), 36'000'000u);
  EXPECT_EQ(chip.pclk2_hz(), 72'000'000u);
  EXPECT_TRUE(chip.chip_faults().empty());
}

// A switch to a source that never gets ready stays pending: SWS keeps showing HSI, the buses stay
// at 8 MHz, and the waiting request isn't reported as a fault.
TEST_F(Clocks, WithoutACrystalNothingLeavesTheInternalOscillator) {
  Picos hse_ready = 0, pll_ready = 0;
  uint32_t sws_hse = 0, sws_pll = 0;
  RunScript([&] {
    RCC->CR |= RCC_CR_HSEON;
    hse_ready = PollCr(RCC_CR_HSERDY, 20000);  // 20 ms of polling
    RCC->CFGR = RCC_CFGR_SW_HSE;
    sws_hse = RCC->CFGR & RCC_CFGR_SWS;
    // Writing the whole register also puts SW back to HSI, which withdraws the pending HSE
    // request. The PLL now takes its input from the dead crystal, so it can't lock.
    RCC->CFGR = RCC_CFGR_PLLSRC | (7u << 18);
    RCC->CR |= RCC_CR_PLLON;
    pll_ready = PollCr(RCC_CR_PLLRDY, 2000);
    RCC->CFGR = RCC->CFGR | RCC_CFGR_SW_PLL;
    sws_pll = RCC->CFGR & RCC_CFGR_SWS;
  }, {.crystal = false});
  EXPECT_EQ(hse_ready, -1);
  EXPECT_EQ(pll_ready, -1);
  EXPECT_EQ(sws_hse, RCC_CFGR_SWS_HSI);
  EXPECT_EQ(sws_pll, RCC_CFGR_SWS_HSI);
  EXPECT_EQ(chip.sysclk_hz(), 8'000'000u);
  EXPECT_EQ(chip.pclk1_hz(), 8'000'000u);
  EXPECT_EQ(chip.pclk2_hz(), 8'000'000u);
  EXPECT_TRUE(chip.chip_faults().empty());
}

TEST_F(Clocks, ASwitchRequestedEarlyCompletesWhenTheSourceIsReady) {
  Picos switched = 0;
  RunScript([&] {
    RCC->CR |= RCC_CR_HSEON;
    RCC->CFGR = RCC_CFGR_SW_HSE;
    const bool at_once = (RCC->CFGR & RCC_CFGR_SWS) == RCC_CFGR_SWS_HSE;
    EXPECT_FALSE(at_once);
    // The loop has no bound of its own. If the switch never came, RunScript's limit of one second
    // would end the run and fail the test.
    while ((RCC->CFGR & RCC_CFGR_SWS) != RCC_CFGR_SWS_HSE) {
    }
    switched = chip.now();
  }, {.hse_startup = us(300)});
  // Measured from power-on, not from the HSEON write, which comes within the first microseconds;
  // the upper bound allows for that and for the polling step.
  EXPECT_GE(switched, us(300));
  EXPECT_LE(switched, us(302));
}

TEST_F(Clocks, PllSettingsAreFixedWhileItRunsAndClocksInUseStayOn) {
  uint32_t cfgr_pll_on = 0, cr_after_off = 0;
  RunScript([&] {
    // PLLSRC left clear selects HSI / 2, 4 MHz; field value 14 means x 16.
    RCC->CFGR = (14u << 18) | 0x400;  // HSI / 2 x 16 = 64 MHz, PCLK1 32 MHz
    RCC->CR |= RCC_CR_PLLON;
    while (!(RCC->CR & RCC_CR_PLLRDY)) {
    }
    RCC->CFGR = RCC_CFGR_PLLSRC | (7u << 18) | 0x400;  // PLL part ignored: it runs
    cfgr_pll_on = RCC->CFGR;
    FLASH->ACR = 2;
    RCC->CFGR = RCC->CFGR | RCC_CFGR_SW_PLL;
    while ((RCC->CFGR & RCC_CFGR_SWS) != RCC_CFGR_SWS_PLL) {
    }
    // Zero asks for HSION and PLLON to be cleared together. Both requests must be ignored, since
    // SYSCLK runs from the PLL and the PLL from HSI.
    RCC->CR = 0;  // neither the PLL nor its source HSI may stop now
    cr_after_off = RCC->CR;
  });
  EXPECT_EQ(cfgr_pll_on & (RCC_CFGR_PLLSRC | RCC_CFGR_PLLMULL), 14u << 18);
  EXPECT_EQ(cr_after_off & (RCC_CR_HSION | RCC_CR_HSIRDY | RCC_CR_PLLON | RCC_CR_PLLRDY),
            RCC_CR_HSION | RCC_CR_HSIRDY | RCC_CR_PLLON | RCC_CR_PLLRDY);
  EXPECT_EQ(chip.sysclk_hz(), 64'000'000u);
  EXPECT_TRUE(chip.chip_faults().empty());
}

TEST_F(Clocks, DividersDeriveTheBusClocks) {
  RunScript([] {
    ClockTo72MHz();
    // AHB / 2, APB1 / 4, APB2 / 8.
    RCC->CFGR = (RCC->CFGR & ~(RCC_CFGR_HPRE | RCC_CFGR_PPRE1 | RCC_CFGR_PPRE2)) | (8u << 4) |
                (5u << 8) | (6u << 11);
  });
  // Both APB dividers work on HCLK, not on SYSCLK: 72 / 2 = 36 MHz, then 36 / 4 = 9 MHz and 36 / 8
  // = 4.5 MHz.
  EXPECT_EQ(chip.sysclk_hz(), 72'000'000u);
  EXPECT_EQ(chip.hclk_hz(), 36'000'000u);
  EXPECT_EQ(chip.pclk1_hz(), 9'000'000u);
  EXPECT_EQ(chip.pclk2_hz(), 4'500'000u);
}

TEST_F(Clocks, PrefetchStatusFollowsItsEnable) {
  uint32_t off = 0, on = 0;
  RunScript([&] {
    // After reset the enable and its status are both set, so they are cleared first; otherwise the
    // second read would prove nothing.
    FLASH->ACR = 0;
    off = FLASH->ACR;
    FLASH->ACR = FLASH_ACR_PRFTBE | 1;
    on = FLASH->ACR;
  });
  EXPECT_EQ(off, 0u);
  EXPECT_EQ(on, FLASH_ACR_PRFTBE | FLASH_ACR_PRFTBS | 1u);
}

struct FaultCase {
  const char* name;
  // A plain function pointer, so a case's lambda can't capture anything.
  void (*script)();
  const char* fault;
};

// Takes the wait states and dividers unchecked, so that a case can break one limit on purpose.
// `cfgr_pll` must leave SW at 0, because the switch is requested only after the PLL has locked.
void SwitchToPll(uint32_t cfgr_pll, uint32_t latency) {
  RCC->CR |= RCC_CR_HSEON;
  while (!(RCC->CR & RCC_CR_HSERDY)) {
  }
  FLASH->ACR = FLASH_ACR_PRFTBE | latency;
  RCC->CFGR = cfgr_pll;
  RCC->CR |= RCC_CR_PLLON;
  while (!(RCC->CR & RCC_CR_PLLRDY)) {
  }
  RCC->CFGR = RCC->CFGR | RCC_CFGR_SW_PLL;
}

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ClockFaults : public ChipTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ClockFaults, AreReported) {
  RunScript(GetParam().script);
  // Exactly one fault, so each case has to stay within all the other limits the chip reports.
  ASSERT_EQ(chip.chip_faults().size(), 1u);
  EXPECT_NE(chip.chip_faults()[0].find(GetParam().fault), std::string::npos) << chip.chip_faults()[0];
}

// In PllTooFast, 14 means x 16, so 8 MHz becomes 128 MHz; 0x500 divides PCLK1 by 4 to 32 MHz,
// which keeps the 36 MHz limit out of the report. OneWaitStateAt56 uses 5, which is x 7.
INSTANTIATE_TEST_SUITE_P(
    Limits, ClockFaults,
    ::testing::Values(
        FaultCase{"ZeroWaitStatesAt72", [] { SwitchToPll(RCC_CFGR_PLLSRC | (7u << 18) | 0x400, 0); },
                  "SYSCLK 72 MHz with 0 flash wait states"},
        FaultCase{"OneWaitStateAt56", [] { SwitchToPll(RCC_CFGR_PLLSRC | (5u << 18) | 0x400, 1); },
                  "SYSCLK 56 MHz with 1 flash wait states"},
        FaultCase{"WaitStatesLoweredWhileFast",
                  [] {
                    // The way up to 72 MHz is within the limits, so the fault can come only from
                    // the later ACR write: the limit is checked there as well as at a clock
                    // switch.
                    ClockTo72MHz();
                    FLASH->ACR = FLASH_ACR_PRFTBE | 1;
                  },
                  "SYSCLK 72 MHz with 1 flash wait states"},
        FaultCase{"Pclk1Undivided", [] { SwitchToPll(RCC_CFGR_PLLSRC | (7u << 18), 2); },
                  "PCLK1 72 MHz exceeds the 36 MHz maximum"},
        FaultCase{"PllTooFast", [] { SwitchToPll(RCC_CFGR_PLLSRC | (14u << 18) | 0x500, 2); },
                  "SYSCLK 128 MHz exceeds the 72 MHz maximum"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Clocks, UnclockedPeripheralsLoseWritesAndReadZero) {
  uint32_t odr_unclocked = 0, odr_after = 0, brr_after = 0, brr_clocked = 0;
  RunScript([&] {
    GPIOB->ODR = 0xFFFF;
    USART1->BRR = 0x271;
    odr_unclocked = GPIOB->ODR;
    EnableAllClocks();
    // Still 0 once the clock is on: the earlier write was dropped, not held back until the port
    // could take it.
    odr_after = GPIOB->ODR;
    brr_after = USART1->BRR;
    // The same value now sticks, which shows that the missing clock, not the value, made the first
    // write vanish.
    USART1->BRR = 0x271;
    brr_clocked = USART1->BRR;
  });
  EXPECT_EQ(odr_unclocked, 0u);
  EXPECT_EQ(odr_after, 0u);
  EXPECT_EQ(brr_after, 0u);
  EXPECT_EQ(brr_clocked, 0x271u);
}

}  // namespace
}  // namespace trekbox::test
