// The receiver's timing rule on small logs: where each epoch starts, lines back
// to back inside an epoch, and an overlong epoch delaying the next; and the
// compact store a run holds a whole log's epochs in.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "nmea/nmea.h"
#include "nmea/replay.h"

namespace {

using trekbox::sim::nmea::sentence;
using trekbox::sim::replay::Epoch;
using trekbox::sim::replay::Picos;
using trekbox::sim::replay::Timing;

constexpr Picos kSecond = 1'000'000'000'000;

std::string rmc(const std::string& time) {
  return sentence("GPRMC," + time + ",A,4807.0380,N,01131.0000,E,005.5,054.7,230311,,,A");
}
std::string vtg() { return sentence("GPVTG,054.7,T,,M,005.5,N,010.2,K,A"); }

// A log with one RMC and one VTG per epoch at the given times.
std::vector<Epoch> epochs_at(const std::vector<std::string>& times) {
  std::vector<std::string> lines;
  for (const auto& t : times) {
    lines.push_back(rmc(t));
    lines.push_back(vtg());
  }
  return trekbox::sim::replay::group_epochs(lines);
}

std::vector<double> starts_s(const std::vector<Epoch>& epochs, double start = 1.0) {
  std::vector<double> out;
  for (Picos p : trekbox::sim::replay::epoch_starts(epochs, Timing{start, 9600}))
    out.push_back(static_cast<double>(p) / kSecond);
  return out;
}

struct TimingCase {
  const char* name;
  std::vector<std::string> times;
  std::vector<double> starts;
};
void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class EpochStarts : public testing::TestWithParam<TimingCase> {};

TEST_P(EpochStarts, FollowTheReceiversClock) {
  const auto& c = GetParam();
  const auto got = starts_s(epochs_at(c.times));
  ASSERT_EQ(got.size(), c.starts.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.starts[i], 1e-9) << "epoch " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Rule, EpochStarts,
    testing::Values(
        TimingCase{"one_hertz", {"120000.000", "120001.000", "120002.000"}, {1, 2, 3}},
        TimingCase{"two_hertz", {"120000.000", "120000.500", "120001.000"}, {1, 1.5, 2}},
        TimingCase{"gap_of_five_seconds", {"120000.000", "120005.000", "120006.000"}, {1, 6, 7}},
        TimingCase{"unreadable_first_counts_one_second", {"", "120010.000", "120010.500"}, {1, 2, 2.5}},
        // The time after an unreadable one is measured from the last readable.
        TimingCase{"unreadable_in_between", {"120000.000", "120000.500", "xx", "120002.000"},
                   {1, 1.5, 2, 3}},
        // Going back or repeating takes the last interval; later times count from there.
        TimingCase{"going_back", {"120000.000", "120002.000", "115900.000", "115901.000"},
                   {1, 3, 5, 6}},
        TimingCase{"repeated_time", {"120000.000", "120000.500", "120000.500", "120001.000"},
                   {1, 1.5, 2, 2.5}},
        TimingCase{"midnight_wrap", {"235959.000", "000000.000", "000001.000"}, {1, 2, 3}}),
    [](const auto& info) { return info.param.name; });

TEST(EpochGrouping, LinesBeforeTheFirstRmcGoWithTheFirstEpoch) {
  const std::vector<std::string> lines = {"$GPTXT,01,01,02,hello*00\r\n", sentence("GPGGA,1"),
                                          rmc("120000.000"), vtg(), sentence("GPGSA,A,1"),
                                          rmc("120001.000"), vtg()};
  const auto epochs = trekbox::sim::replay::group_epochs(lines);
  ASSERT_EQ(epochs.size(), 2u);
  EXPECT_EQ(epochs[0].lines.size(), 5u);
  EXPECT_EQ(epochs[0].lines[0], lines[0]);
  EXPECT_EQ(epochs[1].lines.size(), 2u);
  ASSERT_TRUE(epochs[0].time_of_day.has_value());
  EXPECT_DOUBLE_EQ(*epochs[0].time_of_day, 12 * 3600.0);
  // Any talker's RMC begins an epoch.
  EXPECT_EQ(trekbox::sim::replay::group_epochs({sentence("GNRMC,1"), sentence("GNRMC,2")}).size(), 2u);
}

TEST(EpochGrouping, AReceiverThatOpensItsEpochsWithAnotherSentence) {
  // A receiver that sends GGA first: grouped at GGA, timed by the RMC.
  const std::vector<std::string> lines = {sentence("GPGGA,1"), sentence("GPGSA,A,1"), rmc("120000.000"),
                                          vtg(), sentence("GPGGA,2"), rmc("120001.000")};
  const auto epochs = trekbox::sim::replay::group_epochs(lines, "GGA");
  ASSERT_EQ(epochs.size(), 2u);
  EXPECT_EQ(epochs[0].lines, std::vector<std::string>(lines.begin(), lines.begin() + 4));
  EXPECT_EQ(epochs[1].lines, std::vector<std::string>(lines.begin() + 4, lines.end()));
  ASSERT_TRUE(epochs[1].time_of_day.has_value());
  EXPECT_DOUBLE_EQ(*epochs[1].time_of_day, 12 * 3600.0 + 1);
  // Grouped at the RMC instead, the first GGA goes with the first epoch and
  // the second GGA with it too.
  EXPECT_EQ(trekbox::sim::replay::group_epochs(lines)[0].lines.size(), 5u);
}

TEST(EpochGrouping, NoiseWithoutALineEndBeforeEachRmcKeepsItsEpochs) {
  // Noise (a cut sentence, line noise, a stray "$") with no line end of its
  // own runs into the $GPRMC behind it: the firmware starts a new line at the
  // "$", and so does the grouping.
  const std::vector<std::string> noise = {"\x8d\xfe", "$GPGSV,3,1,1", "garbage", "$$", "$GPR", "\r", "*7", "$GPRMC,12"};
  std::string text;
  for (int k = 0; k < 8; ++k) {
    const std::string time = "12000" + std::to_string(k) + ".000";
    text += noise[static_cast<size_t>(k)] + rmc(time) + vtg();
  }
  const auto lines = trekbox::sim::nmea::split_lines(text);
  const auto epochs = trekbox::sim::replay::group_epochs(lines);
  ASSERT_EQ(epochs.size(), 8u);
  for (size_t k = 0; k < epochs.size(); ++k) {
    ASSERT_EQ(epochs[k].lines.size(), 2u) << k;
    EXPECT_EQ(epochs[k].lines[0], noise[k] + rmc("12000" + std::to_string(k) + ".000")) << "kept verbatim";
    ASSERT_TRUE(epochs[k].time_of_day.has_value()) << k;
    EXPECT_DOUBLE_EQ(*epochs[k].time_of_day, 12 * 3600.0 + static_cast<double>(k));
    ASSERT_TRUE(epochs[k].date.has_value()) << k;
    EXPECT_EQ(*epochs[k].date, "230311");
  }
  // Timed by the receiver's clock, a second apart.
  EXPECT_EQ(starts_s(epochs), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Re-rendered, each epoch keeps its fix.
  const auto clean = trekbox::sim::replay::reformat(epochs);
  ASSERT_EQ(clean.size(), 8u);
  EXPECT_EQ(clean[7].lines[0].substr(0, 18), "$GPRMC,120007.000,");
}

TEST(EpochGrouping, BytesAreKeptVerbatim) {
  const std::string text = "$GPRMC,120000.000,A*00\n$GPVTG,x\r\nno end";
  const auto lines = trekbox::sim::nmea::split_lines(text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "$GPRMC,120000.000,A*00\n");
  EXPECT_EQ(lines[1], "$GPVTG,x\r\n");
  EXPECT_EQ(lines[2], "no end");
  std::string joined;
  for (const auto& l : trekbox::sim::replay::schedule(trekbox::sim::replay::group_epochs(lines), Timing{}))
    joined += l.bytes;
  EXPECT_EQ(joined, text);
}

TEST(LineSchedule, LinesOfAnEpochGoBackToBackAtNineSixHundredBaud) {
  auto epochs = epochs_at({"120000.000", "120001.000"});
  epochs[0].lines.push_back(sentence("GPGGA,120000.000,,,,,0,00,,,M,,M,,"));
  const auto lines = trekbox::sim::replay::schedule(epochs, Timing{2.5, 9600});
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].start, Picos{2'500'000'000'000});
  const Picos per_byte = 10 * kSecond / 9600;  // 8N1
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].epoch, 0u);
    EXPECT_NEAR(static_cast<double>(lines[i].end - lines[i].start),
                static_cast<double>(per_byte * static_cast<Picos>(lines[i].bytes.size())),
                static_cast<double>(lines[i].bytes.size()));
    if (i > 0) {
      EXPECT_EQ(lines[i].start, lines[i - 1].end);
    }
  }
  EXPECT_EQ(lines[3].epoch, 1u);
  EXPECT_EQ(lines[3].start, Picos{3'500'000'000'000});
}

