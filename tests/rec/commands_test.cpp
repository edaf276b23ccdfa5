// Every command the recorder sends takes, wherever in the device's stream it
// lands: the firmware ignores commands while its header or footer goes out,
// and line noise can take a command byte on its way (the relay eats one). The
// recorder watches the stream for each command's effect (a pause stops the
// trackpoints, a "g" resumes them, an "e" brings the footer) and sends one
// again that did not take, saying so. Swept over the instants at which the
// key is pressed, each against the simulated board on a real pseudo-terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gpx_templates.h"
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

// A device played by the test on a pseudo-terminal: it reads the recorder's
// commands and sends what the script says, when the script says it.
class ScriptedDevice {
 public:
  const std::string& port() const { return line_.path; }
  void send(const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(line_.master, bytes.data() + done, bytes.size() - done);
      if (n > 0) done += static_cast<size_t>(n);
      else ::poll(nullptr, 0, 1);  // the line's buffer is full: the recorder reads it
    }
  }
  // Waits until the recorder sends `command` (after those already waited
  // for); false if it has not by then.
  bool wait_for(char command, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const size_t at = got_.find(command, seen_);
      if (at != std::string::npos) {
        seen_ = at + 1;
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd fd{line_.master, POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()));
      char buf[64];
      ssize_t n;
      while ((n = ::read(line_.master, buf, sizeof buf)) > 0) got_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  PtyPair line_;
  std::string got_;
  size_t seen_ = 0;
};

// The device's trackpoint for its n-th fix.
std::string point(int n) {
  std::string p = TREKBOX_GPX_POINT;
  const std::string d(1, static_cast<char>('0' + n));
  p.replace(p.find("00.000000"), 9, "51.50000" + d);
  p.replace(p.find("0000-00-00T00:00:00Z"), 20, "2024-05-17T09:42:1" + d + "Z");
  return p;
}

// "p" and "g" typed at once: what the device sends once both have gone out,
// and whether it took the "g" (else it is lost on the line, and the device
// stays paused until the recorder sends "g" again).
struct ResumeCase {
  const char* name;
  std::string answer;
  bool taken;
  int received;                    // trackpoints the recorder gets in all, a resent one too
  std::vector<std::string> times;  // of the trackpoints saved
};
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class ResumeTakes : public ::testing::TestWithParam<ResumeCase> {};

// The recorder sends "g" again until the device has shown that it took it,
// and never once it has: a trackpoint that was on its way when the "g" went
// out, after which the device paused, is not that.
TEST_P(ResumeTakes, OnlyWhenTheDeviceAnswered) {
  const ResumeCase c = GetParam();
  ScratchFolder f;
  ScriptedDevice device;
  Process rec({recorder_path(), device.port(), "-o", "ride.gpx"}, f.path(), true);
  ASSERT_TRUE(device.wait_for('g', 20s)) << rec.out();
  device.send(TREKBOX_GPX_HEADER + point(0));
  ASSERT_TRUE(rec.wait_for("1 point")) << rec.out();
  rec.type("pg");
  ASSERT_TRUE(device.wait_for('p', 20s)) << rec.out();
  ASSERT_TRUE(device.wait_for('g', 20s)) << rec.out();
  device.send(c.answer);
  // The recorder's wait for a trackpoint after "g" is 1.2 s: twice that shows
  // whether it sends "g" again.
  const bool asked_again = device.wait_for('g', c.taken ? 2400ms : 20s);
  if (c.taken) {
    EXPECT_FALSE(asked_again) << "\"g\" sent again after the device answered it\n" << rec.out();
  } else {
    ASSERT_TRUE(asked_again) << "the device stays paused: \"g\" never sent again\n" << rec.out();
    EXPECT_NE(rec.out().find("did not take \"g\""), std::string::npos) << rec.out();
    device.send(point(1));  // the answer: its current trackpoint again
  }
  device.send(point(3));  // a later fix
  ASSERT_TRUE(rec.wait_for(" " + std::to_string(c.received) + " points")) << rec.out();
  rec.type("e");
  ASSERT_TRUE(device.wait_for('e', 20s)) << rec.out();
  device.send(footer());
  EXPECT_EQ(rec.wait(), 0) << rec.out();
  EXPECT_EQ(check_gpx(f / "ride.gpx").times, c.times) << rec.out();
}

const std::string kTime = "2024-05-17T09:42:1";
INSTANTIATE_TEST_SUITE_P(
    Recorder, ResumeTakes,
    ::testing::Values(
        // The trackpoint of a new fix was on its way; the device paused after it.
        ResumeCase{"in_flight_then_g_lost", point(1), false, 4, {kTime + "0Z", kTime + "1Z", kTime + "3Z"}},
        // Paused between two trackpoints, it answers with its current one again.
        ResumeCase{"taken_between_points", point(0), true, 3, {kTime + "0Z", kTime + "3Z"}},
        // The "g" met the trackpoint on its way: the device finishes it and
        // goes on with the next fix.
        ResumeCase{"taken_during_a_point", point(1) + point(2), true, 4,
                   {kTime + "0Z", kTime + "1Z", kTime + "2Z", kTime + "3Z"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trekbox::test
