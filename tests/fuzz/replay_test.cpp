// Every input the fuzzer ever stopped on, and every seed, replayed through
// the same schedule runner: each must now keep the document invariants, on
// both cores (with skipping off too, and every kept input settled, under
// TREKBOX_FULL_SWEEPS).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "nmea/nmea.h"
#include "schedule.h"

namespace trekbox::test {
namespace {

std::vector<uint8_t> Read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Both cores when the arm preset's image is built, the native core alone
// otherwise. The kept inputs are firmware faults, which the runs with
// skipping show (and the settled runs, the two cores compared); each run
// with skipping off beside its twin, which holds the skipping itself to
// exactness, is for TREKBOX_FULL_SWEEPS (bench/run) and the fuzz campaign.
std::vector<fuzz::Core> Cores() {
  std::vector<fuzz::Core> cores = fuzz::EveryWay(fuzz::DefaultImage());
  if (std::getenv("TREKBOX_FULL_SWEEPS") == nullptr)
    std::erase_if(cores, [](const fuzz::Core& c) { return !c.skipping; });
  return cores;
}

std::vector<std::string> RegressionInputs() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(TREKBOX_FUZZ_REGRESSIONS)) {
    if (entry.is_regular_file() && entry.path().extension() != ".md") names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A kept input on one way of running it: each core alone (with its run
// without skipping beside it, which Cores() adds for TREKBOX_FULL_SWEEPS), or
// both cores settled and compared. Every comparison RunEveryWay makes is
// between runs of one group, so the groups run as cases of their own, in
// parallel.
struct KeptRun {
  std::string input;
  std::string way;  // "native", "image" or "settled"
};
void PrintTo(const KeptRun& k, std::ostream* os) { *os << k.input << " " << k.way; }

std::vector<fuzz::Core> CoresOf(const std::string& way) {
  std::vector<fuzz::Core> cores;
  for (const fuzz::Core& c : Cores()) {
    const std::string of = c.settled ? "settled" : c.image.empty() ? "native" : "image";
    if (of == way) cores.push_back(c);
  }
  return cores;
}

std::vector<KeptRun> KeptRuns() {
  std::vector<KeptRun> runs;
  for (const std::string& input : RegressionInputs()) {
    for (const char* way : {"native", "image", "settled"}) {
      if (!CoresOf(way).empty()) runs.push_back({input, way});
    }
  }
  return runs;
}

// Settled, every line end and command waits for the firmware to act, so an
// input's device time grows with its lines: the longest kept inputs span
// seconds of it settled on the image, most of the suite's time. Their faults
// are the firmware's, which their runs on each core show; the two cores are
// compared settled on the shorter inputs here and on every one under
// TREKBOX_FULL_SWEEPS (bench/run).
constexpr size_t kSettledInputBytes = 100;

class FuzzRegression : public testing::TestWithParam<KeptRun> {};

TEST_P(FuzzRegression, KeepsTheInvariantsEveryWay) {
  const std::vector<uint8_t> input = Read(std::filesystem::path(TREKBOX_FUZZ_REGRESSIONS) / GetParam().input);
  ASSERT_FALSE(input.empty());
  if (GetParam().way == "settled" && input.size() > kSettledInputBytes && std::getenv("TREKBOX_FULL_SWEEPS") == nullptr)
    GTEST_SKIP() << "bench/run compares the cores settled on this input (" << input.size() << " bytes)";
  const fuzz::Verdict v = fuzz::RunEveryWay(input.data(), input.size(), CoresOf(GetParam().way));
  EXPECT_TRUE(v.ok()) << v.describe();
}

INSTANTIATE_TEST_SUITE_P(Kept, FuzzRegression, testing::ValuesIn(KeptRuns()), [](const auto& info) {
  std::string name = info.param.input + "_" + info.param.way;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
});

// The seeds dealt out among cases of their own, which run in parallel: seed
// i in case i % kSeedShares.
constexpr size_t kSeedShares = 8;

class FuzzReplay : public testing::TestWithParam<size_t> {};

TEST_P(FuzzReplay, EverySeedKeepsTheInvariantsAndRecords) {
  const auto seeds = fuzz::SeedSchedules(TREKBOX_TEST_DATA_DIR);
  ASSERT_GT(seeds.size(), 50u);
  for (size_t i = GetParam(); i < seeds.size(); i += kSeedShares) {
    const fuzz::Outcome out = fuzz::RunSchedule(seeds[i].data(), seeds[i].size());
    EXPECT_TRUE(out.report.ok()) << "seed " << i << ": " << out.report.describe();
    // The sweeps' cases reach deep: a complete document with trackpoints.
    if (i >= fuzz::kCaptureSeeds) {
      EXPECT_GE(out.report.complete_documents, 1u) << "seed " << i << ": " << out.report.describe(0);
      EXPECT_GE(out.report.trackpoints, 1u) << "seed " << i << ": " << out.report.describe(0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, FuzzReplay, testing::Range<size_t>(0, kSeedShares),
                         [](const auto& info) { return "share" + std::to_string(info.param); });

// A $GPRMC with the time and position of a later one, sent before the ride:
// the checker must not pin a trackpoint on it. Each case sends the early
// sentence, then the ride, then the same second again, and records only
// after all of it (or while it comes).
struct EarlyTwin {
  const char* name;
  uint8_t twin;       // the early sentence: Sentence operation argument
  bool vtg_first;     // the ride's epochs with their $GPVTG first
  bool record_first;  // "g" before the sentences, not after them
};
void PrintTo(const EarlyTwin& c, std::ostream* os) { *os << c.name; }

class FuzzEarlyTwin : public testing::TestWithParam<EarlyTwin> {};

TEST_P(FuzzEarlyTwin, IsJudgedByTheSentenceTheFirmwareConverted) {
  const EarlyTwin& c = GetParam();
  constexpr int kSecondChars = static_cast<int>(kHostBaud / 10);
  fuzz::Writer w;
  if (c.record_first) w.command('g');
  w.gap(kSecondChars / 8);
  w.op(fuzz::Sentence, c.twin);  // second 1, before any $GPVTG
  w.gap(kSecondChars / 8);
  w.op(fuzz::Epoch, c.vtg_first ? 8 | 2 : 8);  // second 0 with its $GPVTG
  w.gap(kSecondChars / 8);
  w.op(fuzz::Epoch, c.vtg_first ? 2 : 0);  // second 1 with its $GPVTG
  w.gap(kSecondChars / 8);
  if (!c.record_first) w.command('g');
  w.gap(kSecondChars / 8);
  w.command('e');
  const fuzz::Verdict v = fuzz::RunEveryWay(w.bytes.data(), w.bytes.size(), Cores());
  EXPECT_TRUE(v.ok()) << v.describe();
  EXPECT_GE(v.outcomes.front().report.trackpoints, 1u) << v.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FuzzEarlyTwin,
    testing::Values(EarlyTwin{"as_sent_then_record", 0, false, false},
                    EarlyTwin{"as_sent_vtg_first_then_record", 0, true, false},
                    EarlyTwin{"knots_apart_then_record", 15, false, false},
                    EarlyTwin{"as_sent_while_recording", 0, false, true},
                    EarlyTwin{"knots_apart_while_recording", 15, true, true}),
    [](const auto& info) { return info.param.name; });

// A $GPRMC of a second with another field mutated, between the second before
// and that second as sent: a trackpoint of that second fits both. On links
// 32 times their rate (8 on the image) the loop sees the twin or misses it
// (replaced within a pass) depending on how close the two come; at each
// distance the point is judged by the sentence the firmware converted, named
// by the traced run.
struct LateTwin {
  std::string name;
  uint8_t twin;  // Sentence operation argument: 0 as sent, 15 knots no $GPVTG has
  bool vtg_first;
  bool record_first;
  int gap_chars;  // host characters between the twin and its second
  bool settled;   // run settled too (see LateTwins)
};
void PrintTo(const LateTwin& c, std::ostream* os) { *os << c.name; }

std::vector<LateTwin> LateTwins() {
  constexpr int kSecondChars = static_cast<int>(kHostBaud / 10);
  std::vector<LateTwin> cases;
  // At 32 times the rate the twin's line lasts about a main-loop pass: from
  // back to back to a few passes apart. Settled, a schedule's gaps are left
  // out, so the cases two gaps apart (the same order of sentences) settle
  // alike: the first of the two runs settled.
  const int gaps[] = {0, kSecondChars / 128, kSecondChars / 32, kSecondChars / 8};
  for (uint8_t twin : {0, 15}) {
    for (size_t g = 0; g < std::size(gaps); ++g) {
      for (bool record_first : {false, true}) {
        const bool vtg_first = g % 2 == 1;
        cases.push_back({std::string(twin == 0 ? "as_sent" : "knots_apart") + "_gap" + std::to_string(gaps[g]) +
                             (vtg_first ? "_vtg_first" : "") + (record_first ? "_while_recording" : "_then_record"),
                         twin, vtg_first, record_first, gaps[g], g < 2});
      }
    }
  }
  return cases;
}

class FuzzLateTwin : public testing::TestWithParam<LateTwin> {};

TEST_P(FuzzLateTwin, IsJudgedByTheSentenceTheFirmwareConverted) {
  const LateTwin& c = GetParam();
  constexpr int kSecondChars = static_cast<int>(kHostBaud / 10);
  const uint8_t order = c.vtg_first ? 2 : 0;
  fuzz::Writer w;
  if (c.record_first) w.command('g');
  w.gap(kSecondChars / 4);
  w.op(fuzz::Epoch, order);  // second 1
  w.gap(kSecondChars / 2);
  w.op(fuzz::Sentence, c.twin);  // second 2's twin
  w.gap(c.gap_chars);
  w.op(fuzz::Epoch, order);  // second 2
  w.gap(kSecondChars / 2);
  if (!c.record_first) w.command('g');
  w.gap(kSecondChars / 4);
  w.command('e');
  std::vector<fuzz::Core> cores = Cores();
  if (!c.settled) std::erase_if(cores, [](const fuzz::Core& k) { return k.settled; });
  const fuzz::Verdict v = fuzz::RunEveryWay(w.bytes.data(), w.bytes.size(), cores);
  EXPECT_TRUE(v.ok()) << v.describe();
  for (size_t i = 0; i < v.outcomes.size(); ++i) {
    const test::DocumentReport& r = v.outcomes[i].report;
    // Recording after both twins are in, the point of their second fits
    // both (while recording it may go out before the second twin is in).
    if (!c.record_first) {
      EXPECT_GE(r.traced_points, 1u) << v.cores[i].name() << ": " << r.describe();
    }
    EXPECT_TRUE(r.ambiguous.empty()) << v.cores[i].name() << ": " << r.describe();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FuzzLateTwin, testing::ValuesIn(LateTwins()),
                         [](const auto& info) { return info.param.name; });

// A trackpoint carrying the early twin, its speed replaced by the later
// twin's own: its text is still one the later sentence explains, so judged
// by text it stands; judged by the sentence it carries (the early one, whose
// speed can only be the $GPVTG held when it fell back), it is a breach.
TEST(FuzzTracing, FlagsAPointWithTheFieldsOfItsTwin) {
  constexpr int kSecondChars = static_cast<int>(kHostBaud / 10);
  fuzz::Writer w;
  w.op(fuzz::Epoch, 0);  // second 1 with its $GPVTG (13.7 km/h), converted
  w.gap(kSecondChars / 2);
  w.op(fuzz::Sentence, 15);  // second 2, knots no $GPVTG has: falls back on second 1's
  w.gap(kSecondChars / 2);
  w.op(fuzz::Sentence, 0);  // second 2 as sent: the same text, no new fix
  w.gap(kSecondChars / 2);
  w.op(fuzz::Sentence, 16);  // and its own $GPVTG (17.4 km/h), long after
  w.gap(kSecondChars / 2);
  w.command('g');
  w.gap(kSecondChars / 8);
  w.command('e');
  const fuzz::Outcome out = fuzz::RunSchedule(w.bytes.data(), w.bytes.size());
  ASSERT_TRUE(out.report.ok()) << out.report.describe();
  ASSERT_EQ(out.report.trackpoints, 1u) << out.report.describe();
  ASSERT_EQ(out.report.traced_points, 1u) << out.report.describe();
  ASSERT_EQ(out.provenance.size(), 1u);
  // The point carries the early twin: the second $GPRMC with a sound checksum.
  EXPECT_EQ(out.provenance.begin()->second, std::optional<size_t>(1));

  test::WireLog tampered = out.log;
  const size_t speed_at = out.provenance.begin()->first + 95;
  const std::string later_own = "004.83";  // 17.4 km/h in metres per second
  std::string was;
  for (size_t i = 0; i < later_own.size(); ++i) {
    was.push_back(static_cast<char>(tampered.host_received[speed_at + i].byte));
    tampered.host_received[speed_at + i].byte = static_cast<uint8_t>(later_own[i]);
  }
  ASSERT_NE(was, later_own);
  const test::DocumentReport by_text = test::check_documents(tampered);
  EXPECT_TRUE(by_text.ok()) << by_text.describe();
  const test::DocumentReport by_sentence = test::check_documents(tampered, &out.provenance);
  ASSERT_FALSE(by_sentence.ok());
  EXPECT_NE(by_sentence.describe().find("has speed " + later_own), std::string::npos) << by_sentence.describe();
}

// Provenance that names a sentence the point's text is not, or none, is a
// breach in itself: the traced run saw the conversion mix or miss.
TEST(FuzzTracing, APointOfNoSingleSentenceIsABreach) {
  constexpr int kSecondChars = static_cast<int>(kHostBaud / 10);
  fuzz::Writer w;
  w.op(fuzz::Epoch, 0);
  w.gap(kSecondChars / 8);
  w.op(fuzz::Epoch, 8);  // the same second again
  w.gap(kSecondChars / 8);
  w.command('g');
  w.gap(kSecondChars / 8);
  w.command('e');
  const fuzz::Outcome out = fuzz::RunSchedule(w.bytes.data(), w.bytes.size());
  ASSERT_TRUE(out.report.ok()) << out.report.describe();
  ASSERT_EQ(out.provenance.size(), 1u) << out.report.describe();
  test::Provenance none = out.provenance;
  none.begin()->second.reset();
  EXPECT_NE(test::check_documents(out.log, &none).describe().find("no single $GPRMC"), std::string::npos);
}

// The traced bytes over generated receivers: sentences of one text, some
// with knots or course changed (fields no trackpoint shows), anywhere on the
// globe and at its limits. Tracing changes only the four minute digits the
// page never draws, keeps every checksum and every fix a fix of the same
// time, and gives each sentence of the text its own trackpoint position.
TEST(FuzzTracing, TracedSentencesStayTheSameFixesWithPositionsOfTheirOwn) {
  std::mt19937 random(19);
  size_t traced_texts = 0;
  for (int n = 0; n < 400; ++n) {
    sim::nmea::Fix fix;
    fix.time_of_day = 12 * 3600.0 + n;
    fix.date = "240526";
    fix.valid = true;
    auto coordinate = [&](double limit) {
      switch (random() % 4) {
        case 0: return random() % 2 ? limit : -limit;  // only zero minutes there
        default: return std::uniform_real_distribution<double>(-limit, limit)(random);
      }
    };
    fix.lat_deg = coordinate(90);
    fix.lon_deg = coordinate(180);
    fix.course_deg = 12.5;
    const size_t copies = 2 + random() % 6;
    WireLog log;
    std::vector<size_t> starts;
    size_t line_length = 0;
    for (size_t c = 0; c < copies; ++c) {
      fix.speed_knots = random() % 2 ? 5.0 : 5.0 + static_cast<double>(c);
      const std::string line = sim::nmea::render_rmc(fix);
      line_length = line.size();
      starts.push_back(log.gps.size());
      for (char ch : line) {
        const Picos at = static_cast<Picos>(log.gps.size() + 1) * 1'000'000;
        log.gps.push_back(GpsByte{static_cast<uint8_t>(ch), at - 1'000'000, at, true});
      }
    }
    const ReceiverView before = read_receiver(log);
    ASSERT_EQ(before.fixes.size(), copies) << sim::nmea::render_rmc(fix);
    const PointText text{before.fixes[0].position, before.fixes[0].time};
    const Tracer tracer = trace_sentences(log, {text});
    const bool both_at_limits = std::abs(*fix.lat_deg) == 90 && std::abs(*fix.lon_deg) == 180;
    if (both_at_limits) {
      EXPECT_TRUE(tracer.empty());
      continue;
    }
    ASSERT_EQ(tracer.sentences.size(), copies) << sim::nmea::render_rmc(fix);
    ++traced_texts;
    WireLog traced = log;
    for (const auto& [at, byte] : tracer.gps_bytes) {
      const size_t offset = at - *std::prev(std::upper_bound(starts.begin(), starts.end(), at));
      const bool checksum = offset == line_length - 3;  // its second character
      EXPECT_TRUE(offset == 27 || offset == 28 || offset == 40 || offset == 41 || checksum) << offset;
      auto kind = [](uint8_t c) { return std::isdigit(c) ? 0 : std::isupper(c) ? 1 : 2; };
      if (checksum) {
        EXPECT_EQ(kind(byte), kind(log.gps[at].byte)) << "the receiver reads it by other steps";
      }
      traced.gps[at].byte = byte;
    }
    const ReceiverView after = read_receiver(traced);
    ASSERT_EQ(after.rmc_stored.size(), copies) << "a checksum broke";
    ASSERT_EQ(after.fixes.size(), copies) << "a fix became none";
    std::set<std::string> positions;
    for (size_t k = 0; k < copies; ++k) {
      EXPECT_EQ(after.fixes[k].time, text.time);
      EXPECT_EQ(after.fixes[k].new_fix, before.fixes[k].new_fix);
      EXPECT_EQ(after.fixes[k].position, tracer.sentences.at(k).position);
      positions.insert(after.fixes[k].position);
    }
    EXPECT_EQ(positions.size(), copies) << sim::nmea::render_rmc(fix);
  }
  EXPECT_GT(traced_texts, 300u);
}

}  // namespace
}  // namespace trekbox::test
