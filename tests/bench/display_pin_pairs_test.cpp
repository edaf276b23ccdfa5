// The display link's pin timing on the real image against the PCD8544's
// minimums, and the pin-pair analysis itself on traces with known gaps.
#include <gtest/gtest.h>

#include <map>

#include "image_fixture.h"

namespace trekbox::bench {
namespace {

using DisplayTimingOnImage = ImageTest;

// At 72 MHz an instruction takes at least 13.9 ns; every constrained pair of
// pin changes must be far enough apart even at that speed.
TEST_F(DisplayTimingOnImage, EveryConstrainedPinPairMeetsTheControllersMinimum) {
  DisplayTiming d = measure_display(image());
  TREKBOX_REQUIRE_MEASURED(d.missing);
  ASSERT_FALSE(d.checks.empty());
  for (const auto& c : d.checks) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.fewest.has_value()) << "this pin pair never occurred in the traced transfers";
    EXPECT_GE(c.ns(), c.minimum_ns) << *c.fewest << " instructions = " << c.ns() << " ns";
  }
}

// 516 bytes of 8 bits cannot go out faster than the 4 MHz serial clock allows.
TEST_F(DisplayTimingOnImage, FlushIsNoFasterThanTheControllersSerialClock) {
  DisplayTiming d = measure_display(image());
  TREKBOX_REQUIRE_MEASURED(d.missing);
  ASSERT_TRUE(d.flush.has_value());
  EXPECT_EQ(d.flush_bytes, 516u) << "chip-enable frames in one flush";
  Bounds b = bounds(d.flush->counts, kClock72, false);
  EXPECT_GE(b.lower_seconds, kFlushPhysicalLimitSeconds)
      << d.flush->counts.instructions << " instructions = " << b.lower_seconds * 1e3 << " ms";
}

// A synthetic trace of one framed byte whose pin changes lie `gap`
// instructions apart, except one pair that is `short_gap` apart.
struct Trace {
  std::vector<PinEdge> edges;
  uint64_t t = 0;
  void at(uint64_t dt, int pin, bool level) {
    t += dt;
    edges.push_back(PinEdge{t, 'A', pin, level});
  }
};
constexpr int RES = 4, SCE = 5, DC = 6, SDIN = 7, SCLK = 8;

Trace one_byte(uint64_t gap, const std::string& shorten, uint64_t short_gap) {
  auto d = [&](const std::string& name) { return name == shorten ? short_gap : gap; };
  Trace tr;
  tr.at(0, RES, false);
  tr.at(d("res"), RES, true);
  tr.at(gap, SCLK, false);
  for (int frame = 0; frame < 2; ++frame) {
    tr.at(frame ? d("sce_high") : gap, SCE, false);
    tr.at(gap, DC, frame == 0);
    bool sdin = true;
    for (int bit = 0; bit < 8; ++bit) {
      sdin = !sdin;
      tr.at(bit == 0 ? gap : d("sdin_hold"), SDIN, sdin);
      tr.at(d("sdin_setup"), SCLK, true);
      tr.at(d("sclk_high"), SCLK, false);
    }
    tr.at(d("sce_hold"), SCE, true);
  }
  return tr;
}

// In the evenly spaced trace each pair spans a known number of gaps.
TEST(DisplayEdgeAnalysis, MeasuresEachPairAcrossTheGapsBetweenItsPins) {
  const std::map<std::string, uint64_t> spans = {
      {"SCLK high", 1},
      {"SCLK low", 2},  // SCLK falling, SDIN, SCLK rising
      {"SCLK period (4 MHz maximum)", 3},
      {"SDIN set-up before SCLK rising", 1},
      {"SDIN hold after SCLK rising", 2},
      {"D/C set-up before SCLK rising", 2},
      {"D/C hold after SCLK rising", 4},  // to the next frame's D/C change
      {"SCE low before the first SCLK rising", 3},
      {"SCE hold after the last SCLK rising", 2},
      {"SCE high between transfers", 1},
      {"last SCLK rising to SCE falling", 3},
      {"RES low pulse at set-up", 1},
  };
  constexpr uint64_t gap = 7;  // 97 ns at 72 MHz
  auto checks = analyse_display_edges(one_byte(gap, "", 0).edges);
  ASSERT_EQ(checks.size(), spans.size());
  for (const auto& k : checks) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(spans.count(k.name));
    ASSERT_TRUE(k.fewest.has_value());
    EXPECT_EQ(*k.fewest, spans.at(k.name) * gap);
    EXPECT_EQ(k.ok(), spans.at(k.name) * gap * 1e9 / 72e6 >= k.minimum_ns);
  }
}

// One short occurrence among wide ones is the figure reported, and fails.
TEST(DisplayEdgeAnalysis, ReportsTheSingleShortestOccurrence) {
  const std::pair<const char*, const char*> cases[] = {
      {"res", "RES low pulse at set-up"},
      {"sclk_high", "SCLK high"},
      {"sdin_setup", "SDIN set-up before SCLK rising"},
      {"sce_high", "SCE high between transfers"},
  };
  for (const auto& [shorten, check] : cases) {
    SCOPED_TRACE(shorten);
    bool found = false;
    for (const auto& k : analyse_display_edges(one_byte(20, shorten, 3).edges)) {
      if (k.name != check) continue;
      found = true;
      ASSERT_TRUE(k.fewest.has_value());
      EXPECT_EQ(*k.fewest, 3u);
      EXPECT_FALSE(k.ok());
    }
    EXPECT_TRUE(found) << check;
  }
}

}  // namespace
}  // namespace trekbox::bench
