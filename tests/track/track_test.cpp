// The kept track: the segment rules as a table, a sweep of generated
// recordings against the rules' invariants, and the kept file read by the
// real readers: xmllint against the GPX 1.1 schema, gpxpy and gpsbabel.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <fstream>
#include <random>
#include <sstream>

#include "figures.h"
#include "gpx_readers.h"
#include "gpx_writer.h"
#include "scratch_folder.h"
#include "track.h"
#include "wire_document.h"

namespace trekbox::test {
namespace {

namespace fs = std::filesystem;
using track::read_track;
using track::SegmentRules;

constexpr int64_t kT0 = 1715938873;  // 2024-05-17T09:41:13Z

// A point `i` metres-ish along a line, at kT0 + t.
WirePoint at(int64_t t, int i, double speed = 4.5) {
  return {kT0 + t, 47.2639 + i * 0.00004, 11.3606 + i * 0.00003, speed};
}

// The times of each segment, relative to kT0.
std::vector<std::vector<int64_t>> segment_times(const track::Track& t) {
  std::vector<std::vector<int64_t>> out;
  for (const auto& s : t.segments) {
    auto& v = out.emplace_back();
    for (const auto& p : s.points) v.push_back(p.time - kT0);
  }
  return out;
}

struct RuleCase {
  const char* name;
  std::vector<WirePoint> points;
  double split_gap_s;
  std::vector<std::vector<int64_t>> segments;
  int duplicates;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class SegmentRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(SegmentRule, CutsAndDropsAsGpxMeansIt) {
  const RuleCase& c = GetParam();
  const track::Track t = read_track(wire_document(c.points), SegmentRules{c.split_gap_s});
  EXPECT_EQ(segment_times(t), c.segments);
  EXPECT_EQ(t.duplicates_dropped, c.duplicates);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SegmentRule,
    ::testing::Values(
        RuleCase{"steady", {at(0, 0), at(1, 1), at(2, 2)}, 5, {{0, 1, 2}}, 0},
        RuleCase{"gap_over_split", {at(0, 0), at(1, 1), at(7, 2), at(8, 3)}, 5, {{0, 1}, {7, 8}}, 0},
        RuleCase{"gap_equal_to_split", {at(0, 0), at(5, 1), at(6, 2)}, 5, {{0, 5, 6}}, 0},
        RuleCase{"gap_kept_with_zero_split", {at(0, 0), at(1, 1), at(22, 2)}, 0, {{0, 1, 22}}, 0},
        RuleCase{"clock_steps_back", {at(10, 0), at(11, 1), at(10, 2), at(11, 3), at(12, 4)}, 5,
                 {{10, 11}, {10, 11, 12}}, 0},
        RuleCase{"clock_steps_back_with_zero_split", {at(10, 0), at(11, 1), at(10, 2)}, 0, {{10, 11}, {10}}, 0},
        RuleCase{"same_time_resend_kept_once", {at(0, 0), at(1, 1), at(1, 1), at(2, 2)}, 5, {{0, 1, 2}}, 1},
        RuleCase{"resend_twice", {at(0, 0), at(0, 0), at(0, 0)}, 5, {{0}}, 2},
        RuleCase{"same_time_elsewhere_is_not_a_resend", {at(0, 0), at(1, 1), at(1, 5)}, 5, {{0, 1}, {1}}, 0},
        RuleCase{"resend_after_a_gap", {at(0, 0), at(9, 1), at(9, 1), at(10, 2)}, 5, {{0}, {9, 10}}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadTrack, ANewDocumentBeginsASegmentAndACutShortPointIsLeftOut) {
  const std::string two = wire_document({at(0, 0), at(1, 1)}) + wire_document({at(2, 2), at(3, 3)}, false) +
                          wire_point(at(4, 4)).substr(0, 60);
  const track::Track t = read_track(two);
  EXPECT_EQ(segment_times(t), (std::vector<std::vector<int64_t>>{{0, 1}, {2, 3}}));
}

TEST(ReadTrack, KeepsTheDevicesTextsAndReadsSouthAndWest) {
  const track::Track t = read_track(wire_document({{kT0, -33.8568, -151.2153, 12.5}}));
  ASSERT_EQ(t.points(), 1);
  const auto& p = t.first();
  EXPECT_EQ(p.lat_text, "-33.85680");
  EXPECT_EQ(p.lon_text, "-151.21530");
  EXPECT_EQ(p.time_text, "2024-05-17T09:41:13Z");
  EXPECT_DOUBLE_EQ(p.lat, -33.8568);
  EXPECT_DOUBLE_EQ(p.lon, -151.2153);
  EXPECT_DOUBLE_EQ(p.speed, 12.5);
}

// Recordings made up of random steps (on, a gap, back, a resend) against
// what the rules promise: every point the device sent is kept in order but
// for a resend right after its original, and each cut and each joint is
// where the rules put it.
TEST(ReadTrack, GeneratedRecordingsKeepTheRulesInvariants) {
  std::mt19937 random(20);
  for (int run = 0; run < 300; ++run) {
    const double split = std::uniform_int_distribution<int>(0, 8)(random);
    std::vector<WirePoint> sent;
    int64_t t = 0;
    for (int i = 0; i < 60; ++i) {
      const int kind = std::uniform_int_distribution<int>(0, 9)(random);
      if (kind == 0 && !sent.empty()) {
        sent.push_back(sent.back());  // the resend
        continue;
      }
      t += kind == 1 ? std::uniform_int_distribution<int>(2, 30)(random)
           : kind == 2 ? -std::uniform_int_distribution<int>(0, 3)(random)
                       : 1;
      sent.push_back(at(t, i, kind == 3 ? 0 : 5));
    }
    const track::Track kept = read_track(wire_document(sent), SegmentRules{split});
    std::vector<track::Point> flat;
    for (const auto& s : kept.segments) {
      ASSERT_FALSE(s.points.empty());
      for (size_t i = 1; i < s.points.size(); ++i) {
        const int64_t step = s.points[i].time - s.points[i - 1].time;
        EXPECT_GT(step, 0) << "run " << run;
        if (split > 0) {
          EXPECT_LE(step, split) << "run " << run;
        }
      }
      flat.insert(flat.end(), s.points.begin(), s.points.end());
    }
    for (size_t i = 1; i < kept.segments.size(); ++i) {
      const int64_t step = kept.segments[i].points.front().time - kept.segments[i - 1].points.back().time;
      EXPECT_TRUE(step <= 0 || (split > 0 && step > split)) << "run " << run << " joint " << i;
    }
    std::vector<int64_t> expected;
    int resends = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
      if (i > 0 && wire_point(sent[i]) == wire_point(sent[i - 1])) {
        ++resends;
        continue;
      }
      expected.push_back(sent[i].time);
    }
    std::vector<int64_t> got;
    for (const auto& p : flat) got.push_back(p.time);
    EXPECT_EQ(got, expected) << "run " << run;
    EXPECT_EQ(kept.duplicates_dropped, resends) << "run " << run;
  }
}

// ---- the kept file and its readers ----

const std::string kSchema = TREKBOX_GPX_SCHEMA;

CommandResult validate(const fs::path& gpx) {
  return run_command("xmllint --noout --schema " + test::quoted(kSchema) + " " + test::quoted(gpx));
}

// A ride with what the file must carry: a gap without a fix, a resend, a
// stop, south and west of Greenwich in part, and the zero header time.
std::vector<WirePoint> ride() {
  std::vector<WirePoint> r;
  for (int i = 0; i < 40; ++i) r.push_back(at(i, i, i < 35 ? 5.2 : 0));
  r.push_back(r.back());
  for (int i = 60; i < 90; ++i) r.push_back(at(i, i, 4.1));
  return r;
}

class KeptFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kSchema)) << kSchema << " is missing: scripts/setup takes it from Debian's pytrainer";
    std::ofstream(wire_) << wire_document(ride());
    kept_track_ = read_track(slurp(wire_));
    std::ofstream(kept_) << track::kept_gpx(kept_track_, {"trekbox-test 1.0", kName});
  }
  static constexpr const char* kName = "Ride \"A & B\" <river>";
  ScratchFolder f_;
  fs::path wire_ = f_ / "wire.gpx", kept_ = f_ / "kept.gpx";
  track::Track kept_track_;
};

