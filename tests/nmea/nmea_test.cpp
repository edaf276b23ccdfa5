// Reading sentences by fields and rendering the fixed-width layout the firmware
// reads at fixed positions; re-rendering whole logs.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "nmea/nmea.h"
#include "nmea/replay.h"

namespace trekbox::test {
namespace {

using namespace trekbox::sim;

using sim::nmea::checksum_ok;

// The fields the firmware reads stand where it reads them.
void expect_fixed_rmc(std::string_view s) {
  // Guards the indexing below. A failed ASSERT leaves this helper but not the test that called it,
  // which goes on.
  ASSERT_EQ(s.size(), 72u) << s;
  EXPECT_EQ(s.substr(0, 7), "$GPRMC,");
  EXPECT_EQ(s[13], '.');
  EXPECT_EQ(s[17], ',');
  EXPECT_EQ(s[19], ',');
  EXPECT_EQ(s[24], '.');
  EXPECT_EQ(s[29], ',');
  EXPECT_EQ(s[37], '.');
  EXPECT_EQ(s[42], ',');
  EXPECT_EQ(s[56], ',');
  // The date fills positions 57 to 62, so these commas enclose two empty fields; the mode letter
  // follows at 66 and the checksum at 68.
  EXPECT_EQ(s.substr(63, 3), ",,,");
  EXPECT_EQ(s.substr(70), "\r\n");
  EXPECT_TRUE(checksum_ok(s)) << s;
}

// Course occupies 7 to 11, knots 18 to 22 and km/h 26 to 30, each five characters wide with
// leading zeros. One character more or less in a field would shift what follows it.
void expect_fixed_vtg(std::string_view s) {
  ASSERT_EQ(s.size(), 40u) << s;
  EXPECT_EQ(s.substr(0, 7), "$GPVTG,");
  EXPECT_EQ(s.substr(12, 6), ",T,,M,");
  EXPECT_EQ(s.substr(23, 3), ",N,");
  EXPECT_EQ(s[29], '.');
  EXPECT_EQ(s.substr(31, 3), ",K,");
  EXPECT_TRUE(checksum_ok(s)) << s;
}

// The sum is the XOR of the characters between "$" and "*", written as two hex digits. The
// function under test takes the bare body and adds both marks, the sum and CR LF.
TEST(Sentence, ChecksumFollowsTheNmeaRule) {
  EXPECT_EQ(sim::nmea::sentence("GPRMC,123519.000,A,4807.0380,N,01131.0000,E,005.5,054.7,230311,,,A"),
            "$GPRMC,123519.000,A,4807.0380,N,01131.0000,E,005.5,054.7,230311,,,A*65\r\n");
  EXPECT_EQ(sim::nmea::sentence("GPVTG,054.7,T,,M,005.5,N,010.2,K,A"),
            "$GPVTG,054.7,T,,M,005.5,N,010.2,K,A*08\r\n");
}

TEST(Sentence, ChecksumOkReadsTheLineAsTheReceiverFramesIt) {
  const std::string good = "$GPVTG,054.7,T,,M,005.5,N,010.2,K,A*08\r\n";
  EXPECT_TRUE(checksum_ok(good));
  for (const char* bad : {"$GPVTG,054.7,T,,M,005.5,N,010.2,K,A*09\r\n",  // wrong sum
                          "$GPVTG,054.7,T,,M,005.5,N,010.2,K,A*08\n",    // LF alone
                          "$GPVTG,054.7,T,,M,005.5,N,010.2,K,A*08",       // no line end
                          "$GPVTG,054.7,T,,M,005.5,N,010.2,K,A\r\n",     // no checksum
                          "GPVTG,054.7,T,,M,005.5,N,010.2,K,A*08\r\n",   // no "$"
                          "$GPVTG,054.7,T,,M,005.5,N,010.2,K,A*0G\r\n"})  // not hex
    EXPECT_FALSE(checksum_ok(bad)) << bad;
  // Lower-case hex digits are read too.
  EXPECT_TRUE(checksum_ok("$Z*5a\r\n"));
  // The body is the one letter Z, code 0x5A, so the XOR is that code itself.
  EXPECT_TRUE(checksum_ok("$Z*5A\r\n"));
  // Every body renders to a sound line, and any one character changed in it
  // breaks the sum.
  std::string body = "GPRMC,";
  // The body grows by one character a round, taken from codes 32 to 121.
  for (int i = 0; i < 200; ++i) {
    body += static_cast<char>(' ' + (i * 37) % 90);
    // "*" and "$" delimit a sentence and would end or restart it if they stood inside the body.
    if (body.back() == '*' || body.back() == '$') body.back() = ',';
    const std::string line = sim::nmea::sentence(body);
    ASSERT_TRUE(checksum_ok(line)) << line;
    std::string changed = line;
    // Starts at 1 to skip the "$" and stays within the body. Flipping the lowest bit changes the
    // XOR by 1, so the old sum no longer fits.
    changed[1 + static_cast<size_t>(i) % body.size()] ^= 0x01;
    EXPECT_FALSE(checksum_ok(changed)) << changed;
  }
}

// One input pair and the two lines wanted from it. The wanted strings stop before the "*", so a
// new row needs no checksum worked out by hand.
struct RenderCase {
  const char* name;
  const char* rmc;
  const char* vtg;  // may be empty
  const char* want_rmc;
  const char* want_vtg;
};
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.rmc; }

class Render : public testing::TestWithParam<RenderCase> {};

// Parses the RMC, merges speed and course from the VTG if there is one, then renders both lines
// from the same fix. The inputs have no line end and so would fail the checksum test; parsing must
// accept them all the same.
TEST_P(Render, FixedWidthLayout) {
  const auto& c = GetParam();
  auto fix = sim::nmea::parse_rmc(c.rmc);
  ASSERT_TRUE(fix.has_value());
  // An empty VTG is skipped rather than merged, so km/h has to be derived from the knots: 10.0 *
  // 1.852 = 18.52, rendered as 018.5.
  if (*c.vtg) {
    ASSERT_TRUE(sim::nmea::merge_vtg(c.vtg, *fix));
  }
  const std::string r = sim::nmea::render_rmc(*fix);
  const std::string v = sim::nmea::render_vtg(*fix);
  // Covers the layout and the checksum, which the text comparisons below leave out.
  expect_fixed_rmc(r);
  expect_fixed_vtg(v);
  EXPECT_EQ(r.substr(0, r.find('*')), c.want_rmc);
  EXPECT_EQ(v.substr(0, v.find('*')), c.want_vtg);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, Render,
    testing::Values(
        RenderCase{"short_fields", "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A",
                   "$GPVTG,84.4,T,,M,22.4,N,41.5,K*55",
                   "$GPRMC,123519.000,A,4807.0380,N,01131.0000,E,022.4,084.4,230394,,,A",
                   "$GPVTG,084.4,T,,M,022.4,N,041.5,K,A"},
        RenderCase{"south_west_two_decimals",
                   "$GPRMC,095258.81,A,2712.64042,S,15303.12016,W,0.36,5.2,080407,,,A*00",
                   "$GPVTG,5.2,T,,,0.36,N,0.66,K,A*00",
                   "$GPRMC,095258.810,A,2712.6404,S,15303.1202,W,000.4,005.2,080407,,,A",
                   "$GPVTG,005.2,T,,M,000.4,N,000.7,K,A"},
        // Rounding the minutes up to 60 carries into the degrees.
        RenderCase{"minute_carry", "$GPRMC,000000.000,A,0959.99999,N,17959.99996,E,,,010100,,,A*00", "",
                   "$GPRMC,000000.000,A,1000.0000,N,18000.0000,E,000.0,000.0,010100,,,A",
                   "$GPVTG,000.0,T,,M,000.0,N,000.0,K,A"},
        // No VTG: km/h from the knots; a course of 359.96 is 000.0; speeds clamp.
        RenderCase{"knots_only", "$GPRMC,235959.999,A,0000.0000,N,00000.0000,E,10.0,359.96,311299,,,A*00", "",
                   "$GPRMC,235959.999,A,0000.0000,N,00000.0000,E,010.0,000.0,311299,,,A",
                   "$GPVTG,000.0,T,,M,010.0,N,018.5,K,A"},
        RenderCase{"clamped_speed", "$GPRMC,120000,A,4807.0380,N,01131.0000,E,9999,054.7,230311,,,A*00",
                   "$GPVTG,054.7,T,,M,9999,N,18518,K,A*00",
                   "$GPRMC,120000.000,A,4807.0380,N,01131.0000,E,999.9,054.7,230311,,,A",
                   "$GPVTG,054.7,T,,M,999.9,N,999.9,K,A"},
        // Beyond what a long holds: still the field's largest value.
        RenderCase{"speed_past_any_number",
                   "$GPRMC,120000,A,4807.0380,N,01131.0000,E,99999999999999999999,054.7,230311,,,A*00",
                   "$GPVTG,054.7,T,,M,99999999999999999999,N,,K,A*00",
                   "$GPRMC,120000.000,A,4807.0380,N,01131.0000,E,999.9,054.7,230311,,,A",
                   "$GPVTG,054.7,T,,M,999.9,N,999.9,K,A"},
        RenderCase{"void_without_position", "$GPRMC,,V,,,,,,,,,,N*53", "$GPVTG,,,,,,,,,N*30",
                   "$GPRMC,000000.000,V,0000.0000,N,00000.0000,E,000.0,000.0,000000,,,N",
                   "$GPVTG,000.0,T,,M,000.0,N,000.0,K,N"}),
    [](const auto& info) { return info.param.name; });

// A log read in pieces is split as split_lines splits it, wherever the
// pieces fall, except that a line past the longest is cut to its first bytes
// and its own line end.
TEST(ReadLog, SplitsAsTheTextAndCutsOverlongLines) {
  const size_t most = sim::nmea::kLongestLogLine;
  // Two bytes short of the limit, so that with CR LF the line is exactly as long as allowed and is
  // not counted as cut.
  const std::string longest(most - 2, 'a');
  struct Case {
    std::string text;
    std::vector<std::string> want;
    // How many lines should be reported as cut.
    size_t cut;
  };
  // The limit includes the line end when deciding whether a line is too long, but a cut line still
  // gets its own end back. One byte over the limit therefore returns unchanged and yet counts as
  // cut, and a cut line can come out up to two bytes longer than the limit.
  const Case cases[] = {
      {"", {}, 0},
      {"$A\r\n$B\n$C", {"$A\r\n", "$B\n", "$C"}, 0},
      {longest + "\r\n", {longest + "\r\n"}, 0},
      {longest + "b\r\n$C\r\n", {longest + "b\r\n", "$C\r\n"}, 1},
      {std::string(200000, 'x') + "\r\n$C\r\n", {std::string(most, 'x') + "\r\n", "$C\r\n"}, 1},
      {std::string(200000, 'x') + "\n", {std::string(most, 'x') + "\n"}, 1},
      {std::string(200000, '\0'), {std::string(most, '\0')}, 1},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    // Starts as true so that the check afterwards proves the reader cleared it.
    bool failed = true;
    const auto log = sim::nmea::read_log(in, failed);
    EXPECT_FALSE(failed);
    EXPECT_EQ(log.lines, c.want) << c.text.substr(0, 40);
    EXPECT_EQ(log.lines_cut, c.cut) << c.text.substr(0, 40);
    size_t kept = 0;
    for (const auto& l : log.lines) kept += l.size();
    if (c.cut == 0) {
      EXPECT_EQ(log.lines, sim::nmea::split_lines(c.text));
    } else {
      // Line numbers count from 1, and the overlong line is the first one in each of these cases.
      EXPECT_EQ(log.first_cut, 1u);
    }
    // Cutting may shorten the log but must not add bytes to it.
    EXPECT_LE(kept, c.text.size());
  }
}

// A logged speed of more than any number: re-rendered as the field's largest
// value, not as 000.0.
TEST(Reformat, ASpeedPastAnyNumberIsTheFieldsLargest) {
  // Binary mode keeps CR LF as stored on platforms that translate line ends.
  std::ifstream in(std::string(TREKBOX_HOSTILE) + "/huge_speed.nmea", std::ios::binary);
  ASSERT_TRUE(in);
  bool failed = false;
  auto log = sim::nmea::read_log(in, failed);
  const auto epochs = sim::replay::reformat(sim::replay::group_epochs(std::move(log.lines)));
  // The epoch holds the RMC line first and the VTG line second, which the two searches depend on.
  ASSERT_EQ(epochs.size(), 1u);
  EXPECT_NE(epochs[0].lines[0].find(",E,999.9,054.7,"), std::string::npos) << epochs[0].lines[0];
  EXPECT_NE(epochs[0].lines[1].find(",M,999.9,N,999.9,K,"), std::string::npos) << epochs[0].lines[1];
}

TEST(Parse, RejectsWhatIsNotAFix) {
  // A sentence of another type gives no fix at all, unlike the damaged position below, which gives
  // a fix marked invalid.
  EXPECT_FALSE(sim::nmea::parse_rmc("$GPVTG,054.7,T,,M,005.5,N,010.2,K,A*08\r\n"));
  EXPECT_FALSE(sim::nmea::parse_rmc("GPRMC,1"));
  // A valid status without a readable position cannot be a valid fix.
  auto fix = sim::nmea::parse_rmc("$GPRMC,120000,A,48x7.038,N,01131.000,E,,,230394,,*00");
  ASSERT_TRUE(fix);
  EXPECT_FALSE(fix->valid);
  // Minute 60 is out of range.
  EXPECT_FALSE(sim::nmea::time_of_day("126000").has_value());
  // Five digits cannot be split into hours, minutes and seconds.
  EXPECT_FALSE(sim::nmea::time_of_day("12000").has_value());
  // 1 * 3600 + 2 * 60 + 3.25 = 3723.25 seconds.
  EXPECT_NEAR(*sim::nmea::time_of_day("010203.25"), 3723.25, 1e-9);
}

TEST(Reformat, VoidFixesKeepTheLastPositionAndTimesContinue) {
  std::vector<std::string> lines = {
      "$GPRMC,,V,,,,,,,,,,N*53\r\n",
      "$GPRMC,120000.00,A,5200.8499,N,00421.7860,E,1.0,90.0,120610,,,A*00\r\n",
      "$GNVTG,90.0,T,,M,1.0,N,1.9,K,A*00\r\n",
      "$GPGGA,ignored*00\r\n",
      "$GPRMC,120000.50,V,,,,,,,,,,N*00\r\n",
      "$GPRMC,,V,,,,,,,,,,N*00\r\n",
  };
  // Six lines make four epochs, one for each RMC. The VTG joins the RMC before it although its
  // talker is GN, and the GGA does not appear in the output.
  const auto out = sim::replay::reformat(sim::replay::group_epochs(lines));
  ASSERT_EQ(out.size(), 4u);
  for (const auto& e : out) {
    ASSERT_EQ(e.lines.size(), 2u);
    expect_fixed_rmc(e.lines[0]);
    expect_fixed_vtg(e.lines[1]);
  }
  // No position has been seen yet, so there is nothing to carry forward and zeros are written.
  EXPECT_EQ(out[0].lines[0].substr(7, 36), "000000.000,V,0000.0000,N,00000.0000,");
  EXPECT_EQ(out[1].lines[0].substr(7, 56),
            "120000.000,A,5200.8499,N,00421.7860,E,001.0,090.0,120610");
  // The km/h field, taken from the VTG's own 1.9.
  EXPECT_EQ(out[1].lines[1].substr(26, 5), "001.9");
  // The void fix keeps its own time and takes position and date from the fix before it, but speed
  // and course go to zero rather than being repeated.
  EXPECT_EQ(out[2].lines[0].substr(7, 56),
            "120000.500,V,5200.8499,N,00421.7860,E,000.0,000.0,120610");
  // No time: half a second after the last, the receiver's interval.
  EXPECT_EQ(out[3].lines[0].substr(7, 13), "120001.000,V,");
  EXPECT_FALSE(out[3].time_of_day) << "an estimated time does not time the epoch";
  EXPECT_FALSE(out[0].time_of_day);
  ASSERT_TRUE(out[2].time_of_day);
  // Noon is 43200 seconds into the day, so 43200.5.
  EXPECT_NEAR(*out[2].time_of_day, 12 * 3600 + 0.5, 1e-9);
}

// Runs a whole capture through grouping and reformatting, then parses each new RMC and compares it
// with the one it came from. The comparison pairs both lists by index, so reformatting must keep
// the number and order of epochs.
TEST(Reformat, ReceiverCaptureBecomesOnePairPerFix) {
  std::ifstream in(std::string(TREKBOX_TEST_DATA_DIR) + "/gpsd-sirf2-haicom-hi305n.nmea", std::ios::binary);
  ASSERT_TRUE(in);
  std::stringstream ss;
  ss << in.rdbuf();
  const auto epochs = sim::replay::group_epochs(sim::nmea::split_lines(ss.str()));
  const auto out = sim::replay::reformat(epochs);
  ASSERT_EQ(out.size(), 74u);
  int valid = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    expect_fixed_rmc(out[i].lines[0]);
    expect_fixed_vtg(out[i].lines[1]);
    // Takes the first line of the epoch that parses as RMC and skips the rest.
    std::optional<sim::nmea::Fix> orig;
    for (const auto& l : epochs[i].lines)
      if (!orig) orig = sim::nmea::parse_rmc(l);
    const auto again = sim::nmea::parse_rmc(out[i].lines[0]);
    ASSERT_TRUE(again);
    if (again->valid) {
      ++valid;
      // Four decimals of a minute: within 1e-4/60 degrees.
      ASSERT_TRUE(orig && orig->lat_deg && orig->lon_deg);
      // Rounding to four decimals is off by at most half of the last digit, so this tolerance
      // leaves a factor of two.
      EXPECT_NEAR(*again->lat_deg, *orig->lat_deg, 1e-4 / 60);
      EXPECT_NEAR(*again->lon_deg, *orig->lon_deg, 1e-4 / 60);
      EXPECT_LT(*again->lat_deg, 0) << "southern hemisphere kept";
    }
  }
  // Six of the 74 fixes are void. The exact count also shows that the position checks in the loop
  // did run.
  EXPECT_EQ(valid, 68);
}

}  // namespace
}  // namespace trekbox::test
