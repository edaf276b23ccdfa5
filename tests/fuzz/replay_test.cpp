// Every input the fuzzer ever stopped on, and every seed, replayed through
// the same schedule runner: each must now keep the document invariants.
#include <gtest/gtest.h>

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

TEST(FuzzReplay, EveryRegressionInputKeepsTheInvariants) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TREKBOX_FUZZ_REGRESSIONS)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
    const std::vector<uint8_t> input = Read(entry.path());
    const fuzz::Outcome out = fuzz::RunSchedule(input.data(), input.size());
    EXPECT_TRUE(out.report.ok()) << entry.path().filename() << ": " << out.report.describe();
    ++n;
  }
  EXPECT_GT(n, 0u);
}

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

}  // namespace
}  // namespace trekbox::test
