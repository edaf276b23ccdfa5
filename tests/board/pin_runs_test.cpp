// The Board's pin sinks take a run of changes (PinSink::pins_run) as they
// take the same changes one by one: generated display traffic (bytes
// bit-banged at generated intervals, some shorter than the controller's
// minimums, resets and cut frames among them), recorded once and replayed
// many times with generated gaps (the display's sink takes most of those at
// once), and lamp changes, cut into runs at generated places, give the same
// display state, bytes with their times, timing checks, glass between the
// runs (where a frame would be taken) and lamp histories.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <tuple>
#include <vector>

#include "board/lamps.h"
#include "board/wiring.h"
#include "lcd/on_chip.h"
#include "simchip/chip.h"

namespace trekbox::test {
namespace {

using simchip::PinChange;
using simchip::Picos;

// A port's changes as a bit-banging host makes them: each with the pins that
// changed and the port's levels then, a generated interval after the one
// before.
class Traffic {
 public:
  // One interval in `short_every` is shorter than the minimums (none: 0).
  Traffic(uint32_t seed, uint32_t short_every) : random_(seed), short_every_(short_every) {}
  const std::vector<PinChange>& changes() const { return changes_; }

  void set(int pin, bool level) {
    const uint16_t bit = static_cast<uint16_t>(1u << pin);
    const uint16_t next = level ? static_cast<uint16_t>(levels_ | bit) : static_cast<uint16_t>(levels_ & ~bit);
    // Mostly above the minimums (100 ns and up), now and then shorter.
    const bool short_one = short_every_ != 0 && random_() % short_every_ == 0;
    const Picos interval = short_one ? 20'000 + random_() % 80'000 : 250'000 + random_() % 400'000;
    t_ += interval;
    if (next != levels_) changes_.push_back(PinChange{t_, static_cast<uint16_t>(next ^ levels_), next});
    levels_ = next;
  }
  uint32_t draw(uint32_t n) { return random_() % n; }

