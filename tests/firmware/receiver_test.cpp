// The GPS sentence receiver (USART2_IRQHandler) on the simulated chip, fed at
// 9600 baud through the chip's RX pin while the firmware runs.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "firmware_fixture.h"

namespace trekbox::test {
namespace {

const std::string kRmc = Sentence("GPRMC,123519.000,A,4807.0380,N,01131.0000,E,005.5,054.7,230311,,,A");
const std::string kVtg = Sentence("GPVTG,054.7,T,,M,005.5,N,010.2,K,A");
const std::string kRmc2 = Sentence("GPRMC,123520.000,V,,,,,,,230311,,,N");

std::string WithoutLineEnd(const std::string& line) { return line.substr(0, line.size() - 2); }

// A line buffer whole.
std::string Buffer(const volatile char* buffer) { return buffer_text(buffer, kRxLineSize); }

// The image a stored sentence leaves: the line, then zero bytes.
std::string Stored(const std::string& line) { return line + std::string(kRxLineSize - line.size(), '\0'); }

class Receiver : public ::testing::Test {
 protected:
  void SetUp() override { test::PowerOnIdle(); }

  // The next line starts at index 0, and the three pointers name the three
  // buffers, one each.
  void ExpectLineBufferEmpty() {
    EXPECT_EQ(RxCounter, 0);
    EXPECT_EQ(RxChecksum, 0);
    EXPECT_EQ(RxStar, 0);
    const std::set<const volatile char*> named{RxBuffer, RxBufferRMC, RxBufferVTG};
    EXPECT_EQ(named, (std::set<const volatile char*>{RxLines[0], RxLines[1], RxLines[2]}));
  }
};

TEST_F(Receiver, StartUpFillsTheThreeBuffersWithZeroCharacters) {
  EXPECT_EQ(Buffer(RxBuffer), std::string(kRxLineSize, '0'));
  EXPECT_EQ(Buffer(RxBufferRMC), std::string(kRxLineSize, '0'));
  EXPECT_EQ(Buffer(RxBufferVTG), std::string(kRxLineSize, '0'));
  EXPECT_EQ(RxCounter, 0);
  EXPECT_EQ(RxStored, 0u);
}

TEST_F(Receiver, KeepsTheLatestSentenceOfEachTypeWhole) {
  FeedGps(kRmc);
  // Behind the line stand zeros, also over the start-up fill.
  EXPECT_EQ(Buffer(RxBufferRMC), Stored(kRmc));
  EXPECT_EQ(Buffer(RxBufferVTG), std::string(kRxLineSize, '0'));
  ExpectLineBufferEmpty();

  FeedGps(kVtg);
  EXPECT_EQ(Buffer(RxBufferVTG), Stored(kVtg));
  EXPECT_EQ(Buffer(RxBufferRMC), Stored(kRmc));

  FeedGps(kRmc2);  // shorter than the first: nothing of it is left behind
  EXPECT_EQ(Buffer(RxBufferRMC), Stored(kRmc2));
  ExpectLineBufferEmpty();
  EXPECT_EQ(RxStored, 3u);
  EXPECT_EQ(RxStoredRMC, 2u);
  EXPECT_EQ(RxVtgSinceRMC, 0u);
}

// Lines of every kind and length in a random order: after each line end every
// stored sentence is the latest sound line of its type with zeros behind it,
// whatever the buffer it landed in held before (a longer sentence, a dropped
// line, noise, the start-up fill).
TEST_F(Receiver, EveryStoredSentenceHasZerosBehindItWhateverItsBufferHeld) {
  std::mt19937 random(19);
  auto body = [&](const char* type) {
    std::string b = type;
    const size_t length = std::uniform_int_distribution<size_t>(0, kRxLineMax - 5 - b.size() - 1)(random);
    for (size_t i = 0; i < length; ++i) b += static_cast<char>(std::uniform_int_distribution<int>(0x20, 0x7E)(random));
    for (char& c : b) if (c == '$' || c == '*') c = ',';
    return b;
  };
  std::string rmc(kRxLineSize, '0'), vtg(kRxLineSize, '0');
  uint32_t stored = 0;
  for (int i = 0; i < 150; ++i) {
    SCOPED_TRACE(i);
    const int kind = std::uniform_int_distribution<int>(0, 5)(random);
    std::string line;
    if (kind <= 1) {
      line = Sentence(body(kind == 0 ? "GPRMC" : "GPVTG"));
      (kind == 0 ? rmc : vtg) = Stored(line);
      ++stored;
    } else if (kind == 2) {
      line = Sentence(body("GPGSV"));
    } else if (kind == 3) {
      line = "$GPRMC," + std::string(kRxLineMax, 'x') + "\r\n";  // overlong
    } else if (kind == 4) {
      line = WithoutLineEnd(Sentence(body("GPRMC")));  // cut short by the next "$"
    } else {
      // No checksum. Appended, not concatenated: GCC 12 at -O3 warns falsely
      // (-Wrestrict) on a literal plus a temporary.
      line = "$";
      line += body("GPRMC");
      line += "\r\n";
    }
    FeedGps(line);
    ASSERT_EQ(RxStored, stored) << line;
    EXPECT_EQ(Buffer(RxBufferRMC), rmc) << line;
    EXPECT_EQ(Buffer(RxBufferVTG), vtg) << line;
  }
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
  const std::string before = Buffer(RxBufferRMC);
  const std::string vtgBefore = Buffer(RxBufferVTG);

  FeedGps(GetParam().line);
  if (!GetParam().stored.empty()) {
    EXPECT_EQ(Buffer(RxBufferRMC), Stored(GetParam().stored));
    EXPECT_EQ(RxStored, 2u);
  } else {
    EXPECT_EQ(Buffer(RxBufferRMC), before);
    EXPECT_EQ(RxStored, 1u);
  }
  EXPECT_EQ(Buffer(RxBufferVTG), vtgBefore);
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
  EXPECT_EQ(buffer_text(RxBufferVTG, stored.size()), stored);
}

TEST_F(Receiver, OnlyCrFollowedByLfEndsALine) {
  FeedGps(kRmc2);
  // A lone CR and a lone LF stay in the line, and the line is judged whole.
  const std::string joined = Sentence("GPRMC,first\rsecond\nthird");
  FeedGps(joined);
  EXPECT_EQ(Buffer(RxBufferRMC), Stored(joined));
  ExpectLineBufferEmpty();
}

TEST_F(Receiver, TopBitIsClearedSoThatItsBytesActAsCrLf) {
  std::string line = kRmc2.substr(0, kRmc2.size() - 2);
  line[8] = static_cast<char>(line[8] | 0x80);  // "2" of the time as 0xB2
  FeedGps(line + "\x8D\x8A");
  EXPECT_EQ(Buffer(RxBufferRMC), Stored(kRmc2));
  ExpectLineBufferEmpty();
}

// The longest line kept is NMEA 0183's: kRxLineMax bytes from "$" to LF. A
// sound sentence of that length is stored, one byte more is dropped.
class ReceiverLineLength : public Receiver, public ::testing::WithParamInterface<int> {};

TEST_P(ReceiverLineLength, KeepsSentencesUpToTheLongestLine) {
  const int length = GetParam();
  std::string body = "GPRMC,";
  body += std::string(length - 5 - 1 - body.size(), 'z');
  const std::string line = Sentence(body);
  ASSERT_EQ(static_cast<int>(line.size()), length);
  FeedGps(line);
  if (length <= kRxLineMax) {
    EXPECT_EQ(Buffer(RxBufferRMC), Stored(line));
    EXPECT_EQ(RxStored, 1u);
  } else {
    EXPECT_EQ(Buffer(RxBufferRMC), std::string(kRxLineSize, '0'));
    EXPECT_EQ(RxStored, 0u);
  }
  ExpectLineBufferEmpty();
  FeedGps(kVtg);  // and the next line is read from its start
  EXPECT_EQ(Buffer(RxBufferVTG), Stored(kVtg));
}

INSTANTIATE_TEST_SUITE_P(Lengths, ReceiverLineLength,
                         ::testing::Values(kRxLineMax - 1, kRxLineMax, kRxLineMax + 1, kRxLineMax + 2));

// An overlong line of `length` bytes without a line end, then CR LF: dropped,
// and the lines behind it are read, whatever the parity of their lengths.
class ReceiverOverflow : public Receiver, public ::testing::WithParamInterface<int> {};

TEST_P(ReceiverOverflow, DropsTheLineAndFindsItsEnd) {
  const int length = GetParam();
  std::string overlong = "$GPRMC,";  // an overlong line is never a sentence
  overlong += std::string(length - overlong.size(), 'x');
  FeedGps(overlong);
  EXPECT_EQ(RxCounter, kRxLineMax);
  EXPECT_EQ(buffer_text(RxBuffer, kRxLineMax - 1), overlong.substr(0, kRxLineMax - 1));

  FeedGps("\r\n");
  ExpectLineBufferEmpty();
  EXPECT_EQ(Buffer(RxBufferRMC), std::string(kRxLineSize, '0'));
  EXPECT_EQ(RxStored, 0u);

  const std::string even1 = Sentence("GPRMC,12");  // 14 bytes
  const std::string odd2 = Sentence("GPVTG,2");
  FeedGps(even1);
  FeedGps(odd2);
  EXPECT_EQ(Buffer(RxBufferRMC), Stored(even1));
  EXPECT_EQ(Buffer(RxBufferVTG), Stored(odd2));
  EXPECT_EQ(RxStored, 2u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ReceiverOverflow, ::testing::Values(kRxLineMax, kRxLineMax + 1, 255, 300, 301));

TEST_F(Receiver, AnOverlongLineNeverWritesPastTheLongestLine) {
  FeedGps(std::string(600, 'y'));
  EXPECT_EQ(buffer_text(RxBuffer, kRxLineMax), std::string(kRxLineMax, 'y'));
  EXPECT_EQ(buffer_text(RxBuffer + kRxLineMax, kRxLineSize - kRxLineMax), std::string(kRxLineSize - kRxLineMax, '\0'));
  // A CR alone does not end the line; CR LF does.
  FeedGps("\r");
  FeedGps("y\r\n");
  ExpectLineBufferEmpty();
  FeedGps(kRmc);
  EXPECT_EQ(Buffer(RxBufferRMC), Stored(kRmc));
}

TEST_F(Receiver, ADollarEndsAnOverlongLine) {
  FeedGps(std::string(300, 'y'));
  ASSERT_EQ(RxCounter, kRxLineMax);
  FeedGps(kVtg);
  EXPECT_EQ(Buffer(RxBufferVTG), Stored(kVtg));
  ExpectLineBufferEmpty();
}

// The handler counts the $GPVTG sentences stored since the latest $GPRMC: the
// main loop reads from it in which order the receiver sends them.
TEST_F(Receiver, CountsTheVtgSentencesSinceTheLatestRmc) {
  FeedGps(kVtg);
  EXPECT_EQ(RxVtgSinceRMC, 1u);
  FeedGps(kRmc);
  EXPECT_EQ(RxVtgSinceRMC, 0u);
  FeedGps(kVtg + kVtg);
  EXPECT_EQ(RxVtgSinceRMC, 2u);
  FeedGps(Sentence("GPGGA,1"));
  EXPECT_EQ(RxVtgSinceRMC, 2u);
  EXPECT_EQ(RxStored, 4u);
  EXPECT_EQ(RxStoredRMC, 1u);
}

TEST_F(Receiver, SentencesStayWhenTheReceiverFallsSilent) {
  FeedGps(kRmc);
  FeedGps(kVtg);
  test::Chip().run_for(simchip::seconds(0.5));
  EXPECT_EQ(Buffer(RxBufferRMC), Stored(kRmc));
  EXPECT_EQ(Buffer(RxBufferVTG), Stored(kVtg));
}

}  // namespace
}  // namespace trekbox::test
