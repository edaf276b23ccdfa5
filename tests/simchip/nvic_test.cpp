// The interrupt controller: enables, pending bits, priorities and grouping,
// nesting, PRIMASK, and entry at the access that lets an interrupt in.
#include "chip_fixture.h"

namespace trekbox::test {
namespace {

using Nvic = ChipTest;

constexpr int kExti0 = 16 + EXTI0_IRQn, kExti1 = 16 + EXTI1_IRQn, kExti2 = 16 + EXTI2_IRQn;

// A log of handler entries and exits ("+6" entering EXTI0's exception 22 is
// written "+22") and markers the script writes.
class NvicLog : public ChipTest {
 protected:
  std::vector<std::string> log;
  // What each handler does after logging its entry.
  std::function<void(int)> inside = [](int) {};

  void SetUp() override {
    OnException([this](int e) {
      log.push_back(Entry('+', e));
      inside(e);
      log.push_back(Entry('-', e));
    });
  }
  // Appended, not concatenated: GCC 12 warns falsely (-Wrestrict) on a
  // literal plus a string in an optimised build.
  static std::string Entry(char sign, int e) {
    std::string s(1, sign);
    s += std::to_string(e);
    return s;
  }
  void Mark(const char* m) { log.push_back(m); }
  std::vector<std::string> L(std::initializer_list<const char*> items) {
    return std::vector<std::string>(items.begin(), items.end());
  }
};

void Pend(IRQn_Type irq) { NVIC->ISPR[irq / 32] = 1u << (irq % 32); }
void Enable(IRQn_Type irq) { NVIC->ISER[irq / 32] = 1u << (irq % 32); }

TEST_F(NvicLog, EqualPrioritiesRunLowerNumberFirstAndNeverNest) {
  inside = [](int e) {
    if (e == kExti1) Pend(EXTI0_IRQn);  // same priority: waits for EXTI1 to end
  };
  RunScript([this] {
    __disable_irq();
    Enable(EXTI1_IRQn);
    Enable(EXTI0_IRQn);
    Pend(EXTI1_IRQn);
    Pend(EXTI0_IRQn);
    Mark("enable");
    __enable_irq();
    Mark("after");
  });
  // EXTI0 first; EXTI1 pends EXTI0 again, which runs only after EXTI1 returns.
  EXPECT_EQ(log, L({"enable", "+22", "-22", "+23", "-23", "+22", "-22", "after"}));
}

TEST_F(NvicLog, HigherPriorityPreemptsAndLowerPriorityWaits) {
  inside = [](int e) {
    if (e == kExti1) {
      Pend(EXTI2_IRQn);  // priority 0x00: nests at once
      Pend(EXTI0_IRQn);  // priority 0x80: after EXTI1
    }
  };
  RunScript([this] {
    NVIC->IP[EXTI0_IRQn] = 0x80;
    NVIC->IP[EXTI1_IRQn] = 0x40;
    NVIC->IP[EXTI2_IRQn] = 0x00;
    Enable(EXTI0_IRQn);
    Enable(EXTI1_IRQn);
    Enable(EXTI2_IRQn);
    Pend(EXTI1_IRQn);
    Mark("after");
  });
  EXPECT_EQ(log, L({"+23", "+24", "-24", "-23", "+22", "-22", "after"}));
}

TEST_F(NvicLog, PriorityBeatsNumberAmongPending) {
  RunScript([this] {
    NVIC->IP[EXTI0_IRQn] = 0x50;
    NVIC->IP[EXTI1_IRQn] = 0x40;
    __disable_irq();
    Enable(EXTI0_IRQn);
    Enable(EXTI1_IRQn);
    Pend(EXTI0_IRQn);
    Pend(EXTI1_IRQn);
    __enable_irq();
  });
  EXPECT_EQ(log, L({"+23", "-23", "+22", "-22"}));
}

TEST_F(NvicLog, GroupingDecidesWhatPreempts) {
  // PRIGROUP 5: bits 7:6 are the group, 5:4 the sub-priority.
  inside = [](int e) {
    if (e == kExti0) {
      Pend(EXTI1_IRQn);  // 0x40 vs 0x70: same group 0x40, no nesting
      Pend(EXTI2_IRQn);  // 0x00: another group, nests
    }
  };
  uint32_t aircr = 0;
  RunScript([&] {
    SCB->AIRCR = 0x05FA0000u | (5u << 8);
    aircr = SCB->AIRCR;
    NVIC->IP[EXTI0_IRQn] = 0x70;
    NVIC->IP[EXTI1_IRQn] = 0x40;
    NVIC->IP[EXTI2_IRQn] = 0x00;
    Enable(EXTI0_IRQn);
    Enable(EXTI1_IRQn);
    Enable(EXTI2_IRQn);
    Pend(EXTI0_IRQn);
  });
  EXPECT_EQ(aircr, 0xFA050500u);
  EXPECT_EQ(log, L({"+22", "+24", "-24", "-22", "+23", "-23"}));
}

TEST_F(NvicLog, TakenAtTheWriteThatEnablesIt) {
  RunScript([this] {
    Pend(EXTI0_IRQn);
    Mark("pending");
    Enable(EXTI0_IRQn);
    Mark("enabled");
  });
  EXPECT_EQ(log, L({"pending", "+22", "-22", "enabled"}));
}

TEST_F(NvicLog, MaskedUntilEnableIrqThenTakenAtOnce) {
  RunScript([this] {
    __disable_irq();
    Enable(EXTI0_IRQn);
    Pend(EXTI0_IRQn);
    (void)static_cast<uint32_t>(RCC->CR);
    Mark("masked");
    __enable_irq();
    Mark("unmasked");
  });
  EXPECT_EQ(log, L({"masked", "+22", "-22", "unmasked"}));
}

TEST_F(NvicLog, NmiIgnoresPrimask) {
  RunScript([this] {
    __disable_irq();
    SCB->ICSR = 1u << 31;  // NMIPENDSET
    Mark("masked");
    __enable_irq();
  });
  EXPECT_EQ(log, L({"+2", "-2", "masked"}));
}

TEST_F(Nvic, ActiveAndPendingBitsReadBackInsideAHandler) {
  uint32_t iabr = 0, icsr = 0, ispr_inside = 0, ip = 0, icer = 0;
  OnException([&](int e) {
    if (e != kExti1) return;
    iabr = NVIC->IABR[0];
    icsr = SCB->ICSR;
    ispr_inside = NVIC->ISPR[0];
  });
  RunScript([&] {
    NVIC->IP[EXTI0_IRQn] = 0xFF;
    ip = NVIC->IP[EXTI0_IRQn];
    __disable_irq();
    Enable(EXTI1_IRQn);
    Enable(EXTI0_IRQn);
    Pend(EXTI1_IRQn);
    Pend(EXTI0_IRQn);
    NVIC->ICER[0] = 1u << EXTI0_IRQn;
    icer = NVIC->ISER[0];
    __enable_irq();
  });
  EXPECT_EQ(ip, 0xF0u);  // four priority bits
  EXPECT_EQ(icer, 1u << EXTI1_IRQn);
  EXPECT_EQ(iabr, 1u << EXTI1_IRQn);
  EXPECT_EQ(icsr & 0x1FF, static_cast<uint32_t>(kExti1));   // VECTACTIVE
  EXPECT_EQ((icsr >> 12) & 0x3FF, 0u);  // EXTI0 pending but disabled: nothing to take
  EXPECT_EQ(ispr_inside, 1u << EXTI0_IRQn);
  EXPECT_EQ(chip.exception_entries(kExti0), 0u);
}

TEST_F(Nvic, AircrNeedsItsKeyAndSystemHandlersHavePriorities) {
  uint32_t aircr = 0;
  std::vector<int> order;
  OnException([&](int e) { order.push_back(e); });
  RunScript([&] {
    SCB->AIRCR = 3u << 8;  // no key: ignored
    aircr = SCB->AIRCR;
    SCB->SHP[14 - 4] = 0x20;  // PendSV
    SCB->SHP[15 - 4] = 0x10;  // SysTick
    __disable_irq();
    SCB->ICSR = (1u << 28) | (1u << 26);
    __enable_irq();
  });
  EXPECT_EQ(aircr, 0xFA050000u);
  EXPECT_EQ(order, (std::vector<int>{15, 14}));
}

TEST_F(Nvic, FaultsEscalateToHardFaultUnlessEnabled) {
  Start([] {
    for (;;) (void)static_cast<uint32_t>(RCC->CR);
  });
  chip.run_until(us(10));
  chip.raise_exception(6);  // UsageFault, not enabled in SHCSR
  chip.run_until(us(100));
  EXPECT_EQ(chip.halt_site(), "HardFault_Handler");
  EXPECT_EQ(chip.exception_entries(6), 0u);
  EXPECT_EQ(chip.exception_entries(3), 1u);
}

TEST_F(Nvic, ALineStillHighAfterTheHandlerPendsItAgain) {
  int entries = 0;
  OnException([&](int e) {
    if (e != 16 + USART1_IRQn) return;
    // Reads nothing: RXNE stays set, the line stays high, until the fourth entry.
    if (++entries == 4) (void)static_cast<uint16_t>(USART1->DR);
  });
  Start([] {
    EnableAllClocks();
    SetupUsart(USART1, 0x45, USART_CR1_RXNEIE);
    Enable(USART1_IRQn);
    for (;;) (void)static_cast<uint32_t>(RCC->CR);
  });
  chip.run_until(us(50));
  chip.uart(1).device_send({'g'}, 115200, us(60));
  chip.run_until(ms(1));
  EXPECT_EQ(entries, 4);
}

}  // namespace
}  // namespace trekbox::test