 private:
  std::mt19937 random_;
  uint32_t short_every_;
  std::vector<PinChange> changes_;
  uint16_t levels_ = 0;
  Picos t_ = 1'000'000;
};

// Display traffic on the Board's display pins, in Line order RES, SCE, D/C,
// SDIN, SCLK: `count` bytes, commands and data, with resets and frames cut
// short among them now and then.
std::vector<PinChange> display_traffic(uint32_t seed, int count, uint32_t short_every) {
  Traffic w(seed, short_every);
  const auto& p = sim::wiring::kDisplay.pins;
  enum { kRes, kSce, kDc, kSdin, kSclk };
  w.set(p[kSce], true);
  w.set(p[kRes], true);
  for (int n = 0; n < count; ++n) {
    const uint32_t kind = w.draw(100);
    if (kind == 0) {  // a reset pulse
      w.set(p[kRes], false);
      w.set(p[kRes], true);
      continue;
    }
    const uint8_t value = static_cast<uint8_t>(kind < 10 ? 0x20 | w.draw(8) : w.draw(256));
    w.set(p[kSce], false);
    w.set(p[kDc], kind >= 10);
    const int bits = kind == 1 ? static_cast<int>(w.draw(8)) : 8;
    for (int b = 0; b < bits; ++b) {
      w.set(p[kSdin], ((value << b) & 0x80) != 0);
      w.set(p[kSclk], true);
      w.set(p[kSclk], false);
    }
    w.set(p[kSce], true);
  }
  return w.changes();
}

// A flush of the whole display RAM as the firmware makes it: the basic
// instruction set and the address of the first column and bank, then all
// 504 bytes, no interval below the minimums. Made twice, the second one's
// changes: a flush that begins in the levels it leaves, as a pass does.
std::vector<PinChange> flush_traffic(uint32_t seed) {
  Traffic w(seed, 0);
  const auto& p = sim::wiring::kDisplay.pins;
  enum { kRes, kSce, kDc, kSdin, kSclk };
  std::vector<uint8_t> bytes = {0x20, 0x40, 0x80};  // the basic set, bank 0, column 0
  for (int n = 0; n < lcd::kColumns * lcd::kBanks; ++n) bytes.push_back(static_cast<uint8_t>(w.draw(256)));
  w.set(p[kRes], true);
  w.set(p[kSce], true);
  size_t first = 0;
  for (int flush = 0; flush < 2; ++flush) {
    first = w.changes().size();
    for (size_t n = 0; n < bytes.size(); ++n) {
      w.set(p[kSce], false);
      w.set(p[kDc], n >= 3);
      for (int b = 0; b < 8; ++b) {
        w.set(p[kSdin], ((bytes[n] << b) & 0x80) != 0);
        w.set(p[kSclk], true);
        w.set(p[kSclk], false);
      }
      w.set(p[kSce], true);
    }
  }
  return {w.changes().begin() + static_cast<std::ptrdiff_t>(first), w.changes().end()};
}

std::vector<PinChange> lamp_traffic(uint32_t seed) {
  Traffic w(seed, 8);
  for (int n = 0; n < 500; ++n) w.set(sim::wiring::kLamps.pins[w.draw(3)], w.draw(2) != 0);
  return w.changes();
}

// The changes cut into runs at generated places.
std::vector<std::pair<size_t, size_t>> cuts(size_t n, std::mt19937& random) {
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t at = 0; at < n;) {
    const size_t length = std::min(n - at, static_cast<size_t>(1 + random() % 400));
    runs.emplace_back(at, at + length);
    at += length;
  }
  return runs;
}

// A recorded sequence replayed at `start` with generated gaps: the
// sequence's intervals, each now and then longer (a handler in between),
// and in some replays a few shorter (new shortest intervals, violations).
std::vector<PinChange> replayed(const std::vector<PinChange>& recorded, Picos start, std::mt19937& random) {
  std::vector<PinChange> out = recorded;
  const bool some_shorter = random() % 4 == 0;
  Picos t = start;
  for (size_t i = 0; i < out.size(); ++i) {
    Picos interval = i == 0 ? 0 : recorded[i].time - recorded[i - 1].time;
    if (random() % 50 == 0) interval += static_cast<Picos>(random() % 20'000'000);
    if (some_shorter && random() % 2000 == 0) interval = 20'000 + static_cast<Picos>(random() % 200'000);
    t += interval;
    out[i].time = t;
  }
  return out;
}

// The display model fed as runs and fed one change at a time tell the same
// story: bytes, timing account, glass and whole state.
void expect_same_account(const lcd::Pcd8544& a, const lcd::Pcd8544& b, Picos t) {
  EXPECT_EQ(a.bytes(), b.bytes());
  EXPECT_EQ(a.bytes_received(), b.bytes_received());
  EXPECT_EQ(a.dropped_bytes(), b.dropped_bytes());
  EXPECT_EQ(a.resets(), b.resets());
  EXPECT_EQ(a.violation_count(), b.violation_count());
  EXPECT_EQ(a.timing_report(), b.timing_report());
  EXPECT_EQ(a.shortest(), b.shortest());
  EXPECT_TRUE(a.glass() == b.glass());
  std::vector<uint8_t> state_a, state_b;
  a.state(state_a, t);
  b.state(state_b, t);
  EXPECT_EQ(state_a, state_b);
}

class PinRunsOnTheBoardsSinks : public testing::TestWithParam<uint32_t> {};

