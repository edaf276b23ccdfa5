// Every input the fuzzer ever stopped on, and every seed, replayed through
// the same schedule runner: each must now keep the document invariants, on
// both cores (with skipping off too under TREKBOX_FULL_SWEEPS).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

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

class FuzzRegression : public testing::TestWithParam<std::string> {};

TEST_P(FuzzRegression, KeepsTheInvariantsEveryWay) {
  const std::vector<uint8_t> input = Read(std::filesystem::path(TREKBOX_FUZZ_REGRESSIONS) / GetParam());
  ASSERT_FALSE(input.empty());
  const fuzz::Verdict v = fuzz::RunEveryWay(input.data(), input.size(), Cores());
  EXPECT_TRUE(v.ok()) << v.describe();
}

INSTANTIATE_TEST_SUITE_P(Kept, FuzzRegression, testing::ValuesIn(RegressionInputs()), [](const auto& info) {
  std::string name = info.param;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
});

TEST(FuzzReplay, EverySeedKeepsTheInvariantsAndRecords) {
  const auto seeds = fuzz::SeedSchedules(TREKBOX_TEST_DATA_DIR);
  ASSERT_GT(seeds.size(), 50u);
  for (size_t i = 0; i < seeds.size(); ++i) {
    const fuzz::Outcome out = fuzz::RunSchedule(seeds[i].data(), seeds[i].size());
    EXPECT_TRUE(out.report.ok()) << "seed " << i << ": " << out.report.describe();
    // The sweeps' cases reach deep: a complete document with trackpoints.
    if (i >= fuzz::kCaptureSeeds) {
      EXPECT_GE(out.report.complete_documents, 1u) << "seed " << i << ": " << out.report.describe(0);
      EXPECT_GE(out.report.trackpoints, 1u) << "seed " << i << ": " << out.report.describe(0);
    }
  }
}

// A $GPRMC with the time and position of a later one: the trackpoint names
// no sentence, and the checker must not pin it on the wrong one. Each case
// sends the early sentence, then the ride, then the same second again, and
// records only after all of it (or while it comes).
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

}  // namespace
}  // namespace trekbox::test
