// The pins of a replayed pass handed to the sinks as runs, on the image and on
// the native core (the firmware compiled for the PC, at its 72 MHz clock, where
// a cycle is no whole number of picoseconds): the
// same run of the board, once as it is (the display's and the lamps' pin
// changes of replayed passes reach their sinks as runs) and once with a
// second watcher on each of their ports (a function observer on a pin no one
// drives), which makes the replay write the registers one by one and the
// sinks take each change alone. The receiver's sentences, noise bytes between
// them and the host's commands come at generated instants, so that the
// handlers taken inside replayed passes (the gaps in the runs) fall at other
// places in every case. Both must see the same: the display's bytes with
// their times, its timing checks, the glass at every step (the GIF's frames
// and their instants) and every lamp change (the lamps CSV).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/wiring.h"
#include "nmea/nmea.h"
#include "simchip/elf_image.h"
#include "simchip/emulated_core.h"

namespace trekbox::test {
namespace {

using simchip::Picos;
using simchip::seconds;

struct Seen {
  std::vector<lcd::Pcd8544::Byte> bytes;
  uint64_t bytes_received = 0, violations = 0, dropped = 0;
  std::map<std::string, Picos> shortest;
  std::vector<std::pair<Picos, lcd::Glass>> frames;  // the glass at each step where it changed
  std::vector<sim::Lamps::Change> lamps;
  uint64_t replayed = 0, with_runs = 0;
};

constexpr Picos kStep = 10'000'000'000;  // 10 ms, the tool's step

Seen run(const std::string& image, uint32_t seed, bool runs) {
  simchip::Chip& chip = simchip::Chip::instance();
  chip.set_image(image);
  sim::Board board;
  // The second watchers: on pins nothing drives, so they are never called.
  int extra[2] = {-1, -1};
  if (!runs) {
    extra[0] = chip.add_pin_observer(simchip::Port::A, 1u << 0, [](const simchip::PinEdge&) {});
    extra[1] = chip.add_pin_observer(simchip::Port::B, 1u << 0, [](const simchip::PinEdge&) {});
  }
  board.power_on();
  std::mt19937 random(seed);
  auto between = [&random](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
  // A fix a second with the time moving on (the page changes), each at a
  // generated instant, some noise bytes after it, and the host's "g" and "p".
  sim::nmea::Fix fix;
  fix.valid = true;
  fix.date = "120610";
  fix.lat_deg = 52.0142;
  fix.lon_deg = 4.3630;
  fix.speed_knots = 8.0;
  fix.course_deg = 54.7;
  for (int s = 0; s < 4; ++s) {
    fix.time_of_day = 61'200.0 + s;
    const double at = 0.08 + s * 0.5 + between(0.0, 0.05);
    board.gps().send_at(seconds(at), sim::nmea::render_rmc(fix) + sim::nmea::render_vtg(fix));
    std::string noise;
    for (int n = static_cast<int>(between(0, 6)); n > 0; --n) noise += static_cast<char>('A' + random() % 26);
    board.gps().send_at(seconds(at + 0.16 + between(0.0, 0.05)), noise);
  }
  board.host().send_at(seconds(between(0.1, 0.6)), "g");
  board.host().send_at(seconds(between(1.2, 1.6)), "p");
  Seen seen;
  for (Picos t = kStep; t <= seconds(2.2); t += kStep) {
    board.run_until(t);
    const lcd::Glass g = board.lcd().glass();
    if (seen.frames.empty() || !(seen.frames.back().second == g)) seen.frames.emplace_back(board.now(), g);
  }
  const lcd::Pcd8544& lcd = board.lcd();
  seen.bytes = lcd.bytes();
  seen.bytes_received = lcd.bytes_received();
  seen.violations = lcd.violation_count();
  seen.dropped = lcd.dropped_bytes();
  seen.shortest = lcd.shortest();
  seen.lamps = board.lamps().changes();
  if (const simchip::EmulatedCore* core = chip.emulated_core()) {
    seen.replayed = core->passes_replayed();
    seen.with_runs = core->passes_with_pin_runs();
  } else {
    seen.replayed = chip.native_passes_replayed();
    seen.with_runs = chip.native_passes_with_pin_runs();
  }
  for (int id : extra) chip.remove_pin_observer(id);
  chip.set_image("");
  return seen;
}

void expect_same(const Seen& as_runs, const Seen& one_by_one) {
  // The runs were taken, and the other case took none.
  EXPECT_GT(as_runs.with_runs, as_runs.replayed / 2) << as_runs.replayed << " passes replayed";
  std::printf("%llu passes replayed, %llu with pin runs\n", static_cast<unsigned long long>(as_runs.replayed),
              static_cast<unsigned long long>(as_runs.with_runs));
  EXPECT_EQ(one_by_one.with_runs, 0u);
  EXPECT_EQ(as_runs.replayed, one_by_one.replayed);

  EXPECT_EQ(as_runs.bytes_received, one_by_one.bytes_received);
  ASSERT_EQ(as_runs.bytes.size(), one_by_one.bytes.size());
  for (size_t i = 0; i < as_runs.bytes.size(); ++i) {
    ASSERT_EQ(as_runs.bytes[i], one_by_one.bytes[i]) << "display byte " << i << " of " << as_runs.bytes.size();
  }
  EXPECT_EQ(as_runs.violations, one_by_one.violations);
  EXPECT_EQ(as_runs.dropped, one_by_one.dropped);
  EXPECT_EQ(as_runs.shortest, one_by_one.shortest);
  ASSERT_EQ(as_runs.frames.size(), one_by_one.frames.size());
  EXPECT_GT(as_runs.frames.size(), 2u) << "the page changed";
  for (size_t i = 0; i < as_runs.frames.size(); ++i) {
    EXPECT_EQ(as_runs.frames[i].first, one_by_one.frames[i].first) << "frame " << i;
    EXPECT_TRUE(as_runs.frames[i].second == one_by_one.frames[i].second) << "frame " << i;
  }
  ASSERT_EQ(as_runs.lamps.size(), one_by_one.lamps.size());
  EXPECT_GT(as_runs.lamps.size(), 1u) << "the lamps changed";
  for (size_t i = 0; i < as_runs.lamps.size(); ++i) {
    EXPECT_EQ(as_runs.lamps[i].time, one_by_one.lamps[i].time) << "lamp change " << i;
    EXPECT_EQ(as_runs.lamps[i].lamp, one_by_one.lamps[i].lamp) << "lamp change " << i;
    EXPECT_EQ(as_runs.lamps[i].level, one_by_one.lamps[i].level) << "lamp change " << i;
  }
}

class PinRunsOnTheImage : public testing::TestWithParam<uint32_t> {};

TEST_P(PinRunsOnTheImage, GiveWhatTheWritesOneByOneGive) {
  const std::string image = simchip::find_image(TREKBOX_IMAGE_DIR).string();
  ASSERT_FALSE(image.empty()) << "no trekbox.elf under " << TREKBOX_IMAGE_DIR;
  expect_same(run(image, GetParam(), true), run(image, GetParam(), false));
}

class PinRunsOnTheNativeCore : public testing::TestWithParam<uint32_t> {};

TEST_P(PinRunsOnTheNativeCore, GiveWhatTheWritesOneByOneGive) {
  expect_same(run("", GetParam(), true), run("", GetParam(), false));
}

INSTANTIATE_TEST_SUITE_P(GeneratedInstants, PinRunsOnTheImage, testing::Values(1u, 2u, 3u),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                           return "seed" + std::to_string(info.param);
                         });
INSTANTIATE_TEST_SUITE_P(GeneratedInstants, PinRunsOnTheNativeCore, testing::Values(1u, 2u, 3u),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                           return "seed" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace trekbox::test