TEST_P(PinRunsOnTheBoardsSinks, TakeARunAsItsChangesOneByOne) {
  simchip::Chip& chip = simchip::Chip::instance();
  chip.set_image("");
  chip.power_on();
  std::mt19937 random(GetParam());
  const simchip::Port port = sim::wiring::kDisplay.port;
  lcd::LcdOnChip as_runs(chip, sim::wiring::kDisplay), one_by_one(chip, sim::wiring::kDisplay);
  // Two recorded sequences (after a set-up of the controller, flushes), each
  // replayed again and again at generated instants with generated gaps, in
  // runs cut at generated places, now and then with a change of the port
  // alone between them.
  const std::vector<PinChange> setup = display_traffic(GetParam(), 40, 8);
  std::vector<std::vector<PinChange>> recorded = {flush_traffic(GetParam() + 10), flush_traffic(GetParam() + 20)};
  Picos t = 0;
  size_t frames = 0, changes = 0;
  auto deliver = [&](uint64_t recording, const std::vector<PinChange>& run) {
    for (const auto& [from, to] : cuts(run.size(), random)) {
      const std::span<const PinChange> part(run.data() + from, to - from);
      as_runs.pins_run(simchip::PinRun{port, part, recording, from, run.size()});
      for (const PinChange& c : part) one_by_one.pins_changed(port, c.changed, c.levels, c.time);
    }
    changes += run.size();
    t = run.back().time;
  };
  deliver(0, setup);
  constexpr int kPasses = 100;
  for (int pass = 0; pass < kPasses; ++pass) {
    const uint32_t which = random() % 5 == 0 ? 1 : 0;
    // Now and then right after the pass before: checks from its last edges.
    const Picos after = random() % 3 == 0 ? 20'000 + static_cast<Picos>(random() % 150'000)
                                          : 1'000'000 + static_cast<Picos>(random() % 5'000'000);
    deliver(1 + which, replayed(recorded[which], t + after, random));
    // A frame is taken between passes: the same glass either way.
    if (random() % 3 == 0) {
      ASSERT_TRUE(as_runs.model().glass() == one_by_one.model().glass()) << "after pass " << pass;
      ++frames;
    }
  }
  EXPECT_GT(frames, 3u);
  EXPECT_GT(as_runs.runs_taken(), 5u) << "replays taken at once";
  EXPECT_LT(as_runs.runs_taken(), kPasses - 10u) << "others decoded";
  const lcd::Pcd8544& a = as_runs.model();
  EXPECT_GT(a.bytes_received(), 10'000u);
  EXPECT_GT(a.violation_count(), 0u) << "the traffic has intervals below the minimums";
  expect_same_account(a, one_by_one.model(), t);
  std::printf("%zu changes, %llu runs taken at once, %llu bytes, %llu violations\n", changes,
              static_cast<unsigned long long>(as_runs.runs_taken()),
              static_cast<unsigned long long>(a.bytes_received()), static_cast<unsigned long long>(a.violation_count()));

  sim::Lamps lamps_as_runs(chip, sim::wiring::kLamps), lamps_one_by_one(chip, sim::wiring::kLamps);
  const std::vector<PinChange> lamp_changes = lamp_traffic(GetParam());
  for (const auto& [from, to] : cuts(lamp_changes.size(), random)) {
    const std::span<const PinChange> run(lamp_changes.data() + from, to - from);
    lamps_as_runs.pins_run(simchip::PinRun{sim::wiring::kLamps.port, run, 3, from, lamp_changes.size()});
    for (const PinChange& c : run) lamps_one_by_one.pins_changed(sim::wiring::kLamps.port, c.changed, c.levels, c.time);
  }
  const auto runs_csv = lamps_as_runs.changes(), one_csv = lamps_one_by_one.changes();
  EXPECT_GT(runs_csv.size(), 100u);
  ASSERT_EQ(runs_csv.size(), one_csv.size());
  for (size_t i = 0; i < runs_csv.size(); ++i) {
    EXPECT_EQ(runs_csv[i].time, one_csv[i].time);
    EXPECT_EQ(runs_csv[i].lamp, one_csv[i].lamp);
    EXPECT_EQ(runs_csv[i].level, one_csv[i].level);
  }
}

// Replays as the native core makes them: each change at its recorded cycles
// from the replay's start at 72 MHz (a cycle is no whole number of
// picoseconds) from a generated clock phase, the pieces after the first now
// and then shifted by a handler's cycles, handed over with their cycles and
// the clock (PinRun::cycles, hz), and either with their times or with each
// piece's clock instead (PinRun::clock; the times then zero, so that a time
// not worked out from the clock shows). The display takes them at once by the
// cycles' bound, and its glass looked at inside a run is the glass of the
// changes so far.
class ClockedRuns : public testing::TestWithParam<std::tuple<uint32_t, bool>> {};

