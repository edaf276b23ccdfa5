// The native core's replay of main-loop passes inside receiver bursts, on a
// firmware in miniature (replay_firmware.cpp): the pins' edges, their times
// and the memory the firmware ends with are the same with skipping on as with
// every pass run, while passes are replayed; and when the receive handler
// writes what the main loop reads on ordinary bytes, the replays end part way
// and everything is still the same. Watched by a sink, the replayed passes'
// edges reach it as runs, at the times the writes one by one give.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "simchip/chip.h"

namespace trekbox::test {
namespace {

using simchip::Chip;
using simchip::Picos;
using simchip::PinEdge;
using simchip::Port;

struct Outcome {
  std::vector<PinEdge> edges;
  uint64_t replayed = 0, with_pin_runs = 0, ended_part_way = 0;
};

// How the edges are watched: a function observer (the replay writes the
// registers one by one) or a sink (it hands the sink runs).
enum class Watch { kObserver, kSink };

// Each change a sink is told of, as edges.
class EdgeSink : public simchip::PinSink {
 public:
  explicit EdgeSink(std::vector<PinEdge>& edges) : edges_(edges) {}
  void pins_changed(Port port, uint16_t changed, uint16_t levels, Picos t) override {
    for (int pin = 0; pin < 16; ++pin) {
      if (changed & (1u << pin)) edges_.push_back(PinEdge{port, pin, ((levels >> pin) & 1u) != 0, t});
    }
  }

 private:
  std::vector<PinEdge>& edges_;
};

// Lines sent in bursts (some bytes garbled), the firmware run for `until`.
// With `wire_only_turns` the harness's turns look at nothing but the pins
// (Chip::set_wire_only_turns): replays go on across them.
// With `nosy` the main loop writes what the handler reads for part of each
// pass.
Outcome run(bool skipping, bool touchy, uint32_t seed, double until, Watch watch = Watch::kObserver,
            bool wire_only_turns = false, bool nosy = false) {
  Chip& chip = Chip::instance();
  chip.set_skipping(skipping);
  chip.power_on({.crystal = false});
  chip.set_wire_only_turns(wire_only_turns);
  chip.set_input_level(Port::B, 0, touchy);
  chip.set_input_level(Port::B, 1, nosy);
  Outcome out;
  EdgeSink sink(out.edges);
  const int id = watch == Watch::kSink ? chip.add_pin_sink(Port::A, 0x00E0, sink)
                                       : chip.add_pin_observer(Port::A, 0x00E0, [&out](const PinEdge& e) { out.edges.push_back(e); });
  std::mt19937 rng(seed);
  Picos at = simchip::seconds(0.01);
  for (int burst = 0; at < simchip::seconds(until); ++burst) {
    std::string text;
    const int lines = 1 + static_cast<int>(rng() % 3);
    for (int l = 0; l < lines; ++l) {
      std::string line = "$LINE," + std::to_string(burst) + "," + std::to_string(rng() % 100000) + "\n";
      if (rng() % 4 == 0) line[rng() % line.size()] = static_cast<char>(rng());
      text += line;
    }
    chip.uart(2).device_send(std::vector<uint8_t>(text.begin(), text.end()), 9600, at);
    at += simchip::seconds(0.05 + 0.001 * static_cast<double>(rng() % 200));
  }
  // In steps, so that replays meet the run's end part way.
  for (Picos t = 0; t < simchip::seconds(until);) {
    t += simchip::seconds(0.0007 * static_cast<double>(1 + rng() % 50));
    chip.run_until(t);
  }
  out.replayed = chip.native_passes_replayed();
  out.with_pin_runs = chip.native_passes_with_pin_runs();
  out.ended_part_way = chip.native_replays_ended_part_way();
  chip.remove_pin_observer(id);
  EXPECT_TRUE(chip.chip_faults().empty()) << chip.chip_faults().front();
  chip.set_skipping(true);
  return out;
}

bool same_edges(const std::vector<PinEdge>& a, const std::vector<PinEdge>& b) {
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i].time != b[i].time || a[i].pin != b[i].pin || a[i].level != b[i].level || a[i].port != b[i].port) {
      ADD_FAILURE() << "edge " << i << " of " << a.size() << " differs: at " << a[i].time << " and " << b[i].time
                    << ", pin " << a[i].pin << " and " << b[i].pin;
      return false;
    }
  }
  return a.size() == b.size();
}

class NativeReplay : public ::testing::TestWithParam<uint32_t> {};

