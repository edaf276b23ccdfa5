// The host link (USART1_IRQHandler): the command and transmit tables step by
// step, then whole documents with the firmware running and a host terminal at
// 115200 baud.
#include <gtest/gtest.h>

#include <string>

#include "firmware_fixture.h"
#include "stm32f10x_conf.h"
#include "stm32f10x_it.h"

namespace trekbox::test {
namespace {

using simchip::seconds;

constexpr int kStep = -1;  // a transmit-empty interrupt with no byte received
constexpr int kNone = -1;

struct Row {
  const char* name;
  int state, counter;
  bool has_fix, txe;  // before
  int input;          // command byte, or kStep
  int state_after, counter_after;
  bool txe_after;
  // The byte sent: kNone, or the template and index it comes from.
  char from;  // 'H' header, 'P' trackpoint, 'F' footer
  int index;
  bool pending = false;  // before: a conversion the link has not copied yet
};

// Every row of both tables, in an order that starts a trackpoint before the
// rows that continue one.
const Row kRows[] = {
    // Transmit table
    {"header_first_byte", 1, 0, true, true, kStep, 1, 1, true, 'H', 0},
    {"header_time_byte", 1, 306, true, true, kStep, 1, 307, true, 'H', 306},
    {"header_last_byte", 1, 368, true, true, kStep, 1, 369, true, 'H', 368},
    {"header_done", 1, 369, true, true, kStep, 2, 0, true, 0, kNone},
    {"header_done_before_any_fix", 1, 369, false, true, kStep, 3, 0, false, 0, kNone},
    {"point_first_byte", 2, 0, true, true, kStep, 2, 1, true, 'P', 0},
    {"point_last_byte", 2, 123, true, true, kStep, 2, 124, true, 'P', 123},
    {"point_done", 2, 124, true, true, kStep, 3, 0, false, 0, kNone},
    // A conversion while the point was on the wire: its point follows at once.
    {"point_done_after_a_conversion", 2, 124, true, true, kStep, 2, 0, true, 0, kNone, true},
    {"point_first_byte_takes_the_conversion", 2, 0, true, true, kStep, 2, 1, true, 'P', 0, true},
    {"waiting_sends_nothing", 3, 0, true, true, kStep, 3, 0, true, 0, kNone},
    {"paused_completes_point", 4, 1, true, true, kStep, 4, 2, true, 'P', 1},
    {"paused_point_last_byte", 4, 123, true, true, kStep, 4, 124, true, 'P', 123},
    {"paused_point_done", 4, 124, true, true, kStep, 4, 0, false, 0, kNone},
    {"paused_nothing_in_flight", 4, 0, true, true, kStep, 4, 0, false, 0, kNone},
    {"paused_point_done_after_a_conversion", 4, 124, true, true, kStep, 4, 0, false, 0, kNone, true},
    {"finishing_completes_point", 5, 1, true, true, kStep, 5, 2, true, 'P', 1},
    {"finishing_point_last_byte", 5, 123, true, true, kStep, 5, 124, true, 'P', 123},
    {"finishing_point_done", 5, 124, true, true, kStep, 6, 0, true, 0, kNone},
    {"finishing_nothing_in_flight", 5, 0, true, true, kStep, 6, 0, true, 0, kNone},
    {"finishing_point_done_after_a_conversion", 5, 124, true, true, kStep, 6, 0, true, 0, kNone, true},
    {"footer_first_byte", 6, 0, true, true, kStep, 6, 1, true, 'F', 0},
    {"footer_last_byte", 6, 27, true, true, kStep, 6, 28, true, 'F', 27},
    {"footer_done", 6, 28, true, true, kStep, 0, 0, false, 0, kNone},
    {"idle_stops_sending", 0, 3, true, true, kStep, 0, 3, false, 0, kNone},
    {"unknown_state", 7, 5, true, true, kStep, 0, 5, false, 0, kNone},
    {"negative_state", -1, 0, true, true, kStep, 0, 0, false, 0, kNone},
    // Command table; a command that switches the transmitter on has its first
    // byte sent by the same interrupt.
    {"g_idle", 0, 9, true, false, 'g', 1, 1, true, 'H', 0},
    {"G_idle_before_any_fix", 0, 0, false, false, 'G', 1, 1, true, 'H', 0},
    // "g" in Paused finishes a point in flight from the link's copy, else
    // sends the current point from its first byte.
    {"g_paused_point_in_flight", 4, 57, true, true, 'g', 2, 58, true, 'P', 57},
    {"g_paused_last_byte_in_flight", 4, 123, true, true, 'g', 2, 124, true, 'P', 123},
    {"g_paused_nothing_in_flight", 4, 0, true, false, 'g', 2, 1, true, 'P', 0},
    {"g_paused_point_just_done", 4, 124, true, true, 'g', 2, 1, true, 'P', 0},
    {"G_paused_before_any_fix", 4, 0, false, false, 'G', 3, 0, false, 0, kNone},
    {"e_point", 2, 40, true, false, 'e', 5, 40, false, 0, kNone},
    {"e_point_then_step", 2, 10, true, true, 'e', 5, 11, true, 'P', 10},
    {"E_waiting", 3, 0, true, false, 'E', 6, 1, true, 'F', 0},
    {"e_paused_point_done", 4, 0, true, false, 'e', 6, 1, true, 'F', 0},
    {"E_paused_point_in_flight", 4, 77, true, false, 'E', 5, 77, false, 0, kNone},
    {"p_point", 2, 40, true, false, 'p', 4, 40, false, 0, kNone},
    {"p_point_then_step", 2, 123, true, true, 'p', 4, 124, true, 'P', 123},
    {"P_waiting", 3, 0, true, false, 'P', 4, 0, false, 0, kNone},
    // Commands that do not apply, and other bytes
    {"g_header", 1, 100, true, false, 'g', 1, 100, false, 0, kNone},
    {"G_point", 2, 100, true, false, 'G', 2, 100, false, 0, kNone},
    {"g_waiting", 3, 0, true, false, 'g', 3, 0, false, 0, kNone},
    {"g_finishing", 5, 10, true, false, 'g', 5, 10, false, 0, kNone},
    {"g_footer", 6, 10, true, false, 'g', 6, 10, false, 0, kNone},
    {"e_idle", 0, 0, true, false, 'e', 0, 0, false, 0, kNone},
    {"e_header", 1, 100, true, false, 'e', 1, 100, false, 0, kNone},
    {"E_finishing", 5, 10, true, false, 'E', 5, 10, false, 0, kNone},
    {"e_footer", 6, 10, true, false, 'e', 6, 10, false, 0, kNone},
    {"p_idle", 0, 0, true, false, 'p', 0, 0, false, 0, kNone},
    {"P_header", 1, 100, true, false, 'P', 1, 100, false, 0, kNone},
    {"p_paused", 4, 10, true, false, 'p', 4, 10, false, 0, kNone},
    {"p_finishing", 5, 10, true, false, 'p', 5, 10, false, 0, kNone},
    {"p_footer", 6, 10, true, false, 'p', 6, 10, false, 0, kNone},
    {"cr_point", 2, 10, true, false, '\r', 2, 10, false, 0, kNone},
    {"lf_waiting", 3, 0, true, false, '\n', 3, 0, false, 0, kNone},
    {"x_idle", 0, 0, true, false, 'x', 0, 0, false, 0, kNone},
    {"g_with_top_bit_idle", 0, 0, true, false, 'g' | 0x80, 0, 0, false, 0, kNone},
};

TEST(HostLinkTable, EveryRowOfTheCommandAndTransmitTables) {
  test::PowerOnWorkbench(true);
  test::HostTerminal host;
  // Distinct bytes at the indexes the rows send.
  OutputInner[0] = 'a';
  OutputInner[1] = 'b';
  OutputInner[10] = 'c';
  OutputInner[123] = 'd';
  const std::string header = buffer_text(OutputPre, 369);
  const std::string point = buffer_text(OutputInner, 124);
  const std::string footer = buffer_text(OutputPost, 28);

  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    host.clear();
    if (row.input != kStep) host.send(std::string(1, static_cast<char>(row.input)), Chip().now());
    int state = 0, counter = 0;
    bool txe = false;
    test::RunOnChip([&] {
      // With interrupts held off, set the row's starting point, wait for its
      // event and take exactly one interrupt's worth of work.
      __disable_irq();
      OutputState = row.state;
      OutputLicznik = row.counter;
      OutputHasFix = row.has_fix ? 1 : 0;
      OutputPointPending = row.pending ? 1 : 0;
      USART_ITConfig(USART1, USART_IT_TXE, row.txe ? ENABLE : DISABLE);
      while (USART_GetFlagStatus(USART1, USART_FLAG_TXE) == RESET) {
      }
      if (row.input != kStep) {
        while (USART_GetFlagStatus(USART1, USART_FLAG_RXNE) == RESET) {
        }
      }
      USART1_IRQHandler();
      state = OutputState;
      counter = OutputLicznik;
      txe = (USART1->CR1 & USART_CR1_TXEIE) != 0;
      USART_ITConfig(USART1, USART_IT_TXE, DISABLE);
      __enable_irq();
    });
    Chip().run_for(3 * kHostChar);

    EXPECT_EQ(state, row.state_after);
    EXPECT_EQ(counter, row.counter_after);
    EXPECT_EQ(txe, row.txe_after);
    // Only the start of a trackpoint takes the pending conversion.
    const bool point_started = row.from == 'P' && row.index == 0;
    EXPECT_EQ(OutputPointPending, point_started ? 0 : row.pending ? 1 : 0);
    if (row.input != kStep) {
      EXPECT_EQ(static_cast<uint8_t>(InputBuffer), row.input);
    }
    if (row.index == kNone) {
      EXPECT_EQ(host.received(), "");
    } else {
      const std::string& text = row.from == 'H' ? header : row.from == 'P' ? point : footer;
      EXPECT_EQ(host.received(), std::string(1, text[row.index]));
    }
  }
}

// ---- Whole documents, with main running ----

const std::string kFixA = Sentence("GPRMC,101500.000,A,4807.0380,N,01131.0000,E,005.5,054.7,230311,,,A");
const std::string kFixB = Sentence("GPRMC,101501.000,A,4807.0440,N,01131.0060,E,005.5,054.7,230311,,,A");
const std::string kFixC = Sentence("GPRMC,101502.000,A,4807.0500,N,01131.0120,E,005.5,054.7,230311,,,A");
const std::string kVtg = Sentence("GPVTG,054.7,T,,M,005.5,N,010.2,K,A");

std::string PointText(const std::string& lat, const std::string& lon, const std::string& time,
                      const std::string& speed = "002.83") {
  return "   <trkpt lat=\"" + lat + "\" lon=\"" + lon + "\">\r\n    <time>2011-03-23T" + time +
         "Z</time>\r\n    <speed>" + speed + "</speed>\r\n   </trkpt>\r\n";
}
const std::string kPointA = PointText("48.117300", "011.516666", "10:15:00");
const std::string kPointB = PointText("48.117400", "011.516766", "10:15:01");
const std::string kPointC = PointText("48.117500", "011.516866", "10:15:02");

std::string Header(const std::string& time) {
  std::string h = buffer_text(OutputPre, 369);
  return h.replace(306, 19, time);
}
const std::string kFooter = "  </trkseg>\r\n </trk>\r\n</gpx>";

class Document : public ::testing::Test {
 protected:
  void SetUp() override {
    test::PowerOnIdle();
    host_ = std::make_unique<test::HostTerminal>();
  }