TEST_F(KeptFile, ValidatesAgainstTheGpx11SchemaWhereTheWireDoesNot) {
  const CommandResult kept = validate(kept_);
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_NE(kept.err.find("validates"), std::string::npos) << kept.err;
  const CommandResult wire = validate(wire_);
  EXPECT_NE(wire.status, 0) << "the device's <speed> is GPX 1.0's, not 1.1's";
  EXPECT_NE(wire.err.find("speed"), std::string::npos) << wire.err;
}

TEST_F(KeptFile, GpxpyReadsNameTimeSegmentsSpeedsAndOurFigures) {
  const CommandResult r = run_command(
      "/usr/bin/python3 -c 'import gpxpy,sys\n"
      "g = gpxpy.parse(open(sys.argv[1]))\n"
      "print(g.name); print(g.creator); print(g.time.isoformat())\n"
      "print(len(g.tracks), len(g.tracks[0].segments), g.tracks[0].name)\n"
      "print(repr(g.length_2d()), g.get_duration())\n"
      "for s in g.tracks[0].segments:\n"
      "  for p in s.points:\n"
      "    sp = [c.text for e in p.extensions for c in e if c.tag.endswith(\"}speed\")]\n"
      "    print(p.latitude, p.longitude, p.time.isoformat(), sp[0])' " +
      quoted(kept_));
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, kName);
  std::getline(in, line);
  EXPECT_EQ(line, "trekbox-test 1.0");
  std::getline(in, line);
  EXPECT_EQ(line, "2024-05-17T09:41:13+00:00");
  std::getline(in, line);
  EXPECT_EQ(line, std::string("1 2 ") + kName);
  double length = 0, duration = 0;
  in >> length >> duration;
  std::getline(in, line);
  const track::Figures ours = track::figures_of(kept_track_);
  EXPECT_NEAR(ours.distance_m, length, length * 0.005);
  EXPECT_EQ(static_cast<double>(ours.recorded_s), duration);
  // Every point as the device sent it, the resend once.
  std::vector<WirePoint> sent = ride();
  sent.erase(sent.begin() + 40);
  for (const auto& p : sent) {
    ASSERT_TRUE(std::getline(in, line));
    double lat = 0, lon = 0;
    std::string time, speed;
    std::istringstream(line) >> lat >> lon >> time >> speed;
    EXPECT_NEAR(lat, p.lat, 5e-7);
    EXPECT_NEAR(lon, p.lon, 5e-7);
    EXPECT_EQ(time, iso_time(p.time).substr(0, 19) + "+00:00");
    EXPECT_NEAR(std::stod(speed), p.speed_mps, 0.005);
  }
  EXPECT_FALSE(std::getline(in, line)) << line;
}

