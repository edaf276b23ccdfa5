// The overrun on the image people flash, on the emulated core: two host bytes
// that complete while the host handler is held off, the second just as the
// handler has read the status register. The GPS handler's line end no longer
// holds it that long at either clock (tests/bench); here the host interrupt
// is held at the NVIC, as a debugger or a longer masked stretch would hold
// it, and let through at a chosen instant. The overrun then sets between the
// status and the data read; the handler must clear it (a data read after a
// status read that saw it), or ORE under RXNEIE holds the interrupt asserted
// and starves the main loop. The release is placed finely enough to land the
// second byte between those two reads; at every timing the flags must end
// clear, the handler must stop being entered and the host link must still
// answer.
#include <gtest/gtest.h>

#include "board/board.h"
#include "capture_fix.h"
#include "simchip/elf_image.h"
#include "stm32f10x.h"

namespace trekbox::test {
namespace {

using simchip::Picos;
using simchip::seconds;

constexpr int kHostIrq = 16 + USART1_IRQn;

struct Outcome {
  uint64_t overruns = 0;
  uint64_t entries = 0;        // host handler entries once the bytes were in
  uint64_t later_entries = 0;  // and over the next 5 ms
  uint32_t flags = 0;          // RXNE and ORE at the end
  bool answers = false;        // a later "g" is answered with the document's start
};

Outcome run(const std::string& image, Picos delay) {
  simchip::Chip::instance().set_image(image);
  trekbox::sim::Board board({.crystal = false});
  board.power_on();
  board.run_until(seconds(0.02));
  board.gps().send_at(seconds(0.02), kFixRmc);
  const Picos character = seconds(10.0 / 115200);
  // The first host byte completes at `first`, the second one character later;
  // the host interrupt is held from before the first until `delay` after it.
  const Picos first = seconds(0.05);
  board.host().send_at(first - character, "zz");
  board.run_until(first - character / 2);
  constexpr uint32_t kHostLine = 1u << (USART1_IRQn - 32);
  NVIC->ICER[1] = kHostLine;
  board.run_until(first + delay);
  NVIC->ISER[1] = kHostLine;
  board.run_until(first + 3 * character);
  Outcome o;
  simchip::Chip& chip = board.chip();
  o.overruns = chip.uart(1).overruns();
  o.entries = chip.exception_entries(kHostIrq);
  board.run_until(board.now() + seconds(0.005));
  o.later_entries = chip.exception_entries(kHostIrq) - o.entries;
  o.flags = USART1->SR & (USART_SR_RXNE | USART_SR_ORE);  // a debugger's read
  const Picos g = board.now();
  board.host().send_at(g, "g");
  board.run_until(board.now() + seconds(0.05));
  o.answers = board.host().text().starts_with("<?xml");
  simchip::Chip::instance().set_image("");
  return o;
}

void expect_recovered(const Outcome& o) {
  EXPECT_EQ(o.flags, 0u);
  EXPECT_EQ(o.later_entries, 0u) << "the handler is still being entered";
  EXPECT_TRUE(o.answers) << "the host link no longer answers";
  EXPECT_LE(o.overruns, 1u);
}

// Both bytes in before the host handler's status read: one entry sees the
// overrun. The second byte after its data read: no overrun.
bool second_byte_before_the_handler(const Outcome& o) { return o.overruns == 1 && o.entries == 1; }

TEST(ImageOverrun, BetweenTheStatusAndTheDataReadTheFirmwareRecovers) {
  const std::string image = simchip::find_image(TREKBOX_IMAGE_DIR).string();
  ASSERT_FALSE(image.empty());
  // Where the second byte moves from before the host handler to after it:
  // found by halving (the release 60 us after the first byte completes, well
  // inside the character, up to 100 us after it), then swept in 0.1 us steps
  // (less than a core cycle at 8 MHz) around that edge.
  Picos before = seconds(100e-6), after = seconds(60e-6);
  {
    const Outcome o = run(image, before);
    expect_recovered(o);
    ASSERT_TRUE(second_byte_before_the_handler(o)) << "both bytes did not complete while the handler was held";
  }
  ASSERT_FALSE(second_byte_before_the_handler(run(image, after)));
  while (before - after > seconds(0.2e-6)) {
    const Picos mid = after + (before - after) / 2;
    const Outcome o = run(image, mid);
    expect_recovered(o);
    (second_byte_before_the_handler(o) ? before : after) = mid;
  }
  int between = 0;
  for (int step = -20; step <= 20; ++step) {
    SCOPED_TRACE(step);
    const Outcome o = run(image, before + seconds(step * 0.1e-6));
    expect_recovered(o);
    // The second byte lost to an overrun the first entry's status read did not
    // see: a second entry only for the flag.
    if (o.overruns == 1 && o.entries == 2) ++between;
  }
  EXPECT_GT(between, 0) << "no timing put the overrun between the status and the data read";
  RecordProperty("timings_with_the_overrun_between_the_reads", between);
}

}  // namespace
}  // namespace trekbox::test