TEST(LineSchedule, AnEpochLongerThanItsIntervalDelaysTheNext) {
  auto epochs = epochs_at({"120000.000", "120001.000", "120002.000", "120003.000"});
  // 16 lines of 80 bytes: 1280 bytes, 1.333 s on the wire, in a 1 s interval.
  for (int i = 0; i < 16; ++i) epochs[1].lines.push_back(std::string(78, 'x') + "\r\n");
  const auto lines = trekbox::sim::replay::schedule(epochs, Timing{1.0, 9600});
  const auto starts = trekbox::sim::replay::epoch_starts(epochs, Timing{1.0, 9600});
  Picos end1 = 0;
  for (const auto& l : lines)
    if (l.epoch == 1) end1 = l.end;
  EXPECT_EQ(starts[1], 2 * kSecond);
  EXPECT_EQ(starts[2], end1) << "the next epoch waits for the line";
  EXPECT_GT(starts[2], 3 * kSecond);
  EXPECT_EQ(starts[3], starts[2] + kSecond) << "later epochs follow the delayed one";
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_GE(lines[i].start, lines[i - 1].end);
}

}  // namespace

// A receiver after a cold start runs on a clock of its own until it finds the
// day: the time of day steps back and the date changes. That is a new day, the
// next epoch a second later; the same step on the same date is a midnight wrap.
// Times that leap ahead by almost half a day, line after line, would run
// past the clock: refused once an epoch would lie beyond the longest run.
TEST(EpochStarts, TimesPastTheLongestRunAreRefused) {
  std::vector<std::string> times;
  for (int k = 0, t = 0; k < 400; ++k, t = (t + 43199) % 86400) {
    char hhmmss[16];
    std::snprintf(hhmmss, sizeof hhmmss, "%02d%02d%02d.000", t / 3600, t / 60 % 60, t % 60);
    times.push_back(hhmmss);
  }
  const auto epochs = epochs_at(times);
  try {
    trekbox::sim::replay::epoch_starts(epochs, Timing{});
    ADD_FAILURE() << "accepted";
  } catch (const trekbox::sim::replay::TimeError& e) {
    // 1 s + 23 steps of 43199 s is the last within 1000000 s.
    EXPECT_NE(std::string(e.what()).find("epoch 25 "), std::string::npos) << e.what();
  }
  // Within the bound the same steps are timed as ever.
  const std::vector<Epoch> few(epochs.begin(), epochs.begin() + 24);
  EXPECT_DOUBLE_EQ(starts_s(few).back(), 1.0 + 23 * 43199.0);
}