  // A fix from the receiver: its VTG, then its RMC. Runs until the main loop
  // has converted it and returns how long after the RMC's end that was.
  simchip::Picos Fix(const std::string& rmc) {
    test::FeedGps(kVtg);
    const simchip::Picos end = test::SendGps(rmc, Chip().now());
    Chip().run_until(end);
    while (!Converted(rmc)) {
      if (Chip().now() > end + seconds(0.5)) {
        ADD_FAILURE() << "fix not converted: " << rmc;
        break;
      }
      Chip().run_for(seconds(0.0001));
    }
    return Chip().now() - end;
  }
  static bool Converted(const std::string& rmc) {
    return OutputHasFix && buffer_text(LastFixTime, 12) == rmc.substr(57, 6) + rmc.substr(7, 6);
  }
  void Command(const std::string& bytes) {
    const simchip::Picos end = host_->send(bytes, Chip().now());
    Chip().run_until(end);
  }
  // Runs until the link has been quiet for a while.
  void Settle() { Chip().run_for(seconds(0.06)); }
  // Runs to `until` in steps of `step`; returns when `rmc` was first seen
  // converted, or 0.
  simchip::Picos RunNotingConversion(const std::string& rmc, simchip::Picos until,
                                     simchip::Picos step) {
    simchip::Picos converted_at = 0;
    while (Chip().now() < until) {
      Chip().run_for(step);
      if (converted_at == 0 && Converted(rmc)) converted_at = Chip().now();
    }
    return converted_at;
  }

