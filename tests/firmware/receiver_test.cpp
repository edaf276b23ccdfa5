// The GPS sentence receiver (USART2_IRQHandler) on the simulated chip, fed at
// 9600 baud through the chip's RX pin while the firmware runs.
#include <gtest/gtest.h>

#include <string>

#include "firmware_harness.h"

namespace {

using fwtest::FeedGps;
using fwtest::Sentence;
using fwtest::Text;

const std::string kRmc = Sentence("GPRMC,123519.000,A,4807.0380,N,01131.0000,E,005.5,054.7,230311,,,A");
const std::string kVtg = Sentence("GPVTG,054.7,T,,M,005.5,N,010.2,K,A");
const std::string kRmc2 = Sentence("GPRMC,123520.000,V,,,,,,,230311,,,N");

// The image a stored sentence leaves: the line, then `fill` to 256 bytes.
std::string Stored(const std::string& line, char fill) {
  return line + std::string(256 - line.size(), fill);
}

class Receiver : public ::testing::Test {
 protected:
  void SetUp() override { fwtest::PowerOnIdle(); }

  void ExpectLineBufferEmpty() {
    EXPECT_EQ(Text(RxBuffer, 256), std::string(256, '\0'));
    EXPECT_EQ(RxCounter, 0);
    EXPECT_EQ(RxOverflow, 0);
    EXPECT_EQ(RxChecksum, 0);
    EXPECT_EQ(RxStar, 0);
  }
};

TEST_F(Receiver, StartUpFillsTheThreeBuffersWithZeroCharacters) {
  EXPECT_EQ(Text(RxBuffer, 256), std::string(256, '0'));
  EXPECT_EQ(Text(RxBufferRMC, 256), std::string(256, '0'));
  EXPECT_EQ(Text(RxBufferVTG, 256), std::string(256, '0'));
  EXPECT_EQ(RxCounter, 0);
  EXPECT_EQ(RxStored, 0u);
}

TEST_F(Receiver, KeepsTheLatestSentenceOfEachTypeWhole) {
  FeedGps(kRmc);
  // The first line after start-up has the fill's "0" characters behind it.
  EXPECT_EQ(Text(RxBufferRMC, 256), Stored(kRmc, '0'));
  EXPECT_EQ(Text(RxBufferVTG, 256), std::string(256, '0'));
  ExpectLineBufferEmpty();

  FeedGps(kVtg);
  EXPECT_EQ(Text(RxBufferVTG, 256), Stored(kVtg, '\0'));
  EXPECT_EQ(Text(RxBufferRMC, 256), Stored(kRmc, '0'));

  FeedGps(kRmc2);  // shorter than the first: nothing of it is left behind
  EXPECT_EQ(Text(RxBufferRMC, 256), Stored(kRmc2, '\0'));
  ExpectLineBufferEmpty();
  EXPECT_EQ(RxStored, 3u);
}

struct LineCase {
  const char* name;
  std::string line;
  bool stored;  // as a $GPRMC sentence
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ReceiverLines : public Receiver, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ReceiverLines, StoresOrDropsTheLine) {
  FeedGps(kRmc2);
  const std::string before = Text(RxBufferRMC, 256);
  const std::string vtgBefore = Text(RxBufferVTG, 256);

  FeedGps(GetParam().line);
  if (GetParam().stored) {
    EXPECT_EQ(Text(RxBufferRMC, 256), Stored(GetParam().line, '\0'));
    EXPECT_EQ(RxStored, 2u);
  } else {
    EXPECT_EQ(Text(RxBufferRMC, 256), before);
    EXPECT_EQ(RxStored, 1u);
  }
  EXPECT_EQ(Text(RxBufferVTG, 256), vtgBefore);
  ExpectLineBufferEmpty();
}

std::string WithChecksum(std::string line, const char* hh) {
  line.replace(line.size() - 4, 2, hh);
  return line;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReceiverLines,
    ::testing::Values(
        LineCase{"sound", kRmc, true},
        LineCase{"no_checksum", "$GPRMC,123519.000,A,4807.0380\r\n", true},
        LineCase{"six_characters_decide", "$GPRMCX,anything\r\n", true},
        LineCase{"prefix_alone", "$GPRMC\r\n", true},
        LineCase{"wrong_checksum", WithChecksum(kRmc, "66"), false},
        LineCase{"one_bit_flipped_in_the_text",
                 [] {
                   std::string s = kRmc;
                   s[25] ^= 0x01;
                   return s;
                 }(),
                 false},
        LineCase{"checksum_not_hex", WithChecksum(kRmc, "6G"), false},
        LineCase{"checksum_one_digit", "$GPRMC,A*4\r\n", false},
        LineCase{"text_after_checksum", kRmc.substr(0, kRmc.size() - 2) + "X\r\n", false},
        LineCase{"star_without_digits", "$GPRMC,A*\r\n", false},
        LineCase{"other_sentence", Sentence("GPGGA,170958.972,5200.8499,N,00421.7860,E,0,00,0.0,48.8,M,0.0,M,,0000"), false},
        LineCase{"other_talker", Sentence("GNRMC,123519.000,A,4807.0380,N,01131.0000,E,005.5,054.7,230311,,,A"), false},
        LineCase{"empty_line", "\r\n", false},
        LineCase{"lf_first_does_not_end_a_line", "\n" + kRmc, false}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST_F(Receiver, LowerCaseChecksumDigitsAreAccepted) {
  // A body whose checksum has a letter digit, sent in lower case.
  const std::string body = "GPRMC,123519.000,A,4807.0380,N,01131.0000,E,005.5,054.7,230311,,,A";
  ASSERT_EQ(fwtest::Checksum(body), 0x65);
  const std::string line = "$" + body + "*6e\r\n";  // wrong in either case
  FeedGps(line);
  EXPECT_EQ(RxStored, 0u);
  const std::string good = "$" + body + "*65\r\n";
  FeedGps(good);
  EXPECT_EQ(RxStored, 1u);
  const std::string vtgBody = "GPVTG,,T,,M,,N,,K,N";
  ASSERT_EQ(fwtest::Checksum(vtgBody), 0x2C);
  FeedGps("$" + vtgBody + "*2c\r\n");
  EXPECT_EQ(RxStored, 2u);
  const std::string stored = "$" + vtgBody + "*2c\r\n";
  EXPECT_EQ(Text(RxBufferVTG, stored.size()), stored);
}

TEST_F(Receiver, OnlyCrFollowedByLfEndsALine) {
  FeedGps(kRmc2);
  // A lone CR and a lone LF stay in the line; the joined line is dispatched on
  // its first six characters.
  const std::string joined = "$GPRMC,first\r$GPVTG,second\nthird\r\n";
  FeedGps(joined);
  EXPECT_EQ(Text(RxBufferRMC, 256), Stored(joined, '\0'));
  ExpectLineBufferEmpty();
}

TEST_F(Receiver, TopBitIsClearedSoThatItsBytesActAsCrLf) {
  std::string line = kRmc2.substr(0, kRmc2.size() - 2);
  line[8] = static_cast<char>(line[8] | 0x80);  // "2" of the time as 0xB2
  FeedGps(line + "\x8D\x8A");
  EXPECT_EQ(Text(RxBufferRMC, 256), Stored(kRmc2, '0'));
  ExpectLineBufferEmpty();
}

// A line of `length` bytes without a line end, then CR LF, 256 bytes or more
// in all: its CR falls on index 254 for 254, 256 and 300 bytes, on 253 for
// 255 and 301.
class ReceiverOverflow : public Receiver, public ::testing::WithParamInterface<int> {};

TEST_P(ReceiverOverflow, DropsTheLineAndFindsItsEnd) {
  const int length = GetParam();
  std::string overlong = "$GPRMC,";  // an overlong line is never a sentence
  overlong += std::string(length - overlong.size(), 'x');
  FeedGps(overlong);
  EXPECT_EQ(RxOverflow, length >= 255 ? 1 : 0);
  EXPECT_TRUE(RxCounter == 253 || RxCounter == 254) << RxCounter;
  EXPECT_EQ(Text(RxBuffer, 253), overlong.substr(0, 253));
  EXPECT_EQ(RxBuffer[255], '0') << "index 255 is never written";

  FeedGps("\r\n");
  ExpectLineBufferEmpty();
  EXPECT_EQ(Text(RxBufferRMC, 256), std::string(256, '0'));
  EXPECT_EQ(RxStored, 0u);

  // Lines of even length, which would all miss their line end if one did.
  const std::string even1 = Sentence("GPRMC,12");  // 14 bytes
  const std::string even2 = Sentence("GPVTG,22");
  ASSERT_EQ(even1.size() % 2, 0u);
  ASSERT_EQ(even2.size() % 2, 0u);
  FeedGps(even1);
  FeedGps(even2);
  EXPECT_EQ(Text(RxBufferRMC, even1.size()), even1);
  EXPECT_EQ(Text(RxBufferVTG, even2.size()), even2);
  EXPECT_EQ(RxStored, 2u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ReceiverOverflow, ::testing::Values(254, 255, 256, 300, 301));

TEST_F(Receiver, OverflowCycleNeverWritesPastIndex254) {
  FeedGps(std::string(600, 'y'));
  EXPECT_EQ(RxBuffer[255], '0');
  EXPECT_EQ(Text(RxBuffer, 253), std::string(253, 'y'));
  EXPECT_EQ(RxBuffer[253], 'y');
  EXPECT_EQ(RxBuffer[254], 'y');
  // A CR alone in the cycle does not end the line; CR LF does.
  FeedGps("\r");
  FeedGps("y\r\n");
  ExpectLineBufferEmpty();
  FeedGps(kRmc);
  EXPECT_EQ(Text(RxBufferRMC, kRmc.size()), kRmc);
}

TEST_F(Receiver, A255ByteLineStillFitsTheBuffer) {
  std::string line = "$GPRMC,";
  line += std::string(253 - line.size(), 'z');
  line += "\r\n";  // CR at 253, LF at 254
  ASSERT_EQ(line.size(), 255u);
  FeedGps(line);
  EXPECT_EQ(Text(RxBufferRMC, 255), line);
  EXPECT_EQ(RxBufferRMC[255], '0');
  ExpectLineBufferEmpty();
}

TEST_F(Receiver, SentencesStayWhenTheReceiverFallsSilent) {
  FeedGps(kRmc);
  FeedGps(kVtg);
  fwtest::Chip().run_for(simchip::seconds(0.5));
  EXPECT_EQ(Text(RxBufferRMC, kRmc.size()), kRmc);
  EXPECT_EQ(Text(RxBufferVTG, kVtg.size()), kVtg);
}

}  // namespace
