// Interrupts at every block boundary of a section the main loop shares with
// the GPS handler, on the emulated core running the flashed image. One run
// goes through many epochs; for epoch k the interrupting byte is timed to
// complete at the k-th boundary of the section's window in the main loop's
// pass that reads it (a pass repeats the one before to the cycle while nothing
// else arrives, so its boundaries are known from the pass before), and the
// core's exception frame tells where the interrupt was really taken. What the
// host received is held to the document invariants at the end.
//
// The boundaries swept are the starts of the blocks the section executes (a
// block ends at every branch); the emulated core takes an interrupt at the
// instruction boundary at which it becomes pending.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "document_invariants.h"
#include "simchip/chip.h"
#include "simchip/elf_image.h"
#include "simchip/emulated_core.h"
#include "wire_session.h"

namespace trekbox::test {
namespace {

using simchip::EmulatedCore;
using simchip::Picos;
using simchip::seconds;

simchip::Chip& chip() { return simchip::Chip::instance(); }
EmulatedCore& core() { return *chip().emulated_core(); }

// The start of every block the core runs, with the device time it starts at.
// r3 is the copy loops' byte count, so (address, r3) names one boundary of
// the section, iteration included.
using Boundary = std::pair<uint32_t, uint32_t>;
struct BlockLog : EmulatedCore::Observer {
  std::vector<std::pair<Boundary, Picos>> blocks;
  void on_block(uint32_t address, uint32_t, uint32_t) override {
    blocks.push_back({{address, core().reg(simchip::CoreReg::R3)}, chip().now()});
  }
};

// Where the handler interrupted: the return address and r3 in its exception frame.
Boundary interrupted_at() {
  uint32_t frame[8] = {};
  core().read_memory(core().reg(simchip::CoreReg::Sp), frame, sizeof frame);
  return {frame[6] & ~1u, frame[3]};
}

struct SweepResult {
  size_t window = 0;                     // block boundaries in the window
  size_t runs = 0;                       // epochs swept
  std::set<Boundary> window_blocks;
  std::map<Boundary, size_t> taken;      // where the interrupt was taken, how often
  size_t covered = 0;                    // window boundaries an interrupt was taken at
  size_t section = 0, section_covered = 0;  // the same for the boundaries inside the function
  test::DocumentReport report;
  std::string describe() const {
    std::ostringstream s;
    s << runs << " epochs over a window of " << window << " block boundaries, interrupts taken at "
      << covered << " of them (" << section_covered << " of the " << section << " inside the function); "
      << report.trackpoints
      << " trackpoints, " << report.breaches.size() << " breaches";
    for (const auto& b : window_blocks)
      if (!taken.count(b)) s << "\n  not taken at " << std::hex << b.first << std::dec << " r3=" << b.second;
    for (const auto& [b, n] : taken)
      if (!window_blocks.count(b)) s << "\n  taken outside the window at " << std::hex << b.first << std::dec << " r3=" << b.second;
    if (!report.ok()) s << ":\n" << report.describe(3);
    return s.str();
  }
};

const test::Epoch& epoch(int n) {
  static std::map<int, test::Epoch> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, test::RideEpoch(n)).first;
  return it->second;
}

constexpr size_t kHeader = 369, kPoint = 124;
constexpr double kLinkScale = 4;  // both links four times their rate: shorter epochs, same code paths

// The snapshot of the sentence pair (Fix_TakeSnapshot) and its retry: each
// epoch's $GPRMC is stored by its LF while the main loop copies the pair.
SweepResult sweep_snapshot(const std::string& image) {
  chip().set_image(image);
  test::Session s({.link_scale = kLinkScale});
  s.power_on();
  const auto fn = core().image().symbol("Fix_TakeSnapshot");
  const auto handler = core().image().symbol("USART2_IRQHandler");
  SweepResult result;
  if (!fn || !handler) {
    ADD_FAILURE() << "Fix_TakeSnapshot or USART2_IRQHandler missing from the image";
    return result;
  }
  s.host("g", s.now() + seconds(0.001));
  const auto& first = epoch(0);
  // Each epoch's $GPVTG ahead of its $GPRMC, so that the fix converted at
  // the $GPRMC's end has its own epoch's speed.
  s.gps(first.vtg + first.rmc, s.now() + seconds(0.002));
  EXPECT_TRUE(s.run_until_received(kHeader + kPoint, s.now() + seconds(0.5))) << "the first trackpoint";

  // One quiet pass with the observer: the window's blocks, from the
  // function's entry to a few blocks past its return, relative to the entry.
  std::vector<std::pair<Boundary, Picos>> window;
  {
    BlockLog log;
    core().set_observer(&log);
    s.run_for(seconds(0.008));
    core().set_observer(nullptr);
    size_t entry = log.blocks.size();
    for (size_t i = 0; i < log.blocks.size(); ++i)
      if (log.blocks[i].first.first == fn->address) {
        entry = i;
        break;
      }
    bool returned = false;
    size_t after = 0;
    for (size_t i = entry; i < log.blocks.size() && after < 6; ++i) {
      const auto [b, t] = log.blocks[i];
      const uint32_t a = b.first;
      const bool inside = a >= fn->address && a < fn->address + fn->size;
      if (i > entry && a == fn->address) break;
      if (!inside) returned = true;
      if (returned) ++after;
      window.emplace_back(b, t - log.blocks[entry].second);
    }
  }
  result.window = window.size();
  for (const auto& [b, t] : window) result.window_blocks.insert(b);
  EXPECT_GT(window.size(), 64u) << "the copy loops did not show";

  // The first epoch calibrates: how far past its target the interrupt came
  // (the receiver's flag and the core's block boundaries), taken off the rest.
  Picos bias = 0;
  for (size_t step = 0; step <= window.size(); ++step) {
    const size_t k = step == 0 ? 0 : step - 1;
    const auto& e = epoch(static_cast<int>(step) + 1);
    // The $GPVTG and all of the $GPRMC but its LF, then the pass's period
    // read off two entries.
    const Picos sent = s.gps(e.vtg + e.rmc.substr(0, e.rmc.size() - 1), s.now());
    s.run_until(sent + s.gps_char() / 2);
    int entries = 0;
    Picos previous = 0;
    bool armed = false;
    Boundary at{};
    core().set_breakpoints({fn->address});
    core().set_stop_handler([&](EmulatedCore::Stop) {
      if (!armed) {
        const Picos now = chip().now();
        if (++entries == 2) {
          // The next pass's entry, one period on; the LF completes at the
          // k-th boundary of its window.
          const Picos target = now + (now - previous) + window[k].second - bias;
          // The receiver sets RXNE at its last sample of the stop bit (9/16
          // of it), here half a cycle before the boundary.
          const Picos half_cycle = simchip::kPicosPerSecond / chip().hclk_hz() / 2;
          s.gps("\n", target - s.gps_char() * 153 / 160 - half_cycle);
          armed = true;
          core().set_breakpoints({handler->address});
        }
        previous = now;
      } else {
        at = interrupted_at();
        core().set_breakpoints({});
      }
    });
    s.run_for(seconds(0.03));
    core().set_stop_handler(nullptr);
    core().set_breakpoints({});
    if (step == 0) {
      for (const auto& [b, t] : window)
        if (b == at) {
          bias = t - window[0].second;
          break;
        }
    } else {
      ++result.runs;
      ++result.taken[at];
    }
    EXPECT_TRUE(s.run_until_received(kHeader + (step + 2) * kPoint, s.now() + seconds(0.05)))
        << "trackpoint of epoch " << step + 1;
  }
  const auto inside = [&](const Boundary& b) { return b.first >= fn->address && b.first < fn->address + fn->size; };
  for (const auto& [b, n] : result.taken)
    if (result.window_blocks.count(b)) {
      result.covered += 1;
      if (inside(b)) result.section_covered += 1;
    }
  for (const auto& b : result.window_blocks) result.section += inside(b) ? 1 : 0;
  s.run_for(seconds(0.01));
  result.report = test::CheckDocuments(s.log());
  chip().set_image("");
  return result;
}

std::string image_path() { return simchip::find_image(TREKBOX_IMAGE_DIR).string(); }

TEST(InterruptsAtEveryBoundary, SnapshotOfTheSentencePairAndItsRetry) {
  const std::string image = image_path();
  ASSERT_FALSE(image.empty()) << "no trekbox.elf under " << TREKBOX_IMAGE_DIR;
  const SweepResult r = sweep_snapshot(image);
  std::printf("snapshot of the sentence pair: %s\n", r.describe().c_str());
  // Every boundary of the two copy loops and the retry's test: all of the
  // function's but its first block and its return (an interrupt due there is
  // taken a block before or after, in the caller); past the return the blocks
  // depend on each epoch's data.
  EXPECT_GE(r.section_covered + 2, r.section) << r.describe();
  EXPECT_EQ(r.report.trackpoints, r.runs + 2);
  EXPECT_TRUE(r.report.ok()) << r.describe();
}

}  // namespace
}  // namespace trekbox::test
