// Both serial ports after start-up: frame format, enables, divisors from the
// clock in use, and bytes through the simulated lines.
#include <gtest/gtest.h>

#include "startup_fixture.h"

namespace trekbox::test {
namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

const std::string kRmc =
    sentence("GPRMC,123519.000,A,4807.0380,N,01131.0000,E,022.4,084.4,230394,,,A");

struct PortCase {
  bool crystal;
  uint16_t brr_usart2, brr_usart1;  // the reference sheet's divisors
};
const PortCase kPortCases[] = {{true, 0xEA6, 0x271}, {false, 0x341, 0x045}};

void PrintTo(const PortCase& c, std::ostream* os) { *os << (c.crystal ? "crystal" : "fallback"); }

class SerialPorts : public testing::TestWithParam<PortCase> {};

TEST_P(SerialPorts, Run8N1WithReceiveInterruptsAndTheReferenceDivisors) {
  PowerOnFirmware(GetParam().crystal);
  for (USART_TypeDef* port : {USART1, USART2}) {
    const char* name = port == USART1 ? "USART1" : "USART2";
    const uint16_t cr1 = port->CR1;
    EXPECT_EQ(cr1 & (USART_CR1_UE | USART_CR1_TE | USART_CR1_RE),
              USART_CR1_UE | USART_CR1_TE | USART_CR1_RE)
        << name;
    EXPECT_EQ(cr1 & (USART_CR1_M | USART_CR1_PCE), 0u) << name << ": 8 bits, no parity";
    EXPECT_EQ(port->CR2 & USART_CR2_STOP, 0u) << name << ": one stop bit";
    EXPECT_EQ(port->CR3 & (USART_CR3_RTSE | USART_CR3_CTSE), 0u) << name << ": no flow control";
    EXPECT_NE(cr1 & USART_CR1_RXNEIE, 0u) << name << ": receive interrupt off";
    EXPECT_EQ(cr1 & (USART_CR1_TXEIE | USART_CR1_TCIE | USART_CR1_IDLEIE | USART_CR1_PEIE), 0u)
        << name << ": other interrupts on";
  }
  EXPECT_EQ(USART2->BRR, GetParam().brr_usart2);
  EXPECT_EQ(USART1->BRR, GetParam().brr_usart1);
}

// A GPS sentence at 9600 baud is stored whole, and a host's "g" at 115200 is
// answered with the header, byte for byte, on either clock.
TEST_P(SerialPorts, BytesCrossBothLinksIntact) {
  SerialDevice host(Chip(), 1, kHostBaud);
  PowerOnFirmware(GetParam().crystal);
  auto& chip = Chip();
  const std::string header = buffer_text(OutputPre, kOutputPreLength);
  chip.uart(1).device_send(Bytes("g"), kHostBaud, chip.now());
  chip.run_for(60 * kMs);  // 369 characters at 115200 take 32 ms
  ASSERT_GE(host.received().size(), header.size());
  EXPECT_EQ(host.text().substr(0, header.size()), header);
  EXPECT_TRUE(host.all_framed());
  EXPECT_EQ(chip.uart(1).framing_errors(), 0u);

  const Picos gps_done = chip.uart(2).device_send(Bytes(kRmc), kGpsBaud, chip.now());
  chip.run_until(gps_done + 2 * kMs);
  EXPECT_EQ(buffer_text(RxBufferRMC, kRmc.size()), kRmc);
  EXPECT_EQ(chip.uart(2).framing_errors(), 0u);
  EXPECT_EQ(chip.uart(2).overruns(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Startup, SerialPorts, testing::ValuesIn(kPortCases),
                         [](const auto& info) { return info.param.crystal ? "crystal" : "no_crystal"; });

// The ports set up before or after the clock switch: a divisor computed for
// the 8 MHz clock garbles both links once the core runs at 72 MHz.
std::atomic<bool> sent_probe{false};
void SendProbe() {
  for (char c : std::string("U*trekbox")) {
    while (USART_GetFlagStatus(USART1, USART_FLAG_TXE) == RESET) {
    }
    USART_SendData(USART1, static_cast<uint8_t>(c));
  }
  sent_probe = true;
}

struct OrderCase {
  const char* name;
  bool uart_before_clock;
  bool intact;
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class DivisorClock : public testing::TestWithParam<OrderCase> {};

TEST_P(DivisorClock, DivisorMustFollowTheClockInUse) {
  const bool early = GetParam().uart_before_clock;
  SerialDevice host(Chip(), 1, kHostBaud);
  sent_probe = false;
  PowerOnEntry(
      [early] {
        if (early) {
          // Clocks for the ports and pins, but the core still on HSI.
          RCC_APB1PeriphClockCmd(RCC_APB1Periph_USART2, ENABLE);
          RCC_APB2PeriphClockCmd(0x400D, ENABLE);
          Configuration_GPIO();
          Configuration_UART();
          Configuration_RCC();
        } else {
          Configuration_RCC();
          Configuration_GPIO();
          Configuration_UART();
        }
        Configuration_Interrupts();
        SendProbe();
        Idle();
      },
      true, /*system_init=*/false, 10 * kMs);
  auto& chip = Chip();
  ASSERT_TRUE(sent_probe);
  ASSERT_EQ(chip.sysclk_hz(), 72'000'000u);
  const Picos done = chip.uart(2).device_send(Bytes(kRmc), kGpsBaud, chip.now());
  chip.run_until(done + 2 * kMs);

  const bool host_ok = host.text() == "U*trekbox" && host.all_framed();
  const bool gps_ok = buffer_text(RxBufferRMC, kRmc.size()) == kRmc && chip.uart(2).framing_errors() == 0;
  EXPECT_EQ(host_ok, GetParam().intact) << "host saw \"" << host.text() << "\"";
  EXPECT_EQ(gps_ok, GetParam().intact);
  EXPECT_EQ(USART1->BRR == 0x271 && USART2->BRR == 0xEA6, GetParam().intact);
}

INSTANTIATE_TEST_SUITE_P(Startup, DivisorClock,
                         testing::Values(OrderCase{"after_clock_switch", false, true},
                                         OrderCase{"before_clock_switch", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both channels at priority 0 and enabled; with both pending USART1's handler
// runs first and the two never nest.
TEST(Interrupts, BothChannelsEnabledAtPriorityZero) {
  PowerOnFirmware(true);
  EXPECT_EQ(NVIC->IP[USART1_IRQn], 0u);
  EXPECT_EQ(NVIC->IP[USART2_IRQn], 0u);
  EXPECT_EQ(NVIC->ISER[1] & 0x60u, 0x60u);
  EXPECT_EQ(NVIC->ISER[0], 0u) << "another interrupt enabled";
  EXPECT_EQ(NVIC->ISER[1] & ~0x60u, 0u) << "another interrupt enabled";
}

std::atomic<bool> release_irqs{false};

TEST(Interrupts, BothPendingUsart1RunsFirstAndNeitherNests) {
  release_irqs = false;
  PowerOnEntry(
      [] {
        ConfigureBoard();
        // Hold both interrupts off while a byte arrives on each port.
        __disable_irq();
        while (!release_irqs) __NOP();
        __enable_irq();
        Idle();
      },
      true, true, 5 * kMs);
  auto& chip = Chip();
  const Picos gps_done = chip.uart(2).device_send(Bytes("$"), kGpsBaud, chip.now());
  chip.uart(1).device_send(Bytes("x"), kHostBaud, chip.now());
  const Picos release = gps_done + kMs;

  // Sample the active exception every 20 ns from the release on (shorter
  // than one register access at 72 MHz, so no handler run is missed).
  struct Sampler {
    std::vector<int> seen;
    Picos end;
    void at(Picos t) {
      Chip().schedule(t, [this, t] {
        seen.push_back(Chip().active_exception());
        if (t + 20'000 < end) at(t + 20'000);
      });
    }
  } sampler{{}, release + 200'000'000};
  chip.schedule(release, [] { release_irqs = true; });
  sampler.at(release);
  chip.run_until(release - 1);
  EXPECT_EQ(NVIC->ISPR[1] & 0x60u, 0x60u) << "both bytes should be waiting";
  EXPECT_EQ(chip.exception_entries(16 + USART1_IRQn) + chip.exception_entries(16 + USART2_IRQn), 0u);
  chip.run_until(sampler.end);

  ASSERT_TRUE(release_irqs);
  EXPECT_EQ(chip.exception_entries(16 + USART1_IRQn), 1u);
  EXPECT_EQ(chip.exception_entries(16 + USART2_IRQn), 1u);
  // Collapse the samples into the order the handlers ran in.
  std::vector<int> order;
  for (int e : sampler.seen)
    if (e != 0 && (order.empty() || order.back() != e)) order.push_back(e);
  EXPECT_EQ(order, (std::vector<int>{16 + USART1_IRQn, 16 + USART2_IRQn}));
  EXPECT_EQ(InputBuffer, 'x');
  EXPECT_EQ(RxBuffer[0], '$');
}


// An overrun that sets between a handler's status read and its data read
// leaves ORE set with RXNE clear, and ORE under RXNEIE holds the receive
// interrupt asserted. At the 8 MHz fallback a GPS line end can outlast a host
// character time, so two host bytes can complete behind it, the second just as
// the host link's handler has read the status. The simulated core charges
// nothing for the line end's copy, so interrupts held off for as long stand in
// for it. The second byte is swept in half-microsecond steps (four core cycles
// at 8 MHz) across the handler's first register reads; at every timing the
// flags must end clear and the interrupted loop must run on.
struct OverrunCase {
  const char* name;
  int port;
  double baud;
  int irq;
};

void PrintTo(const OverrunCase& c, std::ostream* os) { *os << c.name; }

class OverrunBehindAHeldHandler : public testing::TestWithParam<OverrunCase> {};

std::atomic<uint64_t> loop_passes{0};

TEST_P(OverrunBehindAHeldHandler, NeverLeavesTheInterruptAsserted) {
  const OverrunCase& c = GetParam();
  USART_TypeDef* const usart = c.port == 1 ? USART1 : USART2;
  const Picos half_us = 500'000;
  int window_hits = 0;
  for (int step = 0; step < 40; ++step) {
    SCOPED_TRACE(step);
    release_irqs = false;
    loop_passes = 0;
    PowerOnEntry(
        [] {
          ConfigureBoard();
          __disable_irq();
          while (!release_irqs) __NOP();
          __enable_irq();
          for (;;) {
            loop_passes = loop_passes + 1;
            (void)static_cast<uint32_t>(RCC->CR);
          }
        },
        /*crystal=*/false, true, 10 * kMs);
    auto& chip = Chip();
    ASSERT_EQ(chip.sysclk_hz(), 8'000'000u);
    // The receiver sets RXNE at its last sample of the stop bit, 9 9/16 of its
    // own bit times after the start edge.
    const Picos bit = static_cast<Picos>(usart->BRR) * simchip::kPicosPerSecond / 8'000'000;
    const Picos character = simchip::seconds(10.0 / c.baud);
    const Picos release = chip.now() + 3 * character;
    chip.schedule(release, [] { release_irqs = true; });
    const Picos second = release - (9 * bit + bit * 9 / 16) + (step - 8) * half_us;
    chip.uart(c.port).device_send({'x'}, c.baud, second - character);
    chip.uart(c.port).device_send({'y'}, c.baud, second);
    chip.run_until(release + 2 * character);
    const uint64_t entries = chip.exception_entries(16 + c.irq);
    const uint64_t passes = loop_passes;
    chip.run_for(5 * character);
    EXPECT_GT(loop_passes - passes, 100u) << "the loop is starved";
    EXPECT_EQ(chip.exception_entries(16 + c.irq), entries) << "the handler is still being entered";
    EXPECT_EQ(usart->SR & (USART_SR_RXNE | USART_SR_ORE), 0u);
    // Both bytes taken, or the second lost to an overrun seen by the first
    // entry (one entry), or seen after it (a second entry only for the flag).
    const uint64_t overruns = chip.uart(c.port).overruns();
    ASSERT_LE(overruns, 1u);
    ASSERT_LE(entries, 2u);
    if (overruns == 1 && entries == 2) ++window_hits;
  }
  EXPECT_GT(window_hits, 0) << "no timing put the overrun between the status and the data read";
}

INSTANTIATE_TEST_SUITE_P(Startup, OverrunBehindAHeldHandler,
                         testing::Values(OverrunCase{"host", 1, kHostBaud, USART1_IRQn},
                                         OverrunCase{"gps", 2, kGpsBaud, USART2_IRQn}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trekbox::test
