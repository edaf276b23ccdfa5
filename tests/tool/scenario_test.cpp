// Every scenario in tests/scenarios, run by the session code trekbox-sim
// runs: a new case is a new file there.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scenario.h"
#include "scratch_folder.h"
#include "session.h"

namespace fs = std::filesystem;

namespace trekbox::test {
namespace {

std::vector<fs::path> scenario_files() { return trekbox::sim::scenario_files(TREKBOX_SCENARIOS); }

class Scenario : public ::testing::TestWithParam<fs::path> {};

TEST_P(Scenario, MeetsItsExpectations) {
  const trekbox::sim::Scenario scenario = trekbox::sim::read_scenario(GetParam());
  ASSERT_FALSE(scenario.expect.empty() && scenario.contains.empty() && scenario.documents.empty())
      << "a scenario expects something";
  const trekbox::sim::ScenarioResult result = trekbox::sim::run_scenario(scenario);
  for (const std::string& miss : trekbox::sim::unmet(scenario, result)) ADD_FAILURE() << miss;
}

INSTANTIATE_TEST_SUITE_P(Files, Scenario, ::testing::ValuesIn(scenario_files()),
                         [](const auto& info) { return info.param.stem().string(); });

// The reader's own errors name the file and the line.
TEST(ScenarioFile, AnUnknownDirectiveIsAnError) {
  const trekbox::test::ScratchFolder folder;
  const fs::path p = folder / "bad-scenario.txt";
  { std::ofstream(p) << "# fine\nexpect halted false\nexpct documents 1\n"; }
  try {
    trekbox::sim::read_scenario(p);
    ADD_FAILURE() << "read";
  } catch (const trekbox::sim::UsageError& e) {
    EXPECT_NE(std::string(e.what()).find(":3: unknown directive expct"), std::string::npos) << e.what();
  }
}

// An expected value nested far deeper than any summary value is refused when
// read, before anything prints it.
TEST(ScenarioFile, ADeeplyNestedValueIsRefused) {
  try {
    trekbox::sim::read_scenario(fs::path(TREKBOX_HOSTILE) / "deep_expect.txt");
    ADD_FAILURE() << "read";
  } catch (const trekbox::sim::UsageError& e) {
    EXPECT_NE(std::string(e.what()).find(":2: the value nests deeper than 16 levels"), std::string::npos)
        << std::string(e.what()).substr(0, 200);
  }
}

// The summary's host counts from the bytes alone: a trackpoint equal to the
// one just before it in its document is a resend ("g" after a pause), one that
// comes back later (a log that repeats its ride) is a fix converted again; a
// document without its footer is not complete.
TEST(HostLine, CountsDocumentsTrackpointsAndResentOnes) {
  const std::string a = "<trkpt lat=\"1\" lon=\"2\"><time>A</time></trkpt>";
  const std::string b = "<trkpt lat=\"1\" lon=\"3\"><time>B</time></trkpt>";
  const std::string doc = "<?xml?><gpx><trk><trkseg>" + a + a + b + a + "</trkseg></trk></gpx>";
  auto c = trekbox::sim::count_host_line(doc);
  EXPECT_EQ(c.documents, 1u);
  EXPECT_EQ(c.trackpoints, 4u);
  EXPECT_EQ(c.resent_trackpoints, 1u) << "only the a right after a";
  EXPECT_TRUE(c.last_complete);
  c = trekbox::sim::count_host_line(doc + "<?xml?><gpx><trk><trkseg>" + a + b + b + "<trkpt lat=");
  EXPECT_EQ(c.documents, 2u);
  EXPECT_EQ(c.trackpoints, 7u);
  EXPECT_EQ(c.resent_trackpoints, 2u) << "a new document's first point is new; a cut point is none";
  EXPECT_FALSE(c.last_complete);
  EXPECT_EQ(trekbox::sim::count_host_line("").documents, 0u);
}

}  // namespace
}  // namespace trekbox::test
