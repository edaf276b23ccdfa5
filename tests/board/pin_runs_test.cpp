// The Board's pin sinks take a run of changes (PinSink::pins_run) as they
// take the same changes one by one: generated display traffic (bytes
// bit-banged at generated intervals, some shorter than the controller's
// minimums, resets and cut frames among them) and lamp changes, cut into runs
// at generated places, give the same display state, bytes with their times,
// timing checks, glass at each run's end (where a frame would be taken) and
// lamp histories.
#include <gtest/gtest.h>

#include <random>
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
// changed and the port's levels then.
class Traffic {
 public:
  explicit Traffic(uint32_t seed) : random_(seed) {}
  const std::vector<PinChange>& changes() const { return changes_; }

  void set(int pin, bool level) {
    const uint16_t bit = static_cast<uint16_t>(1u << pin);
    const uint16_t next = level ? static_cast<uint16_t>(levels_ | bit) : static_cast<uint16_t>(levels_ & ~bit);
    // A gap mostly above the minimums (100 ns and up), now and then shorter.
    t_ += random_() % 8 == 0 ? 20'000 + random_() % 80'000 : 100'000 + random_() % 400'000;
    if (next != levels_) changes_.push_back(PinChange{t_, static_cast<uint16_t>(next ^ levels_), next});
    levels_ = next;
  }
  uint32_t draw(uint32_t n) { return random_() % n; }

 private:
  std::mt19937 random_;
  std::vector<PinChange> changes_;
  uint16_t levels_ = 0;
  Picos t_ = 1'000'000;
};

// Display traffic on the Board's display pins, in Line order RES, SCE, D/C,
// SDIN, SCLK.
std::vector<PinChange> display_traffic(uint32_t seed) {
  Traffic w(seed);
  const auto& p = sim::wiring::kDisplay.pins;
  enum { kRes, kSce, kDc, kSdin, kSclk };
  w.set(p[kSce], true);
  w.set(p[kRes], true);
  for (int n = 0; n < 3000; ++n) {
    const uint32_t kind = w.draw(100);
    if (kind == 0) {  // a reset pulse
      w.set(p[kRes], false);
      w.set(p[kRes], true);
      continue;
    }
    const uint8_t value = static_cast<uint8_t>(kind < 10 ? 0x20 | w.draw(8) : w.draw(256));
    w.set(p[kSce], false);
    w.set(p[kDc], kind >= 10);
    const int bits = kind == 1 ? static_cast<int>(w.draw(8)) : 8;  // now and then a frame cut short
    for (int b = 0; b < bits; ++b) {
      w.set(p[kSdin], ((value << b) & 0x80) != 0);
      w.set(p[kSclk], true);
      w.set(p[kSclk], false);
    }
    w.set(p[kSce], true);
  }
  return w.changes();
}

std::vector<PinChange> lamp_traffic(uint32_t seed) {
  Traffic w(seed);
  for (int n = 0; n < 500; ++n) w.set(sim::wiring::kLamps.pins[w.draw(3)], w.draw(2) != 0);
  return w.changes();
}

// The changes cut into runs at generated places.
std::vector<std::pair<size_t, size_t>> cuts(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t at = 0; at < n;) {
    const size_t length = std::min(n - at, static_cast<size_t>(random() % 3000));
    runs.emplace_back(at, at + length);
    at += length;
  }
  return runs;
}

class PinRunsOnTheBoardsSinks : public testing::TestWithParam<uint32_t> {};

TEST_P(PinRunsOnTheBoardsSinks, TakeARunAsItsChangesOneByOne) {
  simchip::Chip& chip = simchip::Chip::instance();
  chip.set_image("");
  chip.power_on();
  const simchip::Port port = sim::wiring::kDisplay.port;
  lcd::LcdOnChip as_runs(chip, sim::wiring::kDisplay), one_by_one(chip, sim::wiring::kDisplay);
  const std::vector<PinChange> traffic = display_traffic(GetParam());
  size_t frames = 0;
  for (const auto& [from, to] : cuts(traffic.size(), GetParam())) {
    const std::span<const PinChange> run(traffic.data() + from, to - from);
    as_runs.pins_run(simchip::PinRun{port, run, 1, from, traffic.size()});
    for (const PinChange& c : run) one_by_one.pins_changed(port, c.changed, c.levels, c.time);
    // A frame taken at the run's end sees the same glass.
    ASSERT_TRUE(as_runs.model().glass() == one_by_one.model().glass()) << "after change " << to;
    ++frames;
  }
  EXPECT_GT(frames, 3u);
  const lcd::Pcd8544& a = as_runs.model();
  const lcd::Pcd8544& b = one_by_one.model();
  EXPECT_GT(a.bytes_received(), 1000u);
  EXPECT_GT(a.violation_count(), 0u) << "the traffic has intervals below the minimums";
  EXPECT_EQ(a.bytes(), b.bytes());
  EXPECT_EQ(a.bytes_received(), b.bytes_received());
  EXPECT_EQ(a.dropped_bytes(), b.dropped_bytes());
  EXPECT_EQ(a.resets(), b.resets());
  EXPECT_EQ(a.violation_count(), b.violation_count());
  EXPECT_EQ(a.shortest(), b.shortest());
  std::vector<uint8_t> state_a, state_b;
  a.state(state_a, traffic.back().time);
  b.state(state_b, traffic.back().time);
  EXPECT_EQ(state_a, state_b);

  sim::Lamps lamps_as_runs(chip, sim::wiring::kLamps), lamps_one_by_one(chip, sim::wiring::kLamps);
  const std::vector<PinChange> lamp_changes = lamp_traffic(GetParam());
  for (const auto& [from, to] : cuts(lamp_changes.size(), GetParam() + 1)) {
    const std::span<const PinChange> run(lamp_changes.data() + from, to - from);
    lamps_as_runs.pins_run(simchip::PinRun{sim::wiring::kLamps.port, run, 2, from, lamp_changes.size()});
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

INSTANTIATE_TEST_SUITE_P(GeneratedTraffic, PinRunsOnTheBoardsSinks, testing::Values(1u, 2u, 3u, 4u),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                           return "seed" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace trekbox::test
