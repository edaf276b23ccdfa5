// USARTs: bytes both ways at the baud BRR and the bus clock give, what a baud
// mismatch does to them, the status flags, and what stops a port carrying
// anything.
#include "chip_fixture.h"

namespace trekbox::test {
namespace {

using Usart = ChipTest;
using Received = simchip::UartLine::Received;

// Reads `n` bytes polling RXNE (no interrupts), with SR as seen before each.
struct Polled {
  std::string bytes;
  // One entry per byte, at the same index.
  std::vector<uint16_t> sr;
};
// Returns once `into` holds n bytes in total, counting any already there. It has no timeout: if
// the bytes do not come, the script stays here and never reaches "main returned".
void ReceivePolling(USART_TypeDef* usart, size_t n, Polled& into) {
  while (into.bytes.size() < n) {
    // Status is read once and kept, before the data read. Reading DR after SR clears the error
    // flags, so a later look would miss them.
    const uint16_t sr = usart->SR;
    if (sr & USART_SR_RXNE) {
      into.sr.push_back(sr);
      into.bytes.push_back(static_cast<char>(usart->DR));
    }
  }
}

TEST_F(Usart, TransmitsAtTheBaudOfBrrAndTheBusClock) {
  std::vector<Received> got;
  chip.uart(1).device_listen(115200, [&](const Received& r) { got.push_back(r); });
  Picos start = 0, tc = 0;
  RunScript([&] {
    EnableAllClocks();
    SetupUsart(USART1, 0x45);  // 8 MHz / 0x45: 115942 baud
    // Taken after the setup, so that the time to TC below measures sending alone.
    start = chip.now();
    SendPolling(USART1, "Hello");
    tc = chip.now();
  });
  ASSERT_EQ(got.size(), 5u);
  std::string text;
  for (const Received& r : got) {
    text.push_back(static_cast<char>(r.byte));
    EXPECT_TRUE(r.framing_ok);
  }
  EXPECT_EQ(text, "Hello");
  // Back to back frames of 10 bit times at 0x45 / 8 MHz = 8.625 us.
  const Picos frame = 10 * 8'625'000;
  // Five arrivals span four frames, 345 us, and may be 1 us off. The time to TC spans five frames,
  // 431.25 us, with 4 us allowed because it also includes the script's own register accesses.
  EXPECT_NEAR(static_cast<double>(got[4].time - got[0].time), 4.0 * frame, 1e6);
  EXPECT_NEAR(static_cast<double>(tc - start), 5.0 * frame, 4e6);  // TC after the last stop bit
}

TEST_F(Usart, ReceivesADeviceAtItsOwnBaud) {
  Polled got;
  Start([&] {
    EnableAllClocks();
    // 8 MHz / 833 = 9603.8 baud, close enough to the device's 9600 to receive without errors.
    SetupUsart(USART2, 0x341);  // 9604 baud at 8 MHz
    ReceivePolling(USART2, 9, got);
  });
  // Lets the script finish its setup and start polling before the first start bit at 1 ms.
  chip.run_until(us(100));
  const Picos end = chip.uart(2).device_send(Bytes("$GPRMC,\r\n"), 9600, ms(1));
  chip.run_until(end + ms(1));
  // The script can only return once all nine bytes have been read, so this also catches a lost
  // byte.
  ASSERT_EQ(chip.halt_site(), "main returned");
  EXPECT_EQ(got.bytes, "$GPRMC,\r\n");
  for (uint16_t sr : got.sr) EXPECT_EQ(sr & (USART_SR_FE | USART_SR_ORE | USART_SR_NE), 0) << sr;
  EXPECT_EQ(chip.uart(2).framing_errors(), 0u);
  // Nine frames of ten bits, about 9.375 ms after the start. The comparison is exact, so the bit
  // time has to be rounded to picoseconds before it is multiplied, as it is here.
  EXPECT_EQ(end, ms(1) + 9 * 10 * simchip::seconds(1.0 / 9600));
}

TEST_F(Usart, DeviceBytesQueueBehindTheOnesOnTheLine) {
  Polled got;
  Start([&] {
    EnableAllClocks();
    SetupUsart(USART2, 0x341);
    ReceivePolling(USART2, 4, got);
  });
  chip.run_until(us(100));
  const Picos frame = 10 * simchip::seconds(1.0 / 9600);
  const Picos first_end = chip.uart(2).device_send(Bytes("ab"), 9600, ms(1));
  EXPECT_EQ(chip.uart(2).device_line_free(), first_end);
  // Asked to start earlier: goes out after "ab", back to back.
  const Picos second_end = chip.uart(2).device_send(Bytes("cd"), 9600, ms(1) + frame / 2);
  // The second send asked for half a frame after 1 ms but starts at first_end, so it ends two
  // whole frames later.
  EXPECT_EQ(second_end, first_end + 2 * frame);
  chip.run_until(second_end + ms(1));
  EXPECT_EQ(got.bytes, "abcd");
}

TEST_F(Usart, BothPortsRunAt72MHzWithTheReferenceDivisors) {
  std::vector<Received> host;
  chip.uart(1).device_listen(115200, [&](const Received& r) { host.push_back(r); });
  Polled gps;
  Start([&] {
    ClockTo72MHz();
    EnableAllClocks();
    // 72 MHz / 625 = 115200 and 36 MHz / 3750 = 9600, both exact. The divisors differ in their
    // clock because USART2 hangs on the slower bus.
    SetupUsart(USART1, 0x271);  // 72 MHz: 115200
    SetupUsart(USART2, 0xEA6);  // 36 MHz: 9600
    // Waits for the four bytes before sending them on, so the host's bytes show that both ports
    // worked in one run.
    ReceivePolling(USART2, 4, gps);
    SendPolling(USART1, gps.bytes);
  });
  // The clock switch and both setups have to be over before the device starts to send.
  chip.run_until(ms(1));
  chip.uart(2).device_send(Bytes("ping"), 9600, chip.now());
  chip.run_until(ms(20));
  ASSERT_EQ(chip.halt_site(), "main returned");
  EXPECT_EQ(gps.bytes, "ping");
  // Must stop the test on failure, since the four elements are indexed below.
  ASSERT_EQ(host.size(), 4u);
  for (const Received& r : host) EXPECT_TRUE(r.framing_ok);
  EXPECT_EQ(std::string({char(host[0].byte), char(host[1].byte), char(host[2].byte), char(host[3].byte)}),
            "ping");
}

// The device's rate against a port set for 9604 baud.
struct Mismatch {
  const char* name;
  // The rate at which the device sends; the port's own divisor stays the same throughout.
  double device_baud;
  // Whether the text must arrive unchanged and without framing errors. If false, both must go
  // wrong.
  bool intact;
};

void PrintTo(const Mismatch& c, std::ostream* os) { *os << c.name; }

// ChipTest is already a test fixture, so only the parameter interface is added to it.
class UsartBaud : public ChipTest, public ::testing::WithParamInterface<Mismatch> {};

TEST_P(UsartBaud, GarblesBeyondWhatAReceiverTolerates) {
  const std::string text = "$GPRMC,123519,A,4807.038,N*6A\r\n";
  std::string got;
  Start([&] {
    EnableAllClocks();
    SetupUsart(USART2, 0x341);
    // Does not wait for a fixed count, since a garbled stream can yield more or fewer bytes than
    // were sent. The run is ended by run_until and the script does not return.
    for (;;) {
      if (USART2->SR & USART_SR_RXNE) got.push_back(static_cast<char>(USART2->DR));
    }
  });
  chip.run_until(us(100));
  const Picos end = chip.uart(2).device_send(Bytes(text), GetParam().device_baud, us(200));
  chip.run_until(end + ms(5));
  if (GetParam().intact) {
    EXPECT_EQ(got, text);
    EXPECT_EQ(chip.uart(2).framing_errors(), 0u);
  } else {
    EXPECT_NE(got, text);
    EXPECT_GT(chip.uart(2).framing_errors(), 0u);
  }
}

// The last two rates are 9600 x 4.5 = 43200 baud and 9600 / 4.5 = about 2133 baud.
INSTANTIATE_TEST_SUITE_P(Rates, UsartBaud,
                         ::testing::Values(Mismatch{"Matching", 9600, true},
                                           Mismatch{"TwoPercentFast", 9600 * 1.02, true},
                                           Mismatch{"TwoPercentSlow", 9600 * 0.98, true},
                                           Mismatch{"SixPercentFast", 9600 * 1.06, false},
                                           Mismatch{"SixPercentSlow", 9600 * 0.94, false},
                                           // A divisor computed for 36 MHz used at 8 MHz.
                                           Mismatch{"NineTimesFaster", 9600 * 36.0 / 8.0, false},
                                           Mismatch{"NineTimesSlower", 9600 * 8.0 / 36.0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// At 12800 baud one bit lasts nine of the listener's bits. The start bit of 'H' therefore reads as
// a start bit and eight zeros, and the stop bit is sampled in the next sent bit, which is also 0:
// a framing error.
TEST_F(Usart, TheDeviceSeesGarbageFromAPortAtTheWrongRate) {
  std::vector<Received> got;
  chip.uart(1).device_listen(115200, [&](const Received& r) { got.push_back(r); });
  RunScript([] {
    EnableAllClocks();
    SetupUsart(USART1, 0x271);  // the 72 MHz divisor at 8 MHz: 12800 baud
    SendPolling(USART1, "Hello");
  });
  std::string text;
  bool all_framed = true;
  for (const Received& r : got) {
    text.push_back(static_cast<char>(r.byte));
    all_framed = all_framed && r.framing_ok;
  }
  EXPECT_NE(text, "Hello");
  EXPECT_FALSE(all_framed);
}

TEST_F(Usart, UnreadBytesOverrunAndTheSequenceClearsIt) {
  uint16_t sr_full = 0, sr_after = 0;
  uint8_t kept = 0;
  // The script waits on test::zeroed, which the test sets once all bytes have arrived. The wait
  // loop reads a register on purpose: simulated time passes with register accesses, so an empty
  // loop would stand still.
  Start([&] {
    EnableAllClocks();
    SetupUsart(USART2, 0x341);
    while (!test::zeroed) (void)static_cast<uint32_t>(USART2->CR1);  // do not read yet
    // The order is the clearing sequence itself: a status read that sees the overrun, then a data
    // read. The second status read shows that both flags are gone.
    sr_full = USART2->SR;
    kept = static_cast<uint8_t>(USART2->DR);
    sr_after = USART2->SR;
  });
  chip.run_until(us(100));
  const Picos end = chip.uart(2).device_send(Bytes("abc"), 9600, us(200));
  chip.run_until(end + ms(1));
  // Released only after the third byte has ended, so that both later bytes find the data register
  // still full.
  test::zeroed = 1;
  chip.run_until(end + ms(2));
  ASSERT_EQ(chip.halt_site(), "main returned");
  EXPECT_EQ(sr_full & (USART_SR_RXNE | USART_SR_ORE), USART_SR_RXNE | USART_SR_ORE);
  EXPECT_EQ(kept, 'a');  // the first byte stays, the later ones are lost
  EXPECT_EQ(sr_after & (USART_SR_RXNE | USART_SR_ORE), 0);
  // 'b' and 'c' each count as one overrun.
  EXPECT_EQ(chip.uart(2).overruns(), 2u);
}

// The overrun flag as the reference manual has it: it raises the receive
// interrupt under RXNEIE, and only a data read after a status read that saw
// it clears it, so an overrun that sets between the two reads outlives them.
TEST_F(Usart, AnOverrunAfterTheStatusReadOutlivesTheDataRead) {
  // The two flags start at the opposite of what is expected, so a script that stops early cannot
  // pass by default.
  struct Seen {
    uint16_t sr_first = 0, sr_after_dr = 0, sr_cleared = 0;
    bool pending_with_ore = false, pending_after_clear = true;
    uint8_t first = 0, stale = 0;
  } seen;
  // The second word of the NVIC registers starts at interrupt 32, so USART2, number 38, is bit 6.
  const uint32_t usart2_bit = 1u << (USART2_IRQn - 32);
  Start([&] {
    EnableAllClocks();
    // With the channel disabled the request stays visible as pending instead of being taken by a
    // handler.
    SetupUsart(USART2, 0x341, USART_CR1_RXNEIE);  // the NVIC channel stays disabled
    while (!(USART2->SR & USART_SR_RXNE)) {
    }
    // The second byte ends about 1.04 ms after the first, so this read comes well before the
    // overrun. The wait that follows asks the model for its overrun count and not SR, since a
    // status read that saw the flag would let the next data read clear it.
    seen.sr_first = USART2->SR;  // the first byte, no overrun yet
    while (chip.uart(2).overruns() == 0) (void)static_cast<uint32_t>(USART2->CR1);
    seen.first = static_cast<uint8_t>(USART2->DR);
    // This is the first status read that sees the overrun, so it is what allows the data read two
    // lines below to clear it.
    seen.sr_after_dr = USART2->SR;
    seen.pending_with_ore = (NVIC->ISPR[1] & usart2_bit) != 0;
    seen.stale = static_cast<uint8_t>(USART2->DR);
    seen.sr_cleared = USART2->SR;
    // Clearing the pending bit only lasts if the port no longer asserts its line, so it has to
    // come after the flag is cleared.
    NVIC->ICPR[1] = usart2_bit;
    seen.pending_after_clear = (NVIC->ISPR[1] & usart2_bit) != 0;
  });
  chip.run_until(us(100));
  const Picos end = chip.uart(2).device_send(Bytes("ab"), 9600, us(200));
  chip.run_until(end + ms(1));
  ASSERT_EQ(chip.halt_site(), "main returned");
  EXPECT_EQ(seen.sr_first & (USART_SR_RXNE | USART_SR_ORE), USART_SR_RXNE);
  EXPECT_EQ(seen.first, 'a');
  // The data read took RXNE but not the overrun its status read never saw.
  EXPECT_EQ(seen.sr_after_dr & (USART_SR_RXNE | USART_SR_ORE), USART_SR_ORE);
  EXPECT_TRUE(seen.pending_with_ore) << "ORE under RXNEIE raises the interrupt";
  EXPECT_EQ(seen.stale, 'a') << "the lost byte never reaches the data register";
  EXPECT_EQ(seen.sr_cleared & (USART_SR_RXNE | USART_SR_ORE), 0);
  EXPECT_FALSE(seen.pending_after_clear) << "the line drops with the flag";
}

// What stops a port: its clock, its pin modes, its enables.
struct Blocked {
  const char* name;
  // Runs inside the script, on the simulated core, because it writes registers. A plain function
  // pointer means the lambdas in the table cannot capture.
  void (*setup)();
};

void PrintTo(const Blocked& c, std::ostream* os) { *os << c.name; }

class UsartBlocked : public ChipTest, public ::testing::WithParamInterface<Blocked> {};

TEST_P(UsartBlocked, CarriesNothing) {
  std::vector<Received> out;
  chip.uart(1).device_listen(115200, [&](const Received& r) { out.push_back(r); });
  int rx_seen = 0;
  Start([&] {
    GetParam().setup();
    // Tries five times instead of waiting for TXE, which a blocked port might never show; a
    // waiting loop could then hang before the receive part is reached.
    for (int i = 0; i < 5; ++i) {
      if (USART1->SR & USART_SR_TXE) USART1->DR = 'x';
    }
    for (;;) {
      if (USART1->SR & USART_SR_RXNE) {
        (void)static_cast<uint16_t>(USART1->DR);
        ++rx_seen;
      }
    }
  });
  chip.run_until(us(100));
  chip.uart(1).device_send(Bytes("abc"), 115200, us(200));
  // Three frames at 115200 baud take about 260 us, so 2 ms leaves ample time for anything that
  // does get through.
  chip.run_until(ms(2));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(rx_seen, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, UsartBlocked,
    ::testing::Values(
        Blocked{"NoClock",
                [] {
                  // Only the port A clock is on: the pins can be configured, but USART1 itself has
                  // no clock.
                  RCC->APB2ENR |= RCC_APB2ENR_IOPAEN;
                  SetupUsart(USART1, 0x45);
                }},
        Blocked{"PinsInTheirResetModes",
                [] {
                  EnableAllClocks();
                  USART1->BRR = 0x45;
                  USART1->CR1 = USART_CR1_UE | USART_CR1_TE | USART_CR1_RE;
                  // The transmit pin is left in its reset mode, a floating input, which keeps
                  // output off it. The same mode would be a working one for the receive pin, so
                  // that pin is made an output to block it.
                  SetPinMode(GPIOA, 10, kOutPP);
                }},
        Blocked{"NotEnabled",
                [] {
                  EnableAllClocks();
                  SetupUsart(USART1, 0x45);
                  // Writes CR1 again without UE; the transmitter and receiver bits stay set.
                  USART1->CR1 = USART_CR1_TE | USART_CR1_RE;
                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Usart, ReceiveInterruptEntersTheHandlerForEachByte) {
  std::string got;
  std::vector<int> depth;
  OnException([&](int e) {
    // The hook is shared by several exceptions, so others are filtered out here.
    if (e != 16 + USART2_IRQn) return;
    depth.push_back(chip.active_exception());
    // Reading DR clears RXNE and drops the request. Without it the handler would be entered again
    // for the same byte and the entry count below would be off.
    if (USART2->SR & USART_SR_RXNE) got.push_back(static_cast<char>(USART2->DR));
  });
  Start([] {
    EnableAllClocks();
    SetupUsart(USART2, 0x341, USART_CR1_RXNEIE);
    NVIC->ISER[1] = 1u << (USART2_IRQn - 32);
    // Idles on a register read so that time moves on and interrupts can come in.
    for (;;) (void)static_cast<uint32_t>(RCC->CR);
  });
  chip.run_until(us(100));
  const Picos end = chip.uart(2).device_send(Bytes("NMEA\r\n"), 9600, us(200));
  chip.run_until(end + ms(1));
  EXPECT_EQ(got, "NMEA\r\n");
  EXPECT_EQ(chip.exception_entries(16 + USART2_IRQn), 6u);
  for (int d : depth) EXPECT_EQ(d, 16 + USART2_IRQn);
}

TEST_F(Usart, TransmitEmptyInterruptSendsOneByteAtATime) {
  std::vector<Received> got;
  chip.uart(1).device_listen(115200, [&](const Received& r) { got.push_back(r); });
  const std::string text = "<gpx>";
  size_t next = 0;
  OnException([&](int e) {
    if (e != 16 + USART1_IRQn) return;
    // TXE means the data register can take the next byte, while the previous one may still be
    // shifting out.
    if (USART1->SR & USART_SR_TXE) {
      if (next < text.size()) {
        USART1->DR = static_cast<uint8_t>(text[next++]);
      } else {
        USART1->CR1 = USART1->CR1 & ~USART_CR1_TXEIE;  // the line drops: no more entries
      }
    }
  });
  Start([] {
    EnableAllClocks();
    SetupUsart(USART1, 0x45);
    NVIC->ISER[1] = 1u << (USART1_IRQn - 32);
    // Enabled last, with the handler's channel already open. An idle transmitter has TXE set, so
    // this write alone raises the first interrupt and no first byte has to be sent by hand.
    USART1->CR1 = USART1->CR1 | USART_CR1_TXEIE;
    for (;;) (void)static_cast<uint32_t>(RCC->CR);
  });
  chip.run_until(ms(2));
  ASSERT_EQ(got.size(), text.size());
  std::string s;
  for (const Received& r : got) s.push_back(static_cast<char>(r.byte));
  EXPECT_EQ(s, text);
  // One entry for each of the five bytes and a sixth that finds nothing left and turns the
  // interrupt off.
  EXPECT_EQ(chip.exception_entries(16 + USART1_IRQn), text.size() + 1);
}

}  // namespace
}  // namespace trekbox::test
