// The serial handlers' worst cases on the real image against the character
// times they must keep up with, and the RAM they leave for the stack.
#include <gtest/gtest.h>

#include "image_fixture.h"

namespace trekbox::bench {
namespace {

using ImageBudget = ImageTest;

std::string describe(const Measured& m, const Clock& clock) {
  Bounds b = bounds(m.counts, clock, true);
  return m.label + ": " + std::to_string(m.counts.instructions) + " instructions, " +
         std::to_string(b.lower_cycles) + " to " + std::to_string(b.upper_cycles) + " cycles at " +
         clock.name + " = " + std::to_string(b.upper_seconds * 1e6) + " us at most";
}

const Measured* find(const HandlerRuns& h, const std::string& prefix) {
  for (const auto& r : h.runs)
    if (r.label.rfind(prefix, 0) == 0) return &r;
  return nullptr;
}

// Each GPS byte must be taken before the next completes: one 9600-baud
// character, at the slowest clock the board can run on.
TEST_F(ImageBudget, GpsHandlerKeepsUpWithTheReceiverEvenAtTheFallbackClock) {
  const HandlerRuns& h = usart2();
  TREKBOX_REQUIRE_MEASURED(h.missing);
  ASSERT_FALSE(h.runs.empty());
  for (const auto& r : h.runs) {
    Bounds b = bounds(r.counts, kClock8, true);
    EXPECT_LE(b.upper_seconds, char_time(kGpsBaud)) << describe(r, kClock8);
  }
  // The search covers each way of writing the checksum's last digit.
  for (const char* line : {"line end of a stored $GPRMC", "line end of the longest $GPRMC kept"})
    for (const char* digit : {"a decimal digit", "an upper-case letter", "a lower-case letter"})
      EXPECT_NE(find(h, std::string(line) + ", checksum ending in " + digit), nullptr) << line << ": " << digit;
  const Measured* stored = find(h, "line end of a stored $GPRMC");
  const Measured* ordinary = find(h, "ordinary byte");
  ASSERT_NE(stored, nullptr);
  ASSERT_NE(ordinary, nullptr);
  EXPECT_GT(stored->counts.instructions, ordinary->counts.instructions) << "the line end was not followed";
}

// Both handlers run at priority 0, so a host byte that completes while the GPS
// handler runs waits for it: the next host byte completes one host character
// later and overruns the first unless the GPS handler and the host handler's
// own entry fit in that time. Every GPS handler run fits in half of it at the
// fallback clock, which leaves the rest to the host handler.
TEST_F(ImageBudget, GpsHandlerLeavesHalfAHostCharacterAtTheFallbackClock) {
  const HandlerRuns& h = usart2();
  TREKBOX_REQUIRE_MEASURED(h.missing);
  ASSERT_FALSE(h.runs.empty());
  for (const auto& r : h.runs) {
    Bounds b = bounds(r.counts, kClock8, true);
    EXPECT_LE(b.upper_seconds, char_time(kHostBaud) / 2) << describe(r, kClock8);
  }
}

// Each host byte must be handled within one 115200-baud character at 72 MHz:
// commands, transmit steps and the first byte of each template alike.
TEST_F(ImageBudget, HostLinkHandlerKeepsUpWithTheHostPortAt72MHz) {
  const HandlerRuns& h = usart1();
  TREKBOX_REQUIRE_MEASURED(h.missing);
  for (const char* path : {"byte 'g' in state 0", "one transmit step", "first byte of a trackpoint",
                           "first byte of the footer"})
    EXPECT_NE(find(h, path), nullptr) << "the recording never went through: " << path;
  for (const auto& r : h.runs) {
    Bounds b = bounds(r.counts, kClock72, true);
    EXPECT_LE(b.upper_seconds, char_time(kHostBaud)) << describe(r, kClock72);
  }
}

// The linker places data and zero-initialised data; what it cannot see is how
// deep the main loop and a handler on top of it go.
TEST_F(ImageBudget, RamHoldsTheDataAndTheDeepestStack) {
  LoopRuns loop = measure_loop(image());
  TREKBOX_REQUIRE_MEASURED(loop.missing);
  const HandlerRuns& gps = usart2();
  const HandlerRuns& host = usart1();
  TREKBOX_REQUIRE_MEASURED(gps.missing);
  TREKBOX_REQUIRE_MEASURED(host.missing);
  Footprint fp = footprint(image());
  uint32_t stack = loop.main_stack + std::max(gps.max_stack(), host.max_stack());
  EXPECT_GT(loop.main_stack, 0u);
  EXPECT_LE(fp.flash, kFlashSize);
  EXPECT_LE(fp.data + fp.bss + stack, kRamSize)
      << "data " << fp.data << " + bss " << fp.bss << " + stack " << stack;
}

}  // namespace
}  // namespace trekbox::bench
