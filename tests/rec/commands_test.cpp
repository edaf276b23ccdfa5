// Every command the recorder sends takes, wherever in the device's stream it
// lands: the firmware ignores commands while its header or footer goes out,
// and line noise can take a command byte on its way (the relay eats one). The
// recorder watches the stream for each command's effect (a pause stops the
// trackpoints, a "g" resumes them, an "e" brings the footer) and sends one
// again that did not take, saying so. Swept over the instants at which the
// key is pressed, each against the simulated board on a real pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "link_fixture.h"
#include "scratch_folder.h"

namespace trekbox::test {
namespace {

constexpr uint64_t kHeader = 369, kPoint = 124;

struct CommandCase {
  std::string keys;  // typed at once: "e", "p" (then "e" once paused), "pg" (then "e")
  uint64_t at;       // device bytes the recorder has seen when they are typed
  bool eaten;        // the first of the last key's command is lost on the line
};

std::string name_of(const CommandCase& c) {
  return c.keys + "_at_" + std::to_string(c.at) + (c.eaten ? "_eaten" : "");
}
void PrintTo(const CommandCase& c, std::ostream* os) { *os << name_of(c); }

// Where each trackpoint begins in the device's stream.
std::vector<uint64_t> point_starts(const std::string& stream) {
  std::vector<uint64_t> out;
  for (size_t at = stream.find("<trkpt"); at != std::string::npos; at = stream.find("<trkpt", at + 1))
    out.push_back(at);
  return out;
}

// The device offset at which the last `letter` before `limit` passed, if any.
std::optional<uint64_t> last_passed(const std::vector<std::pair<char, uint64_t>>& commands, char letter,
                                    uint64_t limit = UINT64_MAX) {
  std::optional<uint64_t> at;
  for (const auto& [c, offset] : commands)
    if (c == letter && offset < limit) at = offset;
  return at;
}

class CommandsTake : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandsTake, WhereverTheyLand) {
  const CommandCase c = GetParam();
  ScratchFolder f;
  // The receiver's first epoch at once: nothing here waits for the device.
  Simulator sim(f.path(), nmea_log(24), "", 40, true, 0.1);
  // The device has a fix: its document has a trackpoint however soon it ends.
  ASSERT_TRUE(sim.wait_epochs(2));
  std::unique_ptr<Process> rec;
  const char last_key = c.keys.back();
  Relay relay(sim.port(), sim.pid(),
              {{c.at, "", [&] { rec->type(c.keys); }, 0ms, false, c.eaten ? std::string(1, last_key) : ""}});
  rec = std::make_unique<Process>(std::vector<std::string>{recorder_path(), relay.port(), "-o", "ride.gpx"},
                                  f.path(), true);
  if (c.keys != "e") {
    // Paused, or resumed: the device has had fixes since, and then the end.
    // Its command passed (an eaten one passed as "?", then sent again); the
    // start's "g" passed before.
    ASSERT_TRUE(relay.wait_passed(last_key, last_key == 'g' ? 2 : 1)) << rec->out();
    if (c.keys == "p") {
      ASSERT_TRUE(rec->wait_for("paused")) << rec->out();
      ASSERT_TRUE(sim.wait_epochs(2)) << "the receiver goes on";
    } else {
      ASSERT_TRUE(rec->wait_for("recording")) << rec->out();
      ASSERT_TRUE(sim.wait_epochs(2)) << "the receiver goes on";
    }
    rec->type("e");
  }
  EXPECT_EQ(rec->wait(), 0) << rec->out();
  relay.stop();
  const std::string stream = sim.stop();
  const auto docs = documents_in(stream);
  ASSERT_EQ(docs.size(), 1u) << rec->out();
  ASSERT_NE(docs[0].find(footer()), std::string::npos) << "the device ended its document";
  EXPECT_EQ(slurp(f / "ride.gpx"), kept_form(docs[0]));
  const GpxCheck check = check_gpx(f / "ride.gpx");
  EXPECT_TRUE(check.well_formed) << check.xmllint_errors;

  std::string log;
  for (const auto& [command, offset] : relay.commands) log += std::string(1, command) + "@" + std::to_string(offset) + " ";
  RecordProperty("commands", log);
  if (c.eaten) {
    EXPECT_NE(rec->out().find(std::string("did not take \"") + last_key + "\""), std::string::npos) << rec->out();
  }

  // What each command did on the device's side of the line.
  const auto starts = point_starts(relay.device_sent);
  const auto end_passed = last_passed(relay.commands, 'e');
  ASSERT_TRUE(end_passed) << log;
  const uint64_t ended = *end_passed;
  if (c.keys == "p") {
    const auto paused = last_passed(relay.commands, 'p');
    ASSERT_TRUE(paused) << log;
    const auto after = std::count_if(starts.begin(), starts.end(),
                                     [&](uint64_t s) { return s >= *paused && s < ended; });
    EXPECT_LE(after, 1) << "trackpoints while paused; commands " << log;
  }
  if (c.keys == "pg") {
    const auto resumed = last_passed(relay.commands, 'g');
    ASSERT_TRUE(resumed) << log;
    const auto after = std::count_if(starts.begin(), starts.end(),
                                     [&](uint64_t s) { return s >= *resumed && s < ended; });
    EXPECT_GE(after, 1) << "no trackpoint after the resume; commands " << log;
  }
}

std::vector<CommandCase> sweep() {
  std::vector<CommandCase> cases;
  // The end: during the header (ignored by the device), inside the first
  // and second trackpoints, just after one, and between two.
  for (uint64_t at : {uint64_t{60}, kHeader - 40, kHeader + 5, kHeader + kPoint - 2, kHeader + kPoint + 70,
                      kHeader + 2 * kPoint})
    for (bool eaten : {false, true}) cases.push_back({"e", at, eaten});
  // The pause: pressed during the header, inside a trackpoint, just after one.
  for (uint64_t at : {uint64_t{150}, kHeader + 30, kHeader + kPoint, kHeader + 2 * kPoint + 100})
    for (bool eaten : {false, true}) cases.push_back({"p", at, eaten});
  // A pause and a resume at once: the "g" meets the trackpoint the pause left on its way.
  for (uint64_t at : {kHeader + 20, kHeader + kPoint + 110, kHeader + 2 * kPoint})
    for (bool eaten : {false, true}) cases.push_back({"pg", at, eaten});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Recorder, CommandsTake, ::testing::ValuesIn(sweep()),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
}  // namespace trekbox::test
