// The page with the ride, loaded in Debian's Chromium, headless, as a person
// opens it: no console error, no script, nothing from the network, a
// screenshot that is not blank, one route vertex per kept trackpoint, and
// the summary's distance as gpxpy reads the kept file. The simulator's demo
// ride makes the screenshot the README shows.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "command.h"
#include "figures.h"
#include "gpx_writer.h"
#include "page.h"
#include "scratch_folder.h"
#include "track.h"
#include "wire_document.h"

namespace trekbox::test {
namespace {

namespace fs = std::filesystem;

// What the browser showed.
nlohmann::json load(const fs::path& page, const fs::path& shot, const ScratchFolder& f) {
  const CommandResult r = run_command("/usr/bin/python3 " + quoted(TREKBOX_LOAD_PAGE) + " " + quoted(page) + " " +
                                      quoted(shot) + " " + quoted(f.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0 ? nlohmann::json::parse(r.out) : nlohmann::json::object();
}

// The distinct colours of a PNG and the share of its pixels unlike the first.
std::pair<size_t, double> colours(const fs::path& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, png.c_str())) return {0, 0};
  image.format = PNG_FORMAT_RGB;
  std::vector<png_byte> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return {0, 0};
  std::set<uint32_t> seen;
  size_t unlike = 0;
  const uint32_t first = rgb[0] << 16 | rgb[1] << 8 | rgb[2];
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    const uint32_t c = rgb[i] << 16 | rgb[i + 1] << 8 | rgb[i + 2];
    seen.insert(c);
    unlike += c != first;
  }
  return {seen.size(), static_cast<double>(unlike) / static_cast<double>(rgb.size() / 3)};
}

// gpxpy's length of the kept file, and its point count.
std::pair<double, int> gpxpy_length(const fs::path& gpx) {
  const CommandResult r = run_command(
      "/usr/bin/python3 -c 'import gpxpy,sys\n"
      "g = gpxpy.parse(open(sys.argv[1]))\n"
      "print(repr(g.length_2d()), g.get_points_no())' " +
      quoted(gpx));
  EXPECT_EQ(r.status, 0) << r.err;
  double length = 0;
  int points = 0;
  std::istringstream(r.out) >> length >> points;
  return {length, points};
}

void expect_page_as_shown(const nlohmann::json& shown, const fs::path& shot, const fs::path& kept) {
  ASSERT_FALSE(shown.empty());
  EXPECT_TRUE(shown["console_errors"].empty()) << shown.dump(2);
  EXPECT_EQ(shown["scripts"], 0) << "the page needs no script";
  const auto [length, points] = gpxpy_length(kept);
  EXPECT_EQ(shown["vertices"], points) << "one vertex per kept trackpoint";
  EXPECT_EQ(shown["points"], points);
  EXPECT_NEAR(shown["distance_m"].get<double>(), length, length * 0.005) << "gpxpy's length: " << length;
  const auto [distinct, unlike] = colours(shot);
  EXPECT_GT(distinct, 20u) << shot;
  EXPECT_GT(unlike, 0.05) << shot << " is nearly one colour";
}

TEST(Page, ARideWithAGapLoadsCleanInChromium) {
  ScratchFolder f;
  std::vector<WirePoint> ride;
  for (int i = 0; i < 120; ++i) {
    if (i >= 50 && i < 70) continue;  // under the bridge
    ride.push_back({1715938873 + i, 47.2639 + i * 0.00003, 11.3606 + (i % 40) * 0.00006, 4 + (i % 7) * 0.3});
  }
  const track::Track t = track::read_track(wire_document(ride));
  ASSERT_EQ(t.segments.size(), 2u);
  std::ofstream(f / "kept.gpx") << track::kept_gpx(t, {"trekbox-test", ""});
  std::ofstream(f / "ride.html") << track::page_html(t, track::figures_of(t), {"", "trekbox-test", {}});
  const nlohmann::json shown = load(f / "ride.html", f / "ride.png", f);
  expect_page_as_shown(shown, f / "ride.png", f / "kept.gpx");
  EXPECT_EQ(shown["segments"], 2);
  EXPECT_EQ(shown["gaps"], 1) << "the gap drawn dashed";
  EXPECT_EQ(shown["lcd"], 0);
}

// The demo route's epochs [first, end), one a $GPRMC, from the simulator.
std::string demo_epochs(const ScratchFolder& f, int first, int end) {
  const CommandResult demo = run_command(quoted(TREKBOX_SIM) + " --write-demo -", f.path());
  EXPECT_EQ(demo.status, 0) << demo.err;
  std::istringstream in(demo.out);
  std::string part;
  int epoch = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("$GPRMC")) ++epoch;
    if (epoch >= first && epoch < end) part += line + "\n";
  }
  return part;
}

// The simulator's page of the demo ride around the bridge, where the fix is
// lost and found again (with TREKBOX_FULL_SWEEPS set, as bench/run runs it,
// the whole ride: the README's picture).
TEST(Page, TheSimulatorsDemoRideWithTheScreen) {
  ScratchFolder f;
  std::string log;
  if (std::getenv("TREKBOX_FULL_SWEEPS") == nullptr) {
    std::ofstream(f / "bridge.nmea", std::ios::binary) << demo_epochs(f, 84, 124);
    log = " --nmea bridge.nmea";
  }
  const CommandResult run = run_command(quoted(TREKBOX_SIM) + log + " -q --track kept.gpx --html track.html", f.path());
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path shot = fs::path(TREKBOX_TRACK_OUT_DIR) / "track-page.png";
  fs::create_directories(shot.parent_path());
  const nlohmann::json shown = load(f / "track.html", shot, f);
  expect_page_as_shown(shown, shot, f / "kept.gpx");
  EXPECT_EQ(shown["segments"], 2) << "the fix lost under the bridge";
  EXPECT_EQ(shown["lcd"], 1);
  EXPECT_EQ(shown["lcd_loaded"], true);
}

}  // namespace
}  // namespace trekbox::test