TEST_P(NativeReplay, PassesReplayedInBurstsGiveTheSameEdges) {
  const Outcome exact = run(false, false, GetParam(), 1.0);
  const Outcome skipping = run(true, false, GetParam(), 1.0);
  EXPECT_GT(exact.edges.size(), 20000u);
  EXPECT_EQ(exact.replayed, 0u);
  EXPECT_TRUE(same_edges(skipping.edges, exact.edges)) << skipping.edges.size() << " edges, " << exact.edges.size();
  EXPECT_GT(skipping.replayed, 100u);
}

TEST_P(NativeReplay, PassesReplayedAsPinRunsGiveTheSameChangesAtTheSameTimes) {
  const Outcome exact = run(false, false, GetParam(), 1.0, Watch::kSink);
  const Outcome skipping = run(true, false, GetParam(), 1.0, Watch::kSink);
  const Outcome observed = run(true, false, GetParam(), 1.0, Watch::kObserver);
  EXPECT_GT(exact.edges.size(), 20000u);
  EXPECT_TRUE(same_edges(skipping.edges, exact.edges)) << skipping.edges.size() << " edges, " << exact.edges.size();
  EXPECT_GT(skipping.with_pin_runs, 100u);
  EXPECT_EQ(observed.with_pin_runs, 0u);  // a function observer takes no runs
}

TEST_P(NativeReplay, AHandlerWritingTheMainLoopsViewEndsReplaysAndChangesNothing) {
  const Outcome plain = run(true, false, GetParam(), 1.0);
  const Outcome exact = run(false, true, GetParam(), 1.0);
  const Outcome skipping = run(true, true, GetParam(), 1.0);
  EXPECT_TRUE(same_edges(skipping.edges, exact.edges)) << skipping.edges.size() << " edges, " << exact.edges.size();
  // Every byte now changes the view, where the plain handler changes it only
  // at line ends: a replay ends at the first byte that comes, and a pass
  // recorded across one is not replayed, so fewer passes are.
  EXPECT_GT(skipping.ended_part_way, 0u);
  EXPECT_LT(skipping.replayed, plain.replayed);
  // The same with the runs: a replay ended part way hands over only what
  // came before its end.
  const Outcome exact_sink = run(false, true, GetParam(), 1.0, Watch::kSink);
  const Outcome skipping_sink = run(true, true, GetParam(), 1.0, Watch::kSink);
  EXPECT_TRUE(same_edges(skipping_sink.edges, exact_sink.edges));
  EXPECT_GT(skipping_sink.ended_part_way, 0u);
}

TEST_P(NativeReplay, AMainLoopWritingWhatAHandlerReadsInsideItsPassesMakesTheHandlersRunExactly) {
  // The key is back to nothing at every pass's end: the passes repeat, but a
  // byte stored while it is set differs, so the handler may run only where
  // the pass ran it for real (a replay ends at the first interrupt due).
  for (const Watch watch : {Watch::kSink, Watch::kObserver}) {
    const Outcome exact = run(false, false, GetParam(), 1.0, watch, false, true);
    const Outcome skipping = run(true, false, GetParam(), 1.0, watch, false, true);
    EXPECT_TRUE(same_edges(skipping.edges, exact.edges)) << skipping.edges.size() << " edges, " << exact.edges.size();
    EXPECT_GT(skipping.replayed, 0u);
    EXPECT_GT(skipping.ended_part_way, 0u);
  }
}

TEST_P(NativeReplay, ReplaysGoingOnAcrossTurnsThatSeeOnlyTheWiresGiveTheSameChangesAtTheSameTimes) {
  // The turns come every 0.7 to 35 ms, most of them inside a pass.
  for (const Watch watch : {Watch::kSink, Watch::kObserver}) {
    const Outcome exact = run(false, false, GetParam(), 1.0, watch, true);
    const Outcome stopping = run(true, false, GetParam(), 1.0, watch);
    const Outcome across = run(true, false, GetParam(), 1.0, watch, true);
    EXPECT_TRUE(same_edges(across.edges, exact.edges)) << across.edges.size() << " edges, " << exact.edges.size();
    EXPECT_EQ(exact.replayed, 0u);
    // A pass that would meet a turn is run for real otherwise.
    EXPECT_GT(across.replayed, stopping.replayed);
  }
  // A handler that writes the view ends the replays as before.
  const Outcome exact = run(false, true, GetParam(), 1.0, Watch::kSink, true);
  const Outcome across = run(true, true, GetParam(), 1.0, Watch::kSink, true);
  EXPECT_TRUE(same_edges(across.edges, exact.edges));
  EXPECT_GT(across.ended_part_way, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, NativeReplay, ::testing::Values(1u, 2u, 3u));

}  // namespace
}  // namespace trekbox::test