TEST(EpochDates, AStepBackWithANewDateIsANewDayNotAGap) {
  auto at = [](const std::string& time, const std::string& date) {
    return sentence("GPRMC," + time + ",A,4807.0380,N,01131.0000,E,005.5,054.7," + date + ",,,A");
  };
  struct Case {
    const char* later_date;
    std::vector<double> starts;
  } cases[] = {
      {"120610", {1, 2, 3, 4, 5}},
      {"060180", {1, 2, 3, 3 + 29683, 4 + 29683}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> lines = {at("235948.000", "060180"), at("235949.000", "060180"),
                                            at("235950.000", "060180"), at("081433.000", c.later_date),
                                            at("081434.000", c.later_date)};
    const auto got = starts_s(trekbox::sim::replay::group_epochs(lines));
    ASSERT_EQ(got.size(), c.starts.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.starts[i], 1e-6) << c.later_date << " " << i;
  }
}

// An epoch's lines are kept back to back; the text alone says where each
// ends, so only the last may lack its line end and none may be empty.
TEST(EpochLines, AreTheLinesAppendedBackToBack) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"$GPRMC,1\r\n"},
      {"$GPRMC,1\r\n", "$GPVTG,2\n", "noise\r\n", "\n"},
      {"$GPRMC,1\r\n", "$GPGGA,cut off at the end of the log"},
      {"no line end at all"},
  };
  for (const auto& lines : cases) {
    trekbox::sim::replay::Lines kept;
    std::string text;
    for (const auto& l : lines) {
      kept.push_back(l);
      text += l;
    }
    EXPECT_EQ(kept, lines);
    EXPECT_EQ(kept.size(), lines.size());
    EXPECT_EQ(kept.empty(), lines.empty());
    EXPECT_EQ(kept.text(), text);
    EXPECT_EQ(kept.bytes(), text.size());
    size_t at = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(kept[i], lines[i]);
      EXPECT_EQ(kept.line_at(at), lines[i]);
      at += lines[i].size();
    }
    EXPECT_THROW((void)kept[lines.size()], std::out_of_range);
  }
  trekbox::sim::replay::Lines cut{"$GPRMC,1\r\n", "$GPGGA,no line end"};
  EXPECT_THROW(cut.push_back("$GPVTG,2\r\n"), std::invalid_argument);
  EXPECT_THROW(trekbox::sim::replay::Lines{}.push_back(""), std::invalid_argument);
}