  std::string received() const { return host_->received(); }

  std::unique_ptr<test::HostTerminal> host_;
};

TEST_F(Document, StartSendsHeaderAndCurrentPointThenEveryNewFix) {
  Fix(kFixA);
  Command("g");
  Settle();
  EXPECT_EQ(received(), Header("2011-03-23T10:15:00") + kPointA);
  EXPECT_EQ(OutputState, LinkState::WaitingForFix);
  Fix(kFixB);
  Settle();
  Fix(kFixC);
  Settle();
  Command("e");
  Settle();
  EXPECT_EQ(received(), Header("2011-03-23T10:15:00") + kPointA + kPointB + kPointC + kFooter);
  EXPECT_EQ(OutputState, LinkState::Idle);

  // The next document has a new header carrying the latest fix.
  host_->clear();
  Command("G");
  Settle();
  Command("E");
  Settle();
  EXPECT_EQ(received(), Header("2011-03-23T10:15:02") + kPointC + kFooter);
}

TEST_F(Document, BeforeTheFirstFixTheLinkWaitsInsteadOfSendingAZeroPoint) {
  Command("g");
  Settle();
  EXPECT_EQ(received(), Header("0000-00-00T00:00:00"));
  EXPECT_EQ(OutputState, LinkState::WaitingForFix);
  // A void fix does not release it; the first valid one does.
  test::FeedGps(Sentence("GPRMC,101459.000,V,,,,,,,230311,,,N"));
  Settle();
  EXPECT_EQ(received(), Header("0000-00-00T00:00:00"));
  Fix(kFixA);
  Settle();
  Command("e");
  Settle();
  EXPECT_EQ(received(), Header("0000-00-00T00:00:00") + kPointA + kFooter);
}

TEST_F(Document, EndBeforeAnyFixGivesHeaderAndFooterOnly) {
  Command("g");
  Settle();
  Command("p");
  Command("g");  // still no fix: back to waiting, nothing sent
  Settle();
  EXPECT_EQ(OutputState, LinkState::WaitingForFix);
  Command("e");
  Settle();
  EXPECT_EQ(received(), Header("0000-00-00T00:00:00") + kFooter);
}

TEST_F(Document, PauseHoldsPointsAndResumeSendsTheCurrentOne) {
  Fix(kFixA);
  Command("g");
  Settle();
  Command("p");
  EXPECT_EQ(OutputState, LinkState::Paused);
  Fix(kFixB);  // converted, but not sent while paused
  Settle();
  EXPECT_EQ(received(), Header("2011-03-23T10:15:00") + kPointA);
  Command("g");
  Settle();
  EXPECT_EQ(received(), Header("2011-03-23T10:15:00") + kPointA + kPointB);
  // Resuming with no new fix sends the same point again.
  Command("P");
  Command("G");
  Settle();
  Command("e");
  Settle();
  EXPECT_EQ(received(), Header("2011-03-23T10:15:00") + kPointA + kPointB + kPointB + kFooter);
}

TEST_F(Document, PauseDuringAPointCompletesIt) {
  Fix(kFixA);
  Command("g");
  // "p" while the point is on the wire: 369 header bytes, then 40 of the point.
  host_->send("p", Chip().now() + (369 + 40) * kHostChar);
  Settle();
  EXPECT_EQ(received(), Header("2011-03-23T10:15:00") + kPointA);
  EXPECT_EQ(OutputState, LinkState::Paused);
  Fix(kFixB);
  Settle();
  EXPECT_EQ(received(), Header("2011-03-23T10:15:00") + kPointA) << "silent while paused";
  Command("e");  // paused, point already complete: footer at once
  Settle();
  EXPECT_EQ(received(), Header("2011-03-23T10:15:00") + kPointA + kFooter);
}

TEST_F(Document, EndWhilePausedDuringAPointCompletesItThenSendsTheFooter) {
  Fix(kFixA);
  Command("g");
  const simchip::Picos at = Chip().now() + (369 + 30) * kHostChar;
  host_->send("pe", at);
  Settle();
  EXPECT_EQ(received(), Header("2011-03-23T10:15:00") + kPointA + kFooter);
  EXPECT_EQ(OutputState, LinkState::Idle);
}

TEST_F(Document, EndDuringAPointCompletesItThenSendsTheFooter) {
  Fix(kFixA);
  Command("g");
  Settle();
  Fix(kFixB);  // the point of B goes out now; "e" lands in its middle
  host_->send("e", Chip().now() + 20 * kHostChar);
  Settle();
  Fix(kFixC);
  Settle();
  EXPECT_EQ(received(), Header("2011-03-23T10:15:00") + kPointA + kPointB + kFooter);
}

TEST_F(Document, EndDuringTheHeaderIsIgnored) {
  Fix(kFixA);
  Command("g");
  host_->send("e", Chip().now() + 100 * kHostChar);
  Settle();
  EXPECT_EQ(received(), Header("2011-03-23T10:15:00") + kPointA);
  EXPECT_EQ(OutputState, LinkState::WaitingForFix);
  Command("e");
  Settle();
  EXPECT_EQ(received(), Header("2011-03-23T10:15:00") + kPointA + kFooter);
}

TEST_F(Document, OtherBytesAndMisplacedCommandsChangeNothing) {
  Fix(kFixA);
  Command("\r\npex?E\n");  // in Idle nothing applies
  Settle();
  EXPECT_EQ(received(), "");
  EXPECT_EQ(OutputState, LinkState::Idle);
  Command("g");
  host_->send("gpx\r\n", Chip().now() + 50 * kHostChar);  // during the header
  Settle();
  EXPECT_EQ(received(), Header("2011-03-23T10:15:00") + kPointA);
  EXPECT_EQ(OutputState, LinkState::WaitingForFix);
  Command("\r\ng");
  Settle();
  EXPECT_EQ(OutputState, LinkState::WaitingForFix);
  Command("e");
  host_->send("gp", Chip().now() + 5 * kHostChar);  // during the footer
  Settle();
  EXPECT_EQ(received(), Header("2011-03-23T10:15:00") + kPointA + kFooter);
  EXPECT_EQ(OutputState, LinkState::Idle);
}

// A conversion that lands while a template is on the wire does not reach it:
// the point and the header time go out as one conversion left them. The host's
// commands are timed from the measured delay between a sentence's end and its
// conversion, and each test checks that the conversion did land mid-template.
TEST_F(Document, AFixConvertedMidPointDoesNotMixIntoIt) {
  const simchip::Picos delay = Fix(kFixA);
  Command("g");
  Settle();
  // Pause, then resume so that the point of A goes out again; B's conversion
  // is due about 60 bytes into it.
  test::FeedGps(kVtg);
  const simchip::Picos rmc_end = test::SendGps(kFixB, Chip().now());
  const simchip::Picos resume = rmc_end + delay - 60 * kHostChar;
  host_->send("p", resume - 4 * kHostChar);
  host_->send("g", resume - kHostChar);
  const simchip::Picos converted_at =
      RunNotingConversion(kFixB, rmc_end + seconds(0.03), seconds(0.0001));
  Settle();
  const auto& frames = host_->frames();
  const size_t first = 369 + 124;  // the resumed point follows the header and the first point
  ASSERT_GE(frames.size(), first + 124);
  ASSERT_GT(converted_at, frames[first].time) << "the conversion must land inside the point";
  // Before byte 73, the last one that differs between the two points, is written.
  ASSERT_LT(converted_at, frames[first + 70].time) << "the conversion must land inside the point";
  // B's point follows the resumed one at once, whole.
  EXPECT_EQ(received(), Header("2011-03-23T10:15:00") + kPointA + kPointA + kPointB);
  EXPECT_LT(frames[first + 124].time - frames[first + 123].time, 3 * kHostChar);
  EXPECT_EQ(OutputState, LinkState::WaitingForFix);
}

// The number of whole trackpoints `point` between `header` and `footer` in
// `doc`, or -1 if the document is anything else.
int WholePoints(const std::string& doc, const std::string& header, const std::string& point,
                const std::string& footer) {
  if (doc.size() < header.size() + footer.size() || doc.compare(0, header.size(), header) != 0 ||
      doc.compare(doc.size() - footer.size(), footer.size(), footer) != 0)
    return -1;
  const size_t body = doc.size() - header.size() - footer.size();
  if (body % point.size() != 0) return -1;
  for (size_t at = header.size(); at < header.size() + body; at += point.size())
    if (doc.compare(at, point.size(), point) != 0) return -1;
  return static_cast<int>(body / point.size());
}

// "p" then "g" around the first trackpoint: with the point in flight it is
// finished and not begun again; once it is complete, "g" resends it.
struct PauseGo {
  const char* name;
  int at_byte;    // of the trackpoint, when the "p" starts arriving
  int gap_chars;  // between the "p" and the "g"
  int points;
};

void PrintTo(const PauseGo& c, std::ostream* os) { *os << c.name; }

class DocumentPauseGo : public Document, public ::testing::WithParamInterface<PauseGo> {};

TEST_P(DocumentPauseGo, LeavesEveryTrackpointWhole) {
  const PauseGo& c = GetParam();
  Fix(kFixA);
  const simchip::Picos g_end = host_->send("g", Chip().now());
  const simchip::Picos p_start = g_end + (369 + c.at_byte) * kHostChar;
  host_->send("p", p_start);
  host_->send("g", p_start + (1 + c.gap_chars) * kHostChar);
  Settle();
  EXPECT_EQ(OutputState, LinkState::WaitingForFix);
  Command("e");
  Settle();
  EXPECT_EQ(WholePoints(received(), Header("2011-03-23T10:15:00"), kPointA, kFooter), c.points)
      << received();
}

INSTANTIATE_TEST_SUITE_P(
    Positions, DocumentPauseGo,
    ::testing::Values(PauseGo{"first_bytes", 0, 0, 1}, PauseGo{"early", 10, 0, 1},
                      PauseGo{"middle", 60, 0, 1}, PauseGo{"late", 110, 0, 1},
                      PauseGo{"paused_then_resumed_within_the_point", 20, 40, 1},
                      PauseGo{"after_the_point", 140, 0, 2},
                      PauseGo{"resumed_after_the_paused_point_completed", 60, 100, 2}),
    [](const ::testing::TestParamInfo<PauseGo>& info) { return std::string(info.param.name); });

// A fix converted while the first trackpoint after "g" is on the wire goes out
// right behind it, once, and the next fix as usual.
class DocumentConvertedMidFirstPoint : public Document, public ::testing::WithParamInterface<int> {};

TEST_P(DocumentConvertedMidFirstPoint, IsSentNextAndOnlyOnce) {
  const int at_byte = GetParam();
  const simchip::Picos delay = Fix(kFixA);
  test::FeedGps(kVtg);
  // "g" timed so that B's conversion falls `at_byte` bytes into A's point.
  const simchip::Picos rmc_end = test::SendGps(kFixB, Chip().now());
  host_->send("g", rmc_end + delay - (1 + 369 + at_byte) * kHostChar);
  const simchip::Picos converted_at =
      RunNotingConversion(kFixB, rmc_end + seconds(0.03), seconds(0.00002));
  Settle();
  const auto& frames = host_->frames();
  ASSERT_GE(frames.size(), 369u + 124u);
  ASSERT_GT(converted_at, frames[369].time) << "the conversion must land inside the point";
  ASSERT_LT(converted_at, frames[369 + 123].time) << "the conversion must land inside the point";
  EXPECT_EQ(received(), Header("2011-03-23T10:15:00") + kPointA + kPointB);
  Fix(kFixC);
  Settle();
  Command("e");
  Settle();
  EXPECT_EQ(received(), Header("2011-03-23T10:15:00") + kPointA + kPointB + kPointC + kFooter);
}

INSTANTIATE_TEST_SUITE_P(Bytes, DocumentConvertedMidFirstPoint, ::testing::Values(2, 40, 100));

// One receiver pass can convert two fixes: one that found no agreeing VTG in
// its epoch (its own was lost) and, with the next epoch's VTG ahead of its
// RMC, the next one. With the first trackpoint after "g" on the wire, both go
// out behind it, in order.
TEST_F(Document, TwoFixesConvertedInOnePassMidPointAreBothSent) {
  const std::string vtg_c = Sentence("GPVTG,090.0,T,,M,019.4,N,036.0,K,A");
  const std::string fix_b = Sentence("GPRMC,101501.000,A,4807.0440,N,01131.0060,E,010.0,180.0,230311,,,A");
  const std::string fix_c = Sentence("GPRMC,101502.000,A,4807.0500,N,01131.0120,E,019.4,090.0,230311,,,A");
  const simchip::Picos delay = Fix(kFixA);
  test::FeedGps(fix_b);  // kVtg, A's, is held: B waits
  Settle();
  ASSERT_TRUE(Converted(kFixA));
  test::FeedGps(vtg_c);
  const simchip::Picos rmc_end = test::SendGps(fix_c, Chip().now());
  host_->send("g", rmc_end + delay - (1 + 369 + 40) * kHostChar);
  simchip::Picos converted_at = 0;  // the first conversion after A's
  while (Chip().now() < rmc_end + seconds(0.03)) {
    Chip().run_for(seconds(0.00002));
    if (converted_at == 0 && !Converted(kFixA)) converted_at = Chip().now();
  }
  Settle();
  const auto& frames = host_->frames();
  ASSERT_GE(frames.size(), 369u + 124u);
  ASSERT_GT(converted_at, frames[369].time) << "the conversions must land inside the point";
  ASSERT_LT(converted_at, frames[369 + 123].time) << "the conversions must land inside the point";
  Command("e");
  Settle();
  EXPECT_EQ(received(), Header("2011-03-23T10:15:00") + kPointA +
                            PointText("48.117400", "011.516766", "10:15:01", "010.00") +
                            PointText("48.117500", "011.516866", "10:15:02", "010.00") + kFooter);
}

TEST_F(Document, AFixConvertedDuringTheHeaderTimeDoesNotMixIntoIt) {
  // The time field is 19 bytes (1.6 ms) on the wire and a conversion follows
  // its sentence within one main loop pass, so the start command is tried at a
  // few offsets until the conversion lands inside the field.
  bool landed = false;
  for (int offset : {314, 311, 317, 308, 320, 305}) {
    SCOPED_TRACE(offset);
    SetUp();
    const simchip::Picos delay = Fix(kFixA);
    test::FeedGps(kVtg);
    const simchip::Picos rmc_end = test::SendGps(kFixB, Chip().now());
    host_->send("g", rmc_end + delay - offset * kHostChar);
    const simchip::Picos converted_at =
        RunNotingConversion(kFixB, rmc_end + seconds(0.03), seconds(0.00002));
    Settle();
    const auto& frames = host_->frames();
    ASSERT_GE(frames.size(), 369u + 124u);
    // The point after the header carries B whole in every case.
    EXPECT_EQ(received().substr(369, 124), kPointB);
    // After byte 306 went out and before byte 324, which differs, was written.
    if (converted_at > frames[306].time && converted_at < frames[321].time) {
      EXPECT_EQ(received().substr(0, 369), Header("2011-03-23T10:15:00"));
      landed = true;
      break;
    }
  }
  EXPECT_TRUE(landed) << "no conversion landed inside the header's time field";
}

}  // namespace
}  // namespace trekbox::test
