// The firmware end to end on the simulated chip: a GPS receiver at 9600 baud
// with a receiver's timing, a host terminal at 115200 baud, the lamps, and the
// recorded document read back by real GPX readers.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <tuple>
#include <string>
#include <vector>

#include "firmware_fixture.h"
#include "gpx_readers.h"
#include "nmea/replay.h"
#include "scratch_folder.h"

namespace trekbox::test {
namespace {

using simchip::Picos;
using simchip::seconds;

constexpr int kFixLamp = 8, kLinkLamp = 9, kRecordLamp = 10;

// A receiver's output: one burst of lines per second, bytes back to back.
struct Burst {
  Picos start;
  std::vector<std::string> lines;
};

// Queues the bursts on the receiver's line; returns, per burst, the end time
// of each line.
std::vector<std::vector<Picos>> SendBursts(const std::vector<Burst>& bursts) {
  std::vector<std::vector<Picos>> ends;
  for (const Burst& b : bursts) {
    ends.emplace_back();
    Picos t = b.start;
    for (const std::string& line : b.lines) {
      t = test::SendGps(line, t);
      ends.back().push_back(t);
    }
  }
  return ends;
}

std::string Header(const std::string& time) {
  std::string h = buffer_text(OutputPre, 369);
  return h.replace(306, 19, time);
}
const std::string kFooter = "  </trkseg>\r\n </trk>\r\n</gpx>";

std::string Point(const std::string& lat, const std::string& lon, const std::string& time,
                  const std::string& speed) {
  return "   <trkpt lat=\"" + lat + "\" lon=\"" + lon + "\">\r\n    <time>" + time +
         "</time>\r\n    <speed>" + speed + "</speed>\r\n   </trkpt>\r\n";
}

// `text` as the file `name` in the test's own scratch folder.
std::string WriteFile(const trekbox::test::ScratchFolder& folder, const std::string& name, const std::string& text) {
  const std::string path = (folder / name).string();
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

class MainLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    test::PowerOnIdle();
    host_ = std::make_unique<test::HostTerminal>();
    lamps_ = std::make_unique<test::LampRecorder>();
  }
  std::unique_ptr<test::HostTerminal> host_;
  std::unique_ptr<test::LampRecorder> lamps_;
};

TEST_F(MainLoop, RecordsTheReceiverCaptureEndToEnd) {
  // One burst per fix, each beginning with $GPGGA.
  const auto epochs =
      trekbox::sim::replay::group_epochs(test::CaptureLines("gpsd-skytraq-venus6-bluenext-bn9015.nmea"), "GGA");
  ASSERT_EQ(epochs.size(), 10u);
  std::vector<Burst> bursts;
  for (size_t k = 0; k < epochs.size(); ++k) bursts.push_back({seconds(0.1 + k), {epochs[k].lines.begin(), epochs[k].lines.end()}});
  const auto ends = SendBursts(bursts);
  // The RMC is the sixth line of each burst, its VTG the seventh.
  auto rmc_end = [&](int k) { return ends[k][5]; };
  auto vtg_end = [&](int k) { return ends[k][6]; };

  host_->send("g", seconds(0.05));   // before any fix
  host_->send("e", seconds(10.5));
  Chip().run_until(seconds(10.6));

  // Void fixes 0..3 are not converted; 4..9 are, each with the speed of its
  // own VTG, which the receiver sends after the RMC.
  const std::string expected =
      Header("0000-00-00T00:00:00") +
      Point("52.014198", "004.363020", "2010-06-12T17:10:02Z", "000.00") +
      Point("52.014198", "004.363031", "2010-06-12T17:10:03Z", "000.50") +
      Point("52.014198", "004.363050", "2010-06-12T17:10:04Z", "000.00") +
      Point("52.014200", "004.363070", "2010-06-12T17:10:05Z", "000.00") +
      Point("52.014188", "004.363093", "2010-06-12T17:10:06Z", "000.00") +
      Point("52.014190", "004.363085", "2010-06-12T17:10:07Z", "000.00") + kFooter;
  const std::string doc = host_->received();
  EXPECT_EQ(doc, expected);
  EXPECT_EQ(OutputState, LinkState::Idle);

  // Each trackpoint starts once its fix's RMC and VTG have been received: at
  // the RMC when the VTG held agrees with it, else at its own VTG (fixes 5
  // and 6, whose speed changes).
  const auto& frames = host_->frames();
  ASSERT_EQ(frames.size(), expected.size());
  for (int p = 0; p < 6; ++p) {
    const Picos first_byte = frames[369 + 124 * p].time;
    EXPECT_GT(first_byte, rmc_end(4 + p)) << "point " << p;
    EXPECT_LT(first_byte, vtg_end(4 + p) + seconds(0.02)) << "point " << p;
    const bool waits_for_its_vtg = p == 1 || p == 2;
    EXPECT_EQ(first_byte > vtg_end(4 + p), waits_for_its_vtg) << "point " << p;
  }
  // Bytes of one document part follow each other at the line's full rate.
  EXPECT_LT(frames[368].time - frames[0].time, 370 * kHostChar);

  // Lamps: fix from the first valid RMC on; link and recording from "g" to the
  // end of the footer.
  const Picos footer_end = frames.back().time;
  for (const auto& [t, fix, link, record] : std::vector<std::tuple<Picos, bool, bool, bool>>{
           {seconds(0.04), false, false, false},
           {seconds(0.06), false, true, true},
           {rmc_end(3) + seconds(0.01), false, true, true},
           {rmc_end(4) - seconds(0.001), false, true, true},
           {rmc_end(4) + seconds(0.01), true, true, true},
           {seconds(10.4), true, true, true},
           {footer_end + seconds(0.005), true, false, false},
       }) {
    EXPECT_EQ(lamps_->level_at(kFixLamp, t), fix) << simchip::to_seconds(t);
    EXPECT_EQ(lamps_->level_at(kLinkLamp, t), link) << simchip::to_seconds(t);
    EXPECT_EQ(lamps_->level_at(kRecordLamp, t), record) << simchip::to_seconds(t);
  }
  EXPECT_FALSE(Chip().pin_level(simchip::Port::B, 11));

  // Real GPX readers accept the document and find the six points.
  const trekbox::test::ScratchFolder folder;
  const std::string path = WriteFile(folder, "trekbox_capture.gpx", doc);
  const auto lint = trekbox::test::xmllint(path);
  EXPECT_EQ(lint.status, 0) << "xmllint rejects the document: " << lint.err;
  const auto babel = trekbox::test::gpsbabel_unicsv(path);
  EXPECT_EQ(babel.status, 0) << babel.err;
  EXPECT_EQ(babel.out,
            "No,Latitude,Longitude,Speed,Date,Time\n"
            "1,52.014198,4.363020,0.00,2010/06/12,17:10:02\n"
            "2,52.014198,4.363031,0.50,2010/06/12,17:10:03\n"
            "3,52.014198,4.363050,0.00,2010/06/12,17:10:04\n"
            "4,52.014200,4.363070,0.00,2010/06/12,17:10:05\n"
            "5,52.014188,4.363093,0.00,2010/06/12,17:10:06\n"
            "6,52.014190,4.363085,0.00,2010/06/12,17:10:07\n");
}

// Fixed-width sentences of a southern, western track, one fix a second.
std::string SwRmc(int second, const char* status, const char* lat, const char* lon) {
  char body[96];
  std::snprintf(body, sizeof body, "GPRMC,2359%02d.000,%s,%s,S,%s,W,054.0,270.0,311299,,,A", second,
                status, lat, lon);
  return Sentence(body);
}
const std::string kSwVtg = Sentence("GPVTG,270.0,T,,M,054.0,N,100.0,K,A");

TEST_F(MainLoop, SouthernWesternTrackWithPauseAndAVoidFixReadsBack) {
  const std::vector<std::string> rmcs = {
      SwRmc(50, "A", "3351.9876", "15112.5432"),
      SwRmc(51, "A", "3351.9900", "15112.5500"),
      SwRmc(52, "V", "3351.9900", "15112.5500"),  // void: skipped, the file stays sound
      SwRmc(53, "A", "3351.9930", "15112.5560"),
      SwRmc(54, "A", "3351.9960", "15112.5620"),  // during the pause
      SwRmc(55, "A", "3351.9990", "15112.5680"),
  };
  std::vector<Burst> bursts;
  for (size_t k = 0; k < rmcs.size(); ++k) bursts.push_back({seconds(0.1 + k), {kSwVtg, rmcs[k]}});
  const auto ends = SendBursts(bursts);
  host_->send("g", ends[0][1] + seconds(0.1));  // after the first fix
  host_->send("p", seconds(4.0));
  host_->send("g", seconds(5.0));                // resume: the point of :54 at once
  host_->send("e", seconds(6.0));
  Chip().run_until(seconds(6.1));

  const std::string doc = host_->received();
  const std::string expected =
      Header("2099-12-31T23:59:50") +
      Point("-33.86646", "-151.20905", "2099-12-31T23:59:50Z", "027.77") +
      Point("-33.86650", "-151.20916", "2099-12-31T23:59:51Z", "027.77") +
      Point("-33.86655", "-151.20926", "2099-12-31T23:59:53Z", "027.77") +
      Point("-33.86660", "-151.20936", "2099-12-31T23:59:54Z", "027.77") +
      Point("-33.86665", "-151.20946", "2099-12-31T23:59:55Z", "027.77") + kFooter;
  EXPECT_EQ(doc, expected);

  // Paused: link lamp on, recording lamp off.
  EXPECT_TRUE(lamps_->level_at(kLinkLamp, seconds(4.5)));
  EXPECT_FALSE(lamps_->level_at(kRecordLamp, seconds(4.5)));
  EXPECT_TRUE(lamps_->level_at(kRecordLamp, seconds(5.5)));
  // The void fix turned the fix lamp off until the next valid RMC.
  EXPECT_FALSE(lamps_->level_at(kFixLamp, ends[2][1] + seconds(0.01)));
  EXPECT_TRUE(lamps_->level_at(kFixLamp, ends[3][1] + seconds(0.01)));

  const trekbox::test::ScratchFolder folder;
  const std::string path = WriteFile(folder, "trekbox_south_west.gpx", doc);
  const auto lint = trekbox::test::xmllint(path);
  EXPECT_EQ(lint.status, 0) << "xmllint rejects the document: " << lint.err;
  const auto points = trekbox::test::gpxpy_listing(path);
  EXPECT_EQ(points.status, 0) << points.err;
  EXPECT_EQ(points.out,
            "2099-12-31T23:59:50+00:00\n"
            "-33.86646 -151.20905 2099-12-31T23:59:50+00:00\n"
            "-33.8665 -151.20916 2099-12-31T23:59:51+00:00\n"
            "-33.86655 -151.20926 2099-12-31T23:59:53+00:00\n"
            "-33.8666 -151.20936 2099-12-31T23:59:54+00:00\n"
            "-33.86665 -151.20946 2099-12-31T23:59:55+00:00\n");
}

TEST_F(MainLoop, AReceiverReportingEveryTenSecondsGivesAPointPerFix) {
  // The sentences' times are ten seconds apart (paced faster here); every
  // seconds digit is 0.
  host_->send("g", seconds(0.05));
  std::vector<Burst> bursts;
  for (int k = 0; k < 4; ++k) {
    char body[96];
    std::snprintf(body, sizeof body, "GPRMC,1235%d0.000,A,4807.0380,N,01131.0000,E,005.5,054.7,230311,,,A", k);
    bursts.push_back({seconds(0.1 + 0.5 * k), {Sentence("GPVTG,054.7,T,,M,005.5,N,010.2,K,A"), Sentence(body)}});
  }
  SendBursts(bursts);
  host_->send("e", seconds(2.2));
  Chip().run_until(seconds(2.3));
  std::string expected = Header("0000-00-00T00:00:00");
  for (int k = 0; k < 4; ++k) {
    expected += Point("48.117300", "011.516666", "2011-03-23T12:35:" + std::to_string(k) + "0Z", "002.83");
  }
  EXPECT_EQ(host_->received(), expected + kFooter);
}

// A trackpoint's speed is that of its own fix, whichever of the epoch's RMC
// and VTG comes first: a fix waits for the VTG that agrees with it (same
// knots, same course), and at the receiver's next RMC at the latest it is
// converted with the VTG held then. Each run follows a void epoch whose VTG
// reads 000.0 and ends with a void RMC; epochs are paced faster than 1 Hz.
struct EpochSpeed {
  const char *knots, *course, *kmh, *ms;
};
constexpr EpochSpeed kRide[] = {{"019.4", "010.0", "036.0", "010.00"}, {"009.7", "020.0", "018.0", "005.00"},
                                {"038.9", "030.0", "072.0", "020.00"}, {"004.9", "040.0", "009.0", "002.50"},
                                {"029.2", "050.0", "054.0", "015.00"}, {"014.6", "060.0", "027.0", "007.50"}};

struct PairingCase {
  const char* name;
  bool vtg_first;
  int vtg_missing;      // epoch without a VTG, or -1
  bool vtg_rounds_apart;  // the VTG's knots one tenth off the RMC's
  int speed_of[6];      // epoch whose speed each trackpoint carries
};

void PrintTo(const PairingCase& c, std::ostream* os) { *os << c.name; }

class MainLoopPairing : public MainLoop, public ::testing::WithParamInterface<PairingCase> {};

TEST_P(MainLoopPairing, EachTrackpointCarriesTheSpeedOfItsOwnFix) {
  const PairingCase& c = GetParam();
  auto rmc = [](int second, const char* status, const char* knots, const char* course) {
    char body[96];
    std::snprintf(body, sizeof body, "GPRMC,1015%02d.000,%s,4807.0380,N,01131.0000,E,%s,%s,230311,,,A",
                  second, status, knots, course);
    return Sentence(body);
  };
  auto vtg = [](const char* course, const char* knots, const char* kmh) {
    return Sentence(std::string("GPVTG,") + course + ",T,,M," + knots + ",N," + kmh + ",K,A");
  };
  std::vector<Burst> bursts{{seconds(0.1), {rmc(9, "V", "000.0", "000.0"), vtg("000.0", "000.0", "000.0")}}};
  for (int k = 0; k < 6; ++k) {
    const EpochSpeed& e = kRide[k];
    std::string knots = e.knots;
    if (c.vtg_rounds_apart) knots[4] = static_cast<char>(knots[4] == '9' ? '8' : knots[4] + 1);
    std::vector<std::string> lines{rmc(10 + k, "A", e.knots, e.course)};
    if (k != c.vtg_missing) {
      const std::string v = vtg(e.course, knots.c_str(), e.kmh);
      lines.insert(c.vtg_first ? lines.begin() : lines.end(), v);
    }
    bursts.push_back({seconds(0.3 + 0.2 * k), lines});
  }
  bursts.push_back({seconds(1.5), {rmc(16, "V", "000.0", "000.0")}});
  SendBursts(bursts);
  host_->send("g", seconds(0.05));
  host_->send("e", seconds(1.7));
  Chip().run_until(seconds(1.8));

  std::string expected = Header("0000-00-00T00:00:00");
  for (int k = 0; k < 6; ++k) {
    expected += Point("48.117300", "011.516666", "2011-03-23T10:15:" + std::to_string(10 + k) + "Z",
                      kRide[c.speed_of[k]].ms);
  }
  EXPECT_EQ(host_->received(), expected + kFooter);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, MainLoopPairing,
    ::testing::Values(PairingCase{"rmc_first", false, -1, false, {0, 1, 2, 3, 4, 5}},
                      PairingCase{"vtg_first", true, -1, false, {0, 1, 2, 3, 4, 5}},
                      // Converted at the next RMC with the VTG held then.
                      PairingCase{"a_vtg_missing", false, 3, false, {0, 1, 2, 2, 4, 5}},
                      // Held then is the next epoch's VTG, which came before its RMC.
                      PairingCase{"a_vtg_missing_vtg_first", true, 3, false, {0, 1, 2, 4, 4, 5}},
                      // None agrees: each fix waits for the next RMC, by which
                      // its own VTG is the one held.
                      PairingCase{"vtgs_never_agree", false, -1, true, {0, 1, 2, 3, 4, 5}}),
    [](const ::testing::TestParamInfo<PairingCase>& info) { return std::string(info.param.name); });

TEST_F(MainLoop, AFixWaitsForAUsableVtgAndIsConvertedWhenOneArrives) {
  const std::string rmc = Sentence("GPRMC,123519.000,A,4807.0380,N,01131.0000,E,005.5,054.7,230311,,,A");
  // A first line clears the start-up fill out of the line buffer, so that the
  // empty VTG has zero bytes, not "0" characters, at its speed positions.
  test::FeedGps(Sentence("GPGGA,123519.000,4807.0380,N,01131.0000,E,1,08,1.0,8.8,M,44.8,M,,0000"));
  test::FeedGps(Sentence("GPVTG,,T,,M,,N,,K,N"));
  test::FeedGps(rmc);
  Chip().run_for(seconds(0.01));
  EXPECT_EQ(OutputHasFix, 0);
  EXPECT_EQ(buffer_text(OutputPre + 306, 19), "0000-00-00T00:00:00");
  test::FeedGps(Sentence("GPVTG,054.7,T,,M,005.5,N,010.2,K,A"));
  Chip().run_for(seconds(0.01));
  EXPECT_EQ(OutputHasFix, 1);
  EXPECT_EQ(buffer_text(OutputInner, 124), Point("48.117300", "011.516666", "2011-03-23T12:35:19Z", "002.83"));
}

TEST_F(MainLoop, NothingIsConvertedBeforeTheFirstSentence) {
  Chip().run_for(seconds(0.3));
  EXPECT_EQ(OutputHasFix, 0);
  EXPECT_EQ(buffer_text(OutputInner, 124),
            Point("00.000000", "000.000000", "0000-00-00T00:00:00Z", "000.00"));
  EXPECT_FALSE(lamps_->level_at(kFixLamp, Chip().now()));
  EXPECT_FALSE(Chip().halted());
}

}  // namespace
}  // namespace trekbox::test