// A log with receiver lines, noise, LF-only and overlong lines and maybe no
// last line end, from a seed.
std::string GeneratedLog(unsigned seed) {
  std::mt19937 g(seed);
  std::string log;
  const int lines = 1 + static_cast<int>(g() % 400);
  for (int i = 0; i < lines; ++i) {
    switch (g() % 8) {
      case 0: log += rmc("1200" + std::to_string(10 + g() % 50) + ".000"); break;
      case 1: log += vtg(); break;
      case 2: log += sentence("GPGGA,120000.000,,,,,0,00,,,M,,M,,"); break;
      case 3: log += std::string(1 + g() % 9000, static_cast<char>('a' + g() % 26)) + "\r\n"; break;
      case 4: log += "noise$" + rmc("120000.000"); break;
      case 5: log += "$GPRMC,LF only\n"; break;
      default:
        for (int k = static_cast<int>(g() % 60); k > 0; --k) log += static_cast<char>(g() % 256);
        log += '\n';
    }
  }
  if (g() % 2) log += "$GPRMC,120059.000,A,cut";
  return log;
}

// Read piece by piece and grouped as it comes, the log is held once: its
// epochs' texts back to back are the lines read, in order, each epoch but
// the first opened by an RMC.
TEST(EpochGrouping, ALogReadAsItComesIsHeldOnceInItsEpochs) {
  for (unsigned seed = 1; seed <= 60; ++seed) {
    const std::string log = GeneratedLog(seed);
    std::istringstream in(log);
    bool failed = true;
    const auto read = trekbox::sim::nmea::read_log(in, failed);
    ASSERT_FALSE(failed);
    std::string lines_text;
    for (const auto& l : read.lines) lines_text += l;
    if (read.lines_cut == 0) {
      EXPECT_EQ(lines_text, log) << seed;
    }

    std::vector<Epoch> epochs;
    trekbox::sim::replay::EpochGrouper grouper([&epochs](Epoch&& e) { epochs.push_back(std::move(e)); });
    std::istringstream again(log);
    (void)trekbox::sim::nmea::read_log(again, failed, [&grouper](std::string_view l) { grouper.add(l); });
    grouper.finish();
    std::string held;
    std::vector<std::string> lines;
    for (size_t k = 0; k < epochs.size(); ++k) {
      ASSERT_FALSE(epochs[k].lines.empty()) << seed;
      if (k > 0) {
        const std::string_view opening = epochs[k].lines[0];
        EXPECT_EQ(trekbox::sim::nmea::sentence_type(opening.substr(opening.rfind('$'))), "RMC") << seed;
      }
      held += epochs[k].lines.text();
      lines.insert(lines.end(), epochs[k].lines.begin(), epochs[k].lines.end());
    }
    EXPECT_EQ(held, lines_text) << seed;
    EXPECT_EQ(lines, read.lines) << seed;
  }
}