TEST_F(KeptFile, GpsbabelReadsTheTrackpointsAndTheSegments) {
  const CommandResult r = gpsbabel_unicsv(kept_);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "No,Latitude,Longitude,Date,Time");
  int rows = 0;
  while (std::getline(in, line)) ++rows;
  EXPECT_EQ(rows, kept_track_.points());
  // Its GPX writer keeps the segments apart.
  const CommandResult again =
      run_command("gpsbabel -t -i gpx -f " + quoted(kept_) + " -o gpx -F - | grep -c '<trkseg>'");
  EXPECT_EQ(again.out, "2\n") << again.err;
}

// libxml2 reads the text as well-formed XML.
bool well_formed(const std::string& xml) {
  const xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  xmlFreeDoc(doc);
  return doc != nullptr;
}

// A name given in any bytes (a terminal in another encoding, a UTF-8
// sequence cut short, control characters, code points XML does not allow)
// leaves the kept file well-formed; a name in UTF-8 is kept as given.
TEST(KeptName, AnyBytesLeaveTheFileWellFormed) {
  const track::Track t = read_track(wire_document(ride()));
  std::mt19937 random(7);
  std::vector<std::string> names = {"\xff", "caf\xe9", "\xc3", "\xe6\x97", "\xc0\x80", "\xed\xa0\x80",
                                    "\xef\xbf\xbe", "\xef\xbf\xbf", "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80"};
  for (int i = 0; i < 2000; ++i) {
    std::string& name = names.emplace_back(random() % 10, ' ');
    for (char& c : name) c = static_cast<char>(random() % 3 == 0 ? random() % 128 : 128 + random() % 128);
  }
  for (const std::string& name : names) {
    EXPECT_TRUE(well_formed(track::kept_gpx(t, {"trekbox-test 1.0", name}))) << ::testing::PrintToString(name);
  }
  for (const std::string name : {"Gr\xc3\xb6\xc3\x9f" "e caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac",
                                 "\xf0\x9f\x9a\xb2 ride \xc2\x85", "\x7f"}) {
    const std::string gpx = track::kept_gpx(t, {"trekbox-test 1.0", name});
    EXPECT_TRUE(well_formed(gpx));
    EXPECT_NE(gpx.find("<name>" + name + "</name>"), std::string::npos) << name;
  }
}

TEST(Figures, FromGeodesicsOnWgs84) {
  // One degree of latitude at the equator is 110 574 m on WGS84 (a sphere
  // gives 111 195 m).
  EXPECT_NEAR(track::geodesic_m(0, 10, 1, 10), 110574.4, 0.5);
  const track::Track t =
      read_track(wire_document({at(0, 0, 0), at(10, 10, 3), at(20, 20, 0), at(40, 40, 3)}), SegmentRules{15});
  const track::Figures f = track::figures_of(t);
  EXPECT_EQ(f.segments, 2);
  EXPECT_EQ(f.duration_s, 40);
  EXPECT_EQ(f.recorded_s, 20);
  EXPECT_EQ(f.moving_s, 10);  // the step to the stop at 20 s is not moving
  ASSERT_EQ(f.gaps.size(), 1u);
  EXPECT_EQ(f.gaps[0].to - f.gaps[0].from, 20);
  const double leg = track::geodesic_m(t.segments[0].points[0].lat, t.segments[0].points[0].lon,
                                       t.segments[0].points[1].lat, t.segments[0].points[1].lon);
  EXPECT_NEAR(f.moving_distance_m, leg, 1e-6);
  EXPECT_NEAR(f.moving_average_speed_mps, leg / 10, 1e-9);
  EXPECT_DOUBLE_EQ(f.top_speed_mps, 3);
}

}  // namespace
}  // namespace trekbox::test