TEST_P(ClockedRuns, TakeARunWithItsCyclesAsItsChangesOneByOne) {
  const auto [seed, clocked] = GetParam();
  simchip::Chip& chip = simchip::Chip::instance();
  chip.set_image("");
  chip.power_on();
  std::mt19937 random(seed);
  const simchip::Port port = sim::wiring::kDisplay.port;
  lcd::LcdOnChip as_runs(chip, sim::wiring::kDisplay), one_by_one(chip, sim::wiring::kDisplay);
  constexpr uint64_t kHz = 72'000'000;
  constexpr unsigned __int128 kPicos = 1'000'000'000'000u;
  // Two flushes' changes, and their cycles from the first change.
  std::vector<std::vector<PinChange>> recorded = {flush_traffic(seed + 10), flush_traffic(seed + 20)};
  std::vector<std::vector<uint64_t>> cycles(2);
  for (size_t r = 0; r < 2; ++r) {
    for (const PinChange& c : recorded[r]) {
      cycles[r].push_back(static_cast<uint64_t>((c.time - recorded[r].front().time) * kHz / 1'000'000'000'000));
    }
  }
  const std::vector<PinChange> setup = display_traffic(seed, 40, 0);
  for (const PinChange& c : setup) {
    as_runs.pins_changed(port, c.changed, c.levels, c.time);
    one_by_one.pins_changed(port, c.changed, c.levels, c.time);
  }
  Picos t = setup.back().time;
  size_t glances = 0;
  constexpr int kPasses = 60;
  for (int pass = 0; pass < kPasses; ++pass) {
    const size_t which = random() % 5 == 0 ? 1 : 0;
    const std::vector<uint64_t>& c = cycles[which];
    // The clock at the replay's start: whole picoseconds and a phase.
    const Picos start = t + 1'000'000 + static_cast<Picos>(random() % 5'000'000);
    const uint64_t phase = random() % kHz;
    uint64_t handlers = 0;  // cycles of the handlers taken so far
    const auto pieces = cuts(recorded[which].size(), random);
    // In one pass of three the glass is looked at once inside it (as a
    // harness's turn would).
    const size_t glance = random() % 3 == 0 ? random() % pieces.size() : pieces.size();
    for (size_t n = 0; n < pieces.size(); ++n) {
      const auto [from, to] = pieces[n];
      if (n > 0 && random() % 4 == 0) handlers += 200 + random() % 5000;
      // The clock at the piece's first change.
      const unsigned __int128 at = phase + (c[from] + handlers) * kPicos;
      const simchip::PinRunClock clock{start + static_cast<Picos>(at / kHz), static_cast<uint64_t>(at % kHz), c[from],
                                       kHz};
      std::vector<PinChange> part(recorded[which].begin() + static_cast<std::ptrdiff_t>(from),
                                  recorded[which].begin() + static_cast<std::ptrdiff_t>(to));
      for (size_t k = 0; k < part.size(); ++k) part[k].time = clock.at(c[from + k]);
      for (const PinChange& ch : part) one_by_one.pins_changed(port, ch.changed, ch.levels, ch.time);
      t = part.back().time;
      if (clocked) {
        for (PinChange& ch : part) ch.time = 0;
      }
      as_runs.pins_run(simchip::PinRun{port, part, 1 + which, from, c.size(), c, kHz, clocked ? &clock : nullptr});
      if (n == glance && n + 1 < pieces.size()) {
        ASSERT_TRUE(as_runs.glass() == one_by_one.model().glass()) << "inside pass " << pass;
        ++glances;
      }
    }
  }
  EXPECT_GT(glances, 3u);
  EXPECT_GT(as_runs.runs_taken(), kPasses / 4u) << "replays taken at once";
  expect_same_account(as_runs.model(), one_by_one.model(), t);
}

INSTANTIATE_TEST_SUITE_P(GeneratedTraffic, ClockedRuns, testing::Combine(testing::Values(1u, 2u, 3u), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<uint32_t, bool>>& info) {
                           return "seed" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_clocked" : "_timed");
                         });

INSTANTIATE_TEST_SUITE_P(GeneratedTraffic, PinRunsOnTheBoardsSinks, testing::Values(1u, 2u, 3u, 4u),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                           return "seed" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace trekbox::test
