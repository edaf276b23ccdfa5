// Host bytes around the receiver's line ends, on the emulated core running
// the flashed image, at the 8 MHz fallback (no crystal) and at 72 MHz. Both
// serial handlers run at priority 0, so a host byte that completes while the
// GPS handler runs waits for it, and the next host byte completes one
// character (86.8 us) later: the GPS handler's line end must leave the host
// handler time to read the first. Two host bytes back to back are placed at
// every instant, 2 us apart, around the line end of a stored $GPRMC, a stored
// $GPVTG and a dropped line; no host byte may be lost. The native core cannot
// show this: it charges a handler's plain instructions nothing.
//
// TREKBOX_FULL_SWEEPS=1 widens the window to 200 us on either side
// (bench/run); the tests run a narrower one (50 us, 24 us at 72 MHz), which
// holds every instant at which the line end's handler and the host bytes
// overlap.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "board/board.h"
#include "simchip/chip.h"
#include "simchip/elf_image.h"

namespace trekbox::test {
namespace {

using simchip::Picos;
using simchip::seconds;

std::string ImagePath() { return simchip::find_image(TREKBOX_IMAGE_DIR).string(); }

const Picos kHostChar = seconds(10.0 / 115200);

// Four epochs in the receiver layout, one second apart, RMC first.
const char* const kEpochs[][2] = {
    {"$GPRMC,094113.000,A,4715.8213,N,01121.4470,E,000.0,000.0,170524,,,A*6E\r\n",
     "$GPVTG,000.0,T,,M,000.0,N,000.0,K,A*0D\r\n"},
    {"$GPRMC,094114.000,A,4715.8214,N,01121.4473,E,000.9,072.0,170524,,,A*61\r\n",
     "$GPVTG,072.0,T,,M,000.9,N,001.6,K,A*06\r\n"},
    {"$GPRMC,094115.000,A,4715.8215,N,01121.4480,E,001.8,072.0,170524,,,A*6D\r\n",
     "$GPVTG,072.0,T,,M,001.8,N,003.3,K,A*01\r\n"},
    {"$GPRMC,094116.000,A,4715.8218,N,01121.4491,E,002.8,072.0,170524,,,A*60\r\n",
     "$GPVTG,072.0,T,,M,002.8,N,005.1,K,A*06\r\n"},
};

class HostBytes : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    image_ = ImagePath();
    ASSERT_FALSE(image_.empty()) << "no trekbox.elf under " << TREKBOX_IMAGE_DIR;
    simchip::Chip::instance().set_image(image_);
  }
  void TearDown() override { simchip::Chip::instance().set_image(""); }
  std::string image_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The case that lost a command: a pause and a resume typed together as the
// first $GPRMC's line end is taken ("pg" from 1.074888 s, the line ending at
// 1.075 s). The "g" must be taken, so that all four fixes are recorded.
TEST_P(HostBytes, APauseAndResumeAtALineEndAreBothTaken) {
  trekbox::sim::Board board({.crystal = GetParam()});
  board.power_on();
  board.host().send_at(seconds(0.5), "g");
  Picos t = seconds(1.0);
  for (const auto& epoch : kEpochs) {
    const Picos rmc_end = board.gps().send_at(t, epoch[0]);
    board.gps().send_at(rmc_end, epoch[1]);
    t += seconds(1.0);
  }
  board.host().send_at(seconds(1.074888), "pg");
  board.host().send_at(t + seconds(1.0), "e");
  board.run_until(t + seconds(1.2));
  const std::string gpx = board.host().text();
  EXPECT_EQ(board.chip().uart(1).overruns(), 0u);
  EXPECT_EQ(Count(gpx, "<trkpt "), 4u) << gpx;
  EXPECT_TRUE(gpx.ends_with("</gpx>")) << gpx;
}

// Every instant around every kind of line end: a stored $GPRMC, a stored
// $GPVTG, a dropped line. One power-on carries the whole sweep: each line
// gets its pair of host bytes (ignored ones, so that the link stays idle and
// any loss is the receiver's overrun alone).
TEST_P(HostBytes, NoHostByteIsLostAroundAnyLineEnd) {
  const bool full = std::getenv("TREKBOX_FULL_SWEEPS") != nullptr;
  // Instants on either side, 2 us apart. The line end's handler lasts at most
  // half a host character at 8 MHz (tests/bench), a ninth of that at 72 MHz:
  // 50 us, and 24 us at 72 MHz, hold every instant at which it and the host
  // bytes overlap.
  const int reach = full ? 100 : GetParam() ? 12 : 25;
  trekbox::sim::Board board({.crystal = GetParam()});
  board.power_on();
  const std::vector<std::string> lines = {
      kEpochs[0][0], kEpochs[0][1],
      "$GPGGA,094113.000,4715.8213,N,01121.4470,E,1,08,1.0,8.8,M,44.8,M,,0000*58\r\n"};
  Picos t = seconds(0.05);
  int instants = 0;
  for (int i = -reach; i <= reach; ++i) {
    for (const std::string& line : lines) {
      const Picos line_end = board.gps().send_at(t, line);
      // The first host byte completes i * 2 us after the line's LF.
      const Picos first = line_end + i * seconds(2e-6);
      board.host().send_at(first - kHostChar, "xx");
      t = std::max(line_end, first + kHostChar) + seconds(0.002);
      ++instants;
    }
    board.run_until(t);
    ASSERT_EQ(board.chip().uart(1).overruns(), 0u) << "host bytes lost at " << i * 2 << " us from a line end";
  }
  EXPECT_EQ(board.chip().uart(2).overruns(), 0u);
  // The link still answers.
  board.host().send_at(t, "g");
  board.run_until(t + seconds(0.1));
  EXPECT_TRUE(board.host().text().starts_with("<?xml")) << board.host().text();
  RecordProperty("instants", instants);
  std::printf("%s: %d instants, 0 host bytes lost\n", GetParam() ? "72 MHz" : "8 MHz", instants);
}

INSTANTIATE_TEST_SUITE_P(Clocks, HostBytes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Crystal72MHz" : "Fallback8MHz");
                         });

}  // namespace
}  // namespace trekbox::test