namespace {

using trekbox::sim::replay::EpochLog;

// An epoch of the given lines, time of day and date, as the grouper hands it.
Epoch MadeEpoch(const std::vector<std::string>& lines, std::optional<double> time_of_day = std::nullopt,
                std::optional<std::string> date = std::nullopt) {
  Epoch e;
  for (const auto& l : lines) e.lines.push_back(l);
  e.time_of_day = time_of_day;
  e.date = std::move(date);
  return e;
}

void ExpectSameEpochs(const EpochLog& log, const std::vector<Epoch>& epochs, const std::string& what) {
  ASSERT_EQ(log.size(), epochs.size()) << what;
  for (size_t k = 0; k < epochs.size(); ++k) {
    EXPECT_EQ(log.lines(k).text(), epochs[k].lines.text()) << what << " epoch " << k;
    EXPECT_EQ(log.lines(k).size(), epochs[k].lines.size()) << what << " epoch " << k;
    EXPECT_EQ(log.time_of_day(k), epochs[k].time_of_day) << what << " epoch " << k;
    EXPECT_EQ(log.date(k), epochs[k].date) << what << " epoch " << k;
    const Epoch back = log.epoch(k);
    EXPECT_EQ(back.lines, epochs[k].lines) << what << " epoch " << k;
  }
  EXPECT_EQ(trekbox::sim::replay::epoch_starts(log, Timing{}),
            trekbox::sim::replay::epoch_starts(epochs, Timing{}))
      << what;
}

}  // namespace

