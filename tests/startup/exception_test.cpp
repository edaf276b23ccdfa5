// Faults, unused exceptions, interrupts without a handler of their own, the
// assertion hooks, and power-on from a clean slate.
#include <gtest/gtest.h>

#include <cstring>

#include "assert_hooks.h"
#include "startup_fixture.h"

namespace trekbox::test {
namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

struct FaultCase {
  int exception;
  const char* site;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.site; }

class Faults : public testing::TestWithParam<FaultCase> {};

// A fault freezes the firmware: its handler spins, the host link falls silent
// and the lamps hold.
TEST_P(Faults, EndInTheirEndlessLoop) {
  SerialDevice host(Chip(), 1, kHostBaud);
  PowerOnFirmware(true);
  auto& chip = Chip();
  ASSERT_FALSE(chip.halted());
  if (GetParam().exception >= 16) {
    const int irq = GetParam().exception - 16;
    NVIC->ISER[irq >> 5] = 1u << (irq & 31);  // as if something had enabled it
  }
  const uint32_t lamps = GPIOB->ODR & 0x0700u;
  chip.raise_exception(GetParam().exception);
  chip.run_for(kMs);
  ASSERT_TRUE(chip.halted());
  EXPECT_EQ(chip.halt_site(), GetParam().site);

  chip.uart(1).device_send(Bytes("g"), kHostBaud, chip.now());
  chip.run_for(20 * kMs);
  EXPECT_TRUE(chip.halted());
  EXPECT_EQ(chip.halt_site(), GetParam().site);
  EXPECT_EQ(host.received().size(), 0u) << "the host link still answers";
  EXPECT_EQ(GPIOB->ODR & 0x0700u, lamps);
}

INSTANTIATE_TEST_SUITE_P(Startup, Faults,
                         testing::Values(FaultCase{3, "HardFault_Handler"},
                                         // Not enabled: these arrive as a hard fault.
                                         FaultCase{5, "HardFault_Handler"},
                                         FaultCase{16 + 39, "Default_Handler"},
                                         FaultCase{16 + 0, "Default_Handler"}),
                         [](const auto& info) { return "exception_" + std::to_string(info.param.exception); });

// The enabled fault handlers spin in their own loops.
TEST(Faults, EnabledFaultsSpinInTheirOwnHandlers) {
  const std::pair<int, const char*> cases[] = {
      {4, "MemManage_Handler"}, {5, "BusFault_Handler"}, {6, "UsageFault_Handler"}};
  for (const auto& [exception, site] : cases) {
    PowerOnFirmware(true);
    SCB->SHCSR = SCB->SHCSR | 0x70000u;  // MEMFAULTENA, BUSFAULTENA, USGFAULTENA
    Chip().raise_exception(exception);
    Chip().run_for(kMs);
    EXPECT_TRUE(Chip().halted()) << site;
    EXPECT_EQ(Chip().halt_site(), site);
  }
}

// NMI, SVC, DebugMon, PendSV and SysTick return at once; the firmware goes on.
class SystemExceptions : public testing::TestWithParam<int> {};

TEST_P(SystemExceptions, ReturnAtOnce) {
  SerialDevice host(Chip(), 1, kHostBaud);
  PowerOnFirmware(true);
  auto& chip = Chip();
  chip.raise_exception(GetParam());
  chip.run_for(kMs);
  EXPECT_FALSE(chip.halted()) << chip.halt_site();
  EXPECT_EQ(chip.exception_entries(GetParam()), 1u);
  EXPECT_EQ(chip.active_exception(), 0);

  chip.uart(1).device_send(Bytes("g"), kHostBaud, chip.now());
  chip.run_for(5 * kMs);
  EXPECT_GT(host.received().size(), 0u) << "the firmware stopped working";
}

INSTANTIATE_TEST_SUITE_P(Startup, SystemExceptions, testing::Values(2, 11, 12, 14, 15),
                         [](const auto& info) { return "exception_" + std::to_string(info.param); });

// ---- Halt detection ----

std::atomic<int> pads{0};

// A delay of 256 NOPs is taken for an endless loop: the clock skips to the next
// event, here an NMI. When the handler returns at the delay's last NOP and the
// code goes on touching registers, the core runs again: its short settling
// pads only take their cycles.
TEST(HaltDetection, ADelayThatEndsInAnInterruptIsNoLongerAHaltAtTheNextAccess) {
  pads = 0;
  PowerOnEntry([] {
    for (int i = 0; i < 256; ++i) __NOP();
    for (;;) {
      GPIOB->BSRR = 1u << 8;
      for (int i = 0; i < 8; ++i) __NOP();
      GPIOB->BSRR = 1u << 24;
      for (int i = 0; i < 8; ++i) __NOP();
      ++pads;
    }
  }, true, false, 0);
  auto& chip = Chip();
  chip.schedule(kMs, [&chip] { chip.raise_exception(2); });
  chip.run_until(3 * kMs);
  EXPECT_EQ(chip.exception_entries(2), 1u);
  EXPECT_FALSE(chip.halted()) << chip.halt_site();
  // 2 ms after the NMI at 8 MHz: two accesses of 8 cycles and 16 NOPs a round.
  const int rounds = static_cast<int>(2 * kMs * 8 / 1'000'000 / 32);
  EXPECT_GE(pads, rounds - 2);
  EXPECT_LE(pads, rounds + 2);
}

// ---- Assertion hooks ----

std::atomic<bool> returned{false};
const char kFile[] = "gps.c";
const char kExpr[] = "RxCounter < 256";
const char kFunc[] = "USART2_IRQHandler";

// Both hooks hand on their arguments (__assert with a null function) and never
// return; the core stays spinning there much later, with the receive
// interrupts let in.
struct AssertionCase {
  const char* name;
  void (*fail)();
  int line;
  const char* func;
};

void PrintTo(const AssertionCase& c, std::ostream* os) { *os << c.name; }

class AssertionHooks : public testing::TestWithParam<AssertionCase> {};

TEST_P(AssertionHooks, KeepTheirArgumentsAndNeverReturn) {
  const AssertionCase& c = GetParam();
  returned = false;
  PowerOnEntry([fail = c.fail] {
    fail();
    returned = true;
  }, true, true, 5 * kMs);
  EXPECT_TRUE(Chip().halted());
  EXPECT_EQ(Chip().halt_site(), "__assert_func");
  EXPECT_FALSE(returned);
  EXPECT_EQ(AssertionRecord.file, kFile);
  EXPECT_EQ(AssertionRecord.line, c.line);
  EXPECT_EQ(AssertionRecord.func, c.func);
  EXPECT_EQ(AssertionRecord.failedexpr, kExpr);

  Chip().run_for(50 * kMs);
  EXPECT_EQ(Chip().halt_site(), "__assert_func");
  EXPECT_FALSE(returned);
}

INSTANTIATE_TEST_SUITE_P(
    Startup, AssertionHooks,
    testing::Values(AssertionCase{"assert", [] { __assert(kFile, 417, kExpr); }, 417, nullptr},
                    AssertionCase{"assert_func", [] { __assert_func(kFile, 9, kFunc, kExpr); }, 9, kFunc}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Power-on ----

// What a power-on leaves: the firmware's globals and the board's registers.
struct Snapshot {
  std::string globals;
  std::vector<uint32_t> registers;
  bool operator==(const Snapshot&) const = default;
};

Snapshot Take() {
  Snapshot s;
  s.globals = buffer_text(RxLines[0], sizeof RxLines) +
              buffer_text(OutputPre, kOutputPreLength) + buffer_text(OutputInner, kOutputInnerLength) +
              buffer_text(OutputPost, kOutputPostLength);
  // Which line buffer each sentence pointer names.
  auto line = [](const volatile char* p) { return static_cast<uint32_t>((p - RxLines[0]) / kRxLineSize); };
  s.registers = {line(RxBuffer), line(RxBufferRMC), line(RxBufferVTG),
                 RxCounter,       static_cast<uint32_t>(OutputState),
                 static_cast<uint32_t>(OutputLicznik), static_cast<uint8_t>(InputBuffer),
                 static_cast<uint32_t>(temp), static_cast<uint32_t>(AssertionRecord.line),
                 RCC->CR & ~0xFF00u, RCC->CFGR,  RCC->APB1ENR,    RCC->APB2ENR,
                 FLASH->ACR,      GPIOA->CRL,    GPIOA->CRH,      GPIOA->ODR,
                 GPIOB->CRL,      GPIOB->CRH,    GPIOB->ODR,      USART1->BRR,
                 USART1->CR1,     USART2->BRR,   USART2->CR1,     NVIC->ISER[1]};
  return s;
}

TEST(PowerOn, TwoPowerOnsStartFromTheSameState) {
  PowerOnFirmware(true);
  const Snapshot first = Take();
  const Picos first_time = Chip().now();

  // A run that changes everything it can: a fix, a recording, an assertion.
  auto& chip = Chip();
  const std::string rmc =
      sentence("GPRMC,123519.000,A,4807.0380,N,01131.0000,E,022.4,084.4,230394,,,A");
  const std::string vtg = sentence("GPVTG,084.4,T,,M,022.4,N,041.5,K,A");
  chip.uart(2).device_send(Bytes(vtg + rmc), kGpsBaud, chip.now());
  chip.uart(1).device_send(Bytes("g"), kHostBaud, chip.now());
  chip.run_for(200 * kMs);
  ASSERT_NE(Take(), first) << "the run changed nothing to compare";
  PowerOnEntry([] { __assert(kFile, 1, kExpr); });

  PowerOnFirmware(true);
  EXPECT_EQ(chip.now(), first_time);
  const Snapshot second = Take();
  EXPECT_EQ(second.globals, first.globals);
  EXPECT_EQ(second.registers, first.registers);
  EXPECT_EQ(AssertionRecord.file, nullptr);
}

}  // namespace
}  // namespace trekbox::test
