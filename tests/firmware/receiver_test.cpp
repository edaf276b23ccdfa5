// The GPS sentence receiver (USART2_IRQHandler) on the simulated chip, fed at
// 9600 baud through the chip's RX pin while the firmware runs.
#include <gtest/gtest.h>

#include <string>

#include "firmware_harness.h"

namespace trekbox::test {
namespace {


const std::string kRmc = Sentence("GPRMC,123519.000,A,4807.0380,N,01131.0000,E,005.5,054.7,230311,,,A");
const std::string kVtg = Sentence("GPVTG,054.7,T,,M,005.5,N,010.2,K,A");
const std::string kRmc2 = Sentence("GPRMC,123520.000,V,,,,,,,230311,,,N");

// The image a stored sentence leaves: the line, then `fill` to 256 bytes.
std::string Stored(const std::string& line, char fill) {
  return line + std::string(256 - line.size(), fill);
}

class Receiver : public ::testing::Test {
 protected:
  void SetUp() override { test::PowerOnIdle(); }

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
  std::string stored;  // what RxBufferRMC keeps of it, empty when it is dropped
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ReceiverLines : public Receiver, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ReceiverLines, StoresOrDropsTheLine) {
  FeedGps(kRmc2);
  const std::string before = Text(RxBufferRMC, 256);
  const std::string vtgBefore = Text(RxBufferVTG, 256);

  FeedGps(GetParam().line);
  if (!GetParam().stored.empty()) {
    EXPECT_EQ(Text(RxBufferRMC, 256), Stored(GetParam().stored, '\0'));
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

// kRmc with the byte at `at` replaced.
std::string Garbled(size_t at, char with) {
  std::string s = kRmc;
  s[at] = with;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReceiverLines,
    ::testing::Values(
        LineCase{"sound", kRmc, kRmc},
        LineCase{"six_characters_decide", Sentence("GPRMCX,anything"), Sentence("GPRMCX,anything")},
        LineCase{"prefix_alone", Sentence("GPRMC"), Sentence("GPRMC")},
        LineCase{"no_checksum", "$GPRMC,123519.000,A,4807.0380\r\n", ""},
        LineCase{"prefix_alone_without_checksum", "$GPRMC\r\n", ""},
        LineCase{"star_lost_to_noise", Garbled(kRmc.size() - 5, 'x'), ""},
        LineCase{"wrong_checksum", WithChecksum(kRmc, "66"), ""},
        LineCase{"one_bit_flipped_in_the_text", Garbled(25, kRmc[25] ^ 0x01), ""},
        LineCase{"checksum_not_hex", WithChecksum(kRmc, "6G"), ""},
        LineCase{"checksum_one_digit", "$GPRMC,A*4\r\n", ""},
        LineCase{"text_after_checksum", kRmc.substr(0, kRmc.size() - 2) + "X\r\n", ""},
        LineCase{"star_without_digits", "$GPRMC,A*\r\n", ""},
        LineCase{"other_sentence", Sentence("GPGGA,170958.972,5200.8499,N,00421.7860,E,0,00,0.0,48.8,M,0.0,M,,0000"), ""},
        LineCase{"other_talker", Sentence("GNRMC,123519.000,A,4807.0380,N,01131.0000,E,005.5,054.7,230311,,,A"), ""},
        LineCase{"empty_line", "\r\n", ""},
        // A "$" begins a new line: what came before it since the last line end
        // is dropped and the sentence behind it is whole.
        LineCase{"noise_before_the_sentence", std::string("\x13\x7f~#") + kRmc, kRmc},
        LineCase{"lf_before_the_sentence", "\n" + kRmc, kRmc},
        LineCase{"sentence_cut_short", "$GPVTG,054.7,T,,M,0" + kRmc, kRmc},
        LineCase{"cut_short_with_a_lone_cr", "$GPRMC,123519.000,A,48\r" + kRmc, kRmc},
        LineCase{"a_dollar_inside_loses_the_line", "$GPRMC,1235$19.000,A*3C\r\n", ""}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST_F(Receiver, LowerCaseChecksumDigitsAreAccepted) {
  // A body whose checksum has a letter digit, sent in lower case.
  const std::string body = "GPRMC,123519.000,A,4807.0380,N,01131.0000,E,005.5,054.7,230311,,,A";
  ASSERT_EQ(test::Checksum(body), 0x65);
  const std::string line = "$" + body + "*6e\r\n";  // wrong in either case
  FeedGps(line);
  EXPECT_EQ(RxStored, 0u);
  const std::string good = "$" + body + "*65\r\n";
  FeedGps(good);
  EXPECT_EQ(RxStored, 1u);
  const std::string vtgBody = "GPVTG,,T,,M,,N,,K,N";
  ASSERT_EQ(test::Checksum(vtgBody), 0x2C);
  FeedGps("$" + vtgBody + "*2c\r\n");
  EXPECT_EQ(RxStored, 2u);
  const std::string stored = "$" + vtgBody + "*2c\r\n";
  EXPECT_EQ(Text(RxBufferVTG, stored.size()), stored);
}

TEST_F(Receiver, OnlyCrFollowedByLfEndsALine) {
  FeedGps(kRmc2);
  // A lone CR and a lone LF stay in the line, and the line is judged whole.
  const std::string joined = Sentence("GPRMC,first\rsecond\nthird");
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
  const std::string line = Sentence("GPRMC," + std::string(249 - 6, 'z'));  // CR at 253, LF at 254
  ASSERT_EQ(line.size(), 255u);
  FeedGps(line);
  EXPECT_EQ(Text(RxBufferRMC, 255), line);
  EXPECT_EQ(RxBufferRMC[255], '0');
  ExpectLineBufferEmpty();
}

TEST_F(Receiver, ADollarEndsTheOverflowCycle) {
  FeedGps(std::string(300, 'y'));
  ASSERT_EQ(RxOverflow, 1);
  FeedGps(kVtg);
  EXPECT_EQ(Text(RxBufferVTG, 256), Stored(kVtg, '\0'));
  ExpectLineBufferEmpty();
}

TEST_F(Receiver, SentencesStayWhenTheReceiverFallsSilent) {
  FeedGps(kRmc);
  FeedGps(kVtg);
  test::Chip().run_for(simchip::seconds(0.5));
  EXPECT_EQ(Text(RxBufferRMC, kRmc.size()), kRmc);
  EXPECT_EQ(Text(RxBufferVTG, kVtg.size()), kVtg);
}

}  // namespace
}  // namespace trekbox::test