// The compact store gives back every epoch as it was handed in: no lines, a
// line at the cut length, epochs at and past the size that gets a block of
// its own and past a whole block, times of day of zero or none, dates none,
// repeated, changing and coming back.
TEST(EpochStore, GivesBackEveryEpochAsItCame) {
  const std::string longest = std::string(trekbox::sim::nmea::kLongestLogLine, 'x') + "\r\n";
  const auto of_size = [](size_t bytes) {
    std::vector<std::string> lines;
    for (; bytes > 100; bytes -= 100) lines.push_back(std::string(99, 'a') + "\n");
    lines.push_back(std::string(bytes, 'b'));  // the last without its line end
    return lines;
  };
  const std::vector<Epoch> epochs = {
      MadeEpoch({}),
      MadeEpoch({rmc("120000.000")}, 0.0, "010100"),
      MadeEpoch({"$GPRMC," + longest, vtg()}, 43200.0, "010100"),
      MadeEpoch({}, std::nullopt, "020100"),
      MadeEpoch(of_size(EpochLog::kBlock / 16), 43201.0, "010100"),
      MadeEpoch(of_size(EpochLog::kBlock / 16 + 1), 43202.0),
      MadeEpoch({"\n", "\r\n", "noise\n"}, 43203.0, ""),
      MadeEpoch(of_size(EpochLog::kBlock + 7), 43204.0, "030100"),
      MadeEpoch({rmc("120005.000")}, 43205.0, "030100"),
  };
  EpochLog log(epochs);
  ExpectSameEpochs(log, epochs, "edge cases");
  EXPECT_TRUE(log.lines(0).empty());
  EXPECT_EQ(log.lines(2)[0], "$GPRMC," + longest);

  // Moved, the store keeps its epochs; the one moved from starts empty and
  // fills blocks of its own.
  EpochLog moved(std::move(log));
  log.push_back(MadeEpoch({std::string(100, 'z') + "\n"}));  // NOLINT(bugprone-use-after-move)
  std::vector<Epoch> more = epochs;
  more.push_back(MadeEpoch({std::string(100, 'y') + "\n"}));
  moved.push_back(more.back());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.lines(0).text(), std::string(100, 'z') + "\n");
  ExpectSameEpochs(moved, more, "moved");
  log = std::move(moved);
  ExpectSameEpochs(log, more, "moved back");

  // Every generated log, grouped as the tool groups it, into one store.
  EpochLog all;
  std::vector<Epoch> kept;
  for (unsigned seed = 1; seed <= 60; ++seed) {
    std::istringstream in(GeneratedLog(seed));
    bool failed = true;
    trekbox::sim::replay::EpochGrouper grouper([&](Epoch&& e) {
      all.push_back(e);
      kept.push_back(std::move(e));
    });
    (void)trekbox::sim::nmea::read_log(in, failed, [&grouper](std::string_view l) { grouper.add(l); });
    grouper.finish();
  }
  ExpectSameEpochs(all, kept, "generated logs");
}

// Many epochs take little more than their bytes: the blocks leave at most a
// sixteenth of themselves unused, the record per epoch stays small, and each
// date is held once however many epochs carry it.
TEST(EpochStore, HoldsAboutItsOwnBytesForManyEpochs) {
  struct Case {
    const char* name;
    size_t smallest, largest;  // an epoch's bytes, drawn evenly
  } cases[] = {
      {"receiver_epochs", 60, 600},
      {"just_shared", EpochLog::kBlock / 16 - 64, EpochLog::kBlock / 16},
      {"mixed_with_own_blocks", 1, EpochLog::kBlock / 8},
  };
  constexpr size_t kPerEpoch = 48;  // the record and its share of the store's bookkeeping
  for (const Case& c : cases) {
    std::mt19937 g(7);
    EpochLog log;
    size_t bytes = 0;
    const size_t epochs = c.largest > 1000 ? 1000 : 50000;
    std::vector<std::pair<size_t, char>> made;
    for (size_t k = 0; k < epochs; ++k) {
      const size_t n = c.smallest + g() % (c.largest - c.smallest + 1);
      const char fill = static_cast<char>('a' + k % 26);
      log.push_back(MadeEpoch({std::string(n - 1, fill) + "\n"}, static_cast<double>(k), "010100"));
      made.emplace_back(n, fill);
      bytes += n;
    }
    ASSERT_EQ(log.size(), epochs) << c.name;
    // Nothing handed out earlier moved as the store grew.
    for (size_t k = 0; k < epochs; k += 97) {
      const std::string_view text = log.lines(k).text();
      ASSERT_EQ(text.size(), made[k].first) << c.name << " epoch " << k;
      EXPECT_EQ(text.find_first_not_of(made[k].second), text.size() - 1) << c.name << " epoch " << k;
    }
    EXPECT_EQ(log.date(epochs - 1), "010100") << c.name;
    const size_t held = log.bytes_held();
    EXPECT_GE(held, bytes) << c.name;
    EXPECT_LE(held, bytes + bytes / 15 + EpochLog::kBlock + kPerEpoch * epochs) << c.name;
  }
}
