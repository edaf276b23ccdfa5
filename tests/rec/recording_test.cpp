// trekbox-rec against the firmware on the simulated board behind a real
// pseudo-terminal: whole recordings, every way of ending one, two documents
// in a row, a device found mid-document, a device that dies, line noise. Each
// saved file is compared with what the device sent and read by xmllint and
// gpsbabel.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "gpx_templates.h"
#include "gpx_writer.h"
#include "link_fixture.h"
#include "scratch_folder.h"
#include "track.h"

namespace trekbox::test {
namespace {

using namespace test;

constexpr size_t kHeader = 369, kPoint = 124;

std::unique_ptr<Process> recorder(const ScratchFolder& f, const std::string& port,
                                  std::vector<std::string> args, bool terminal = false) {
  args.insert(args.begin(), {recorder_path(), port});
  return std::make_unique<Process>(args, f.path(), terminal);
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The saved file is the kept track of the device's document as sent, valid
// against the GPX 1.1 schema, and gpsbabel reads the device's trackpoints in
// order.
void expect_saved_as_sent(const fs::path& file, const std::string& document) {
  EXPECT_EQ(slurp(file), kept_form(document)) << file;
  const CommandResult valid = run_command("xmllint --noout --schema " + test::quoted(TREKBOX_GPX_SCHEMA) + " " +
                                          test::quoted(file));
  EXPECT_EQ(valid.status, 0) << valid.err;
  const GpxCheck c = check_gpx(file);
  EXPECT_TRUE(c.well_formed) << c.xmllint_errors;
  EXPECT_EQ(c.times, point_times(kept_form(document))) << "gpsbabel reads " << file;
}

// Waits until the recorder's temporary file in `folder` holds `bytes`.
bool wait_written(const fs::path& folder, uintmax_t bytes, std::chrono::milliseconds timeout = 40s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& e : fs::directory_iterator(folder)) {
      std::error_code ec;
      if (e.path().extension() == ".part" && e.file_size(ec) >= bytes) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Ends the recorder as a signal does; its exit status.
std::optional<int> end_now(Process& rec, int sig = SIGTERM) {
  rec.signal(sig);
  return rec.wait();
}

// The trackpoints the latest status line shows ("1 point", "2 points").
int shown_points(const std::string& transcript) {
  for (size_t end = transcript.rfind(" point"); end != std::string::npos && end > 0;
       end = transcript.rfind(" point", end - 1)) {
    size_t start = end;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(transcript[start - 1]))) --start;
    if (start < end) return std::stoi(transcript.substr(start, end - start));
  }
  return 0;
}

// Waits until the recorder's status line shows at least `n` points.
// The simulator keeps device time to the wall clock only while it gets the
// processor: on a loaded machine a device second takes longer, so the waits
// on the device are long and the ends are set by what arrived, not by time.
bool wait_points(Process& rec, int n, std::chrono::milliseconds timeout = 40s) {
  return rec.wait_for("  " + std::to_string(n) + (n == 1 ? " point" : " points"), timeout);
}

TEST(Recording, WholeWithPauseAndResumeFromTheKeys) {
  ScratchFolder f;
  Simulator sim(f.path(), nmea_log(12), "", 30, true);
  std::ofstream(f / "ride.gpx") << "an older ride";
  auto rec = recorder(f, sim.port(), {"-o", "ride.gpx", "--force", "--summary"}, true);
  ASSERT_TRUE(wait_points(*rec, 2)) << rec->out();

  // The port is taken: a second recorder is refused and the first goes on.
  // Root passes the terminal's exclusive mode and meets the lock; any other
  // user meets the exclusive mode first.
  Process second({recorder_path(), sim.port(), "-d", "."}, f.path());
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.err().find(sim.port() + " is in use"), std::string::npos) << second.err();
  if (::geteuid() == 0) {
    ::chmod(sim.port().c_str(), 0666);
    ::chmod(f.path().c_str(), 0777);
    Process user({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", recorder_path(),
                  sim.port(), "-d", "."},
                 f.path());
    EXPECT_EQ(user.wait(), 1);
    EXPECT_NE(user.err().find(sim.port() + " is in use: another program (another trekbox-rec?) holds it exclusively"),
              std::string::npos)
        << user.err();
  }

  rec->type("p");
  ASSERT_TRUE(rec->wait_for("paused")) << rec->out();
  // Nothing arrives while paused (but the trackpoint that was on its way),
  // while the receiver sends two more fixes.
  const int at_pause = shown_points(rec->out());
  ASSERT_TRUE(sim.wait_epochs(3));
  const int after_pause = shown_points(rec->out());
  EXPECT_LE(after_pause, at_pause + 1) << rec->out();
  rec->type("g");
  ASSERT_TRUE(wait_points(*rec, after_pause + 2)) << rec->out();
  rec->type("e");
  EXPECT_EQ(rec->wait(), 0) << rec->out();
  const auto docs = documents_in(sim.stop());
  ASSERT_EQ(docs.size(), 1u);
  expect_saved_as_sent(f / "ride.gpx", docs[0]);
  EXPECT_EQ(gpx_files(f.path()), std::vector<fs::path>{f / "ride.gpx"}) << "no temporary file left";
  const auto times = point_times(docs[0]);
  ASSERT_GE(times.size(), 4u);

  // The status line, redrawn in place, showed the latest point; the summary
  // counts what was saved.
  EXPECT_NE(rec->out().find("\r\x1b[K"), std::string::npos);
  EXPECT_NE(rec->out().find("last " + times[1]), std::string::npos);
  EXPECT_NE(rec->out().find("points      " + std::to_string(point_times(kept_form(docs[0])).size())),
            std::string::npos)
      << rec->out();
}

// Ending at each point of a document: the file is the device's whole
// document, ended by its own footer. The relay holds the device's bytes at the
// moment the end is asked for, so the recorder ends with a block half read.
struct EndCase {
  const char* name;
  uint64_t at;  // device bytes the recorder has seen when it is ended
  int signal;
  bool paused;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EndingAt : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndingAt, SavesTheDevicesWholeDocument) {
  const EndCase c = GetParam();
  ScratchFolder f;
  // The device has a fix: its document has a trackpoint however soon it ends.
  Simulator sim(f.path(), nmea_log(8), "", 30, true);
  ASSERT_TRUE(sim.wait_epochs(2));
  std::unique_ptr<Process> rec;
  std::vector<Relay::Action> actions;
  if (!c.paused) actions.push_back({c.at, "", [&] { rec->signal(c.signal); }, 300ms, false});
  Relay relay(sim.port(), sim.pid(), actions);
  rec = recorder(f, relay.port(), {"-d", "."}, c.paused);
  if (c.paused) {
    ASSERT_TRUE(wait_points(*rec, 2)) << rec->out();
    rec->type("p");
    ASSERT_TRUE(rec->wait_for("paused"));
    ASSERT_TRUE(relay.wait_passed('p'));
    EXPECT_EQ(end_now(*rec, c.signal), 0) << rec->err();
  } else {
    EXPECT_EQ(rec->wait(), 0) << rec->err();
  }
  relay.stop();
  const auto docs = documents_in(sim.stop());
  ASSERT_EQ(docs.size(), 1u);
  const auto files = gpx_files(f.path());
  ASSERT_EQ(files.size(), 1u);
  expect_saved_as_sent(files[0], docs[0]);
  if (c.at > kHeader) {
    EXPECT_GE(point_times(docs[0]).size(), (c.at - kHeader) / kPoint + 1) << "the point in flight is kept";
  }
  // How the end went on the line: each "e" with the device bytes read when it passed.
  std::vector<uint64_t> ends;
  std::string log;
  for (const auto& [command, at] : relay.commands) {
    if (command != 'e') continue;
    ends.push_back(at);
    log += std::to_string(at) + " ";
  }
  RecordProperty("e_sent_after_device_bytes", log);
  ASSERT_FALSE(ends.empty());
  // The device ignores an "e" during its header: one then must be followed by another.
  if (ends.front() < kHeader) {
    EXPECT_GE(ends.size(), 2u) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Recorder, EndingAt,
    ::testing::Values(EndCase{"DuringTheHeader", 100, SIGINT, false},
                      EndCase{"DuringATrackpoint", kHeader + kPoint + 60, SIGTERM, false},
                      EndCase{"WhilePaused", 0, SIGHUP, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Recording, TwoDocumentsInARowIntoTwoFiles) {
  ScratchFolder f;
  // The device ends its document and starts another on its host port's own schedule.
  Simulator sim(f.path(), nmea_log(9), "3.6:e,4.6:g");
  auto rec = recorder(f, sim.port(), {"-d", "."});
  ASSERT_TRUE(rec->wait_for("waiting for the next one", 40s)) << rec->err();
  // The second document under way, with a trackpoint.
  ASSERT_TRUE(wait_written(f.path(), kHeader + kPoint)) << rec->err();
  EXPECT_EQ(end_now(*rec), 0) << rec->err();
  const auto docs = documents_in(sim.stop());
  ASSERT_EQ(docs.size(), 2u);
  const auto files = gpx_files(f.path());
  ASSERT_EQ(files.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto times = point_times(docs[i]);
    ASSERT_FALSE(times.empty());
    const std::string& t = times.front();  // YYYY-MM-DDTHH:MM:SSZ
    const std::string name = "track-" + t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 2) + "-" +
                             t.substr(11, 2) + t.substr(14, 2) + t.substr(17, 2) + ".gpx";
    EXPECT_EQ(files[i].filename(), name);
    expect_saved_as_sent(files[i], docs[i]);
  }
}

// The fix lost for a stretch: the kept file cuts a segment there (or, with
// --split-gap 0, keeps one), carries the name given, and the page and the
// JSON summary give the figures gpxpy reads from the file.
class KeptTrack : public ::testing::TestWithParam<int> {};

TEST_P(KeptTrack, SegmentsNamePageAndFigures) {
  const int split_gap = GetParam();
  ScratchFolder f;
  Simulator sim(f.path(), nmea_log(12, false, 4, 5));  // 4 fixes, 5 s without (6 s between two), 3 fixes
  auto rec = recorder(f, sim.port(),
                      {"-o", "ride.gpx", "--name", "River & ride", "--split-gap", std::to_string(split_gap),
                       "--html", "ride.html", "--json", "ride.json"});
  ASSERT_TRUE(wait_written(f.path(), kHeader + 7 * kPoint, 60s)) << rec->err();
  EXPECT_EQ(end_now(*rec), 0) << rec->err();
  const auto docs = documents_in(sim.stop());
  ASSERT_EQ(docs.size(), 1u);
  const CommandResult valid =
      run_command("xmllint --noout --schema " + test::quoted(TREKBOX_GPX_SCHEMA) + " ride.gpx", f.path());
  EXPECT_EQ(valid.status, 0) << valid.err;
  const CommandResult py = run_command(
      "/usr/bin/python3 -c 'import gpxpy\n"
      "g = gpxpy.parse(open(\"ride.gpx\"))\n"
      "print(g.name); print(len(g.tracks[0].segments), g.get_points_no(), repr(g.length_2d()))\n"
      "p = list(g.walk(only_points=True)); f = \"%Y-%m-%dT%H:%M:%SZ\"\n"
      "print(p[0].time.strftime(f), p[-1].time.strftime(f))'",
      f.path());
  ASSERT_EQ(py.status, 0) << py.err;
  std::istringstream in(py.out);
  std::string name;
  std::getline(in, name);
  EXPECT_EQ(name, "River & ride");
  int segments = 0, points = 0;
  double length = 0;
  std::string first_time, last_time;
  in >> segments >> points >> length >> first_time >> last_time;
  EXPECT_EQ(segments, split_gap == 0 ? 1 : 2);
  EXPECT_EQ(points, 7);
  const std::string json = slurp(f / "ride.json");
  EXPECT_NE(json.find("\"segments\": " + std::to_string(segments)), std::string::npos) << json;
  const size_t at = json.find("\"distance_m\": ");
  ASSERT_NE(at, std::string::npos) << json;
  EXPECT_NEAR(std::stod(json.substr(at + 14)), length, length * 0.005 + 0.1) << json;
  EXPECT_NE(json.find("\"first_time\": \"" + first_time + "\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"last_time\": \"" + last_time + "\""), std::string::npos) << json;
  const std::string page = slurp(f / "ride.html");
  EXPECT_EQ(count_of(page, "<path class=\"segment\""), segments);
  EXPECT_NE(page.find("<title>River &amp; ride</title>"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Recorder, KeptTrack, ::testing::Values(5, 0),
                         [](const auto& info) { return "SplitGap" + std::to_string(info.param); });

// An earlier session left the device in a document and died: it sent "g",
// read the header and a trackpoint, sent `then` and closed the port.
void earlier_session(const std::string& port, const std::string& then) {
  const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << port;
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 1;
  ::tcsetattr(fd, TCSANOW, &t);
  ASSERT_EQ(::write(fd, "g", 1), 1);
  std::string got;
  const auto until = std::chrono::steady_clock::now() + 40s;
  while (got.size() < kHeader + kPoint && std::chrono::steady_clock::now() < until) {
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_GE(got.size(), kHeader + kPoint) << "the device sent no trackpoint";
  if (!then.empty()) {
    EXPECT_EQ(::write(fd, then.data(), then.size()), static_cast<ssize_t>(then.size()));
  }
  ::close(fd);
}

// The recorder finds the device in that document: it ends that one and
// records a fresh document of its own.
struct MidCase {
  const char* name;
  const char* then;           // what the earlier session sent last
  int void_from, void_count;  // epochs without a fix
  const char* timeout;        // for the device's answer
  const char* says;
};

void PrintTo(const MidCase& c, std::ostream* os) { *os << c.name; }

class FoundMidDocument : public ::testing::TestWithParam<MidCase> {};

TEST_P(FoundMidDocument, EndsItAndStartsAFreshOne) {
  ScratchFolder f;
  const MidCase& c = GetParam();
  Simulator sim(f.path(), nmea_log(12, false, c.void_from, c.void_count));
  earlier_session(sim.port(), c.then);
  auto rec = recorder(f, sim.port(), {"-d", ".", "--timeout", c.timeout});
  ASSERT_TRUE(rec->wait_for("recording", 40s)) << rec->err();
  ASSERT_TRUE(wait_written(f.path(), kHeader + kPoint)) << "a trackpoint of the fresh document: " << rec->err();
  EXPECT_EQ(end_now(*rec), 0) << rec->err();
  const auto docs = documents_in(sim.stop());
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_NE(docs[0].find(footer()), std::string::npos) << "the old document was ended";
  EXPECT_NE(rec->err().find(c.says), std::string::npos) << rec->err();
  const auto files = gpx_files(f.path());
  ASSERT_EQ(files.size(), 1u);
  expect_saved_as_sent(files[0], docs[1]);
  EXPECT_GE(point_times(docs[1]).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Recorder, FoundMidDocument,
                         ::testing::Values(
                             // sending: "g" is ignored, the next trackpoint shows the document
                             MidCase{"Sending", "", 0, 0, "5", "in the middle of a document"},
                             // paused: "g" resumes, and the trackpoint shows it
                             MidCase{"Paused", "p", 0, 0, "5", "in the middle of a document"},
                             // waiting for a fix: "g" is ignored and nothing comes for
                             // longer than the timeout
                             MidCase{"WaitingForAFix", "", 1, 6, "1", "no document in answer to \"g\""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The device dies in the middle of its third trackpoint: the file is closed by
// the recorder, well-formed, with the two whole trackpoints, and the exit
// status and message say so.
TEST(DeviceStops, KilledInTheMiddleOfATrackpoint) {
  ScratchFolder f;
  Simulator sim(f.path(), nmea_log(8, true));
  const uint64_t cut = kHeader + 2 * kPoint + 50;
  Relay relay(sim.port(), sim.pid(), {{cut, "", nullptr, 300ms, true}});
  auto rec = recorder(f, relay.port(), {"-d", ".", "--json", "summary.json"});
  EXPECT_EQ(rec->wait(), 3) << rec->err();
  relay.stop();
  const std::string err = rec->err();
  EXPECT_NE(err.find("left out an unfinished block of 50 bytes at byte " + std::to_string(kHeader + 2 * kPoint) +
                     " of the document"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("closed the document after 2 trackpoints"), std::string::npos) << err;
  EXPECT_EQ(err.find("p pause"), std::string::npos) << "keys named where none are read: " << err;
  const auto files = gpx_files(f.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string sent = relay.forwarded.substr(0, kHeader + 2 * kPoint) + footer();
  expect_saved_as_sent(files[0], sent);
  const std::string json = slurp(f / "summary.json");
  EXPECT_NE(json.find("\"complete\": false"), std::string::npos) << json;
  EXPECT_NE(json.find("\"points\": 2"), std::string::npos) << json;
}

// The simulator itself killed: its port vanishes under the recorder.
TEST(DeviceStops, PortVanishes) {
  ScratchFolder f;
  Simulator sim(f.path(), nmea_log(8));
  auto rec = recorder(f, sim.port(), {"-d", "."});
  // Two whole trackpoints on the disk, then the device goes.
  ASSERT_TRUE(wait_written(f.path(), kHeader + 2 * kPoint));
  ::kill(sim.pid(), SIGKILL);
  EXPECT_EQ(rec->wait(), 3) << rec->err();
  EXPECT_NE(rec->err().find("the port " + sim.port()), std::string::npos) << rec->err();
  const auto files = gpx_files(f.path());
  ASSERT_EQ(files.size(), 1u);
  const GpxCheck c = check_gpx(files[0]);
  EXPECT_TRUE(c.well_formed) << c.xmllint_errors;
  EXPECT_GE(c.times.size(), 2u);
  EXPECT_EQ(c.times, point_times(slurp(files[0])));
}

// Noise on the line: inside the second trackpoint and between the third and
// the fourth. The damaged trackpoint is left out, the rest is kept, and each
// misfit is reported where it lies in the document as received. With --raw
// every byte is kept as received.
class Noise : public ::testing::TestWithParam<bool> {};

TEST_P(Noise, DamagedBlocksAreLeftOutAndReported) {
  const bool raw = GetParam();
  ScratchFolder f;
  Simulator sim(f.path(), nmea_log(8));
  const std::string inside = "x#~", between = "\xff!";
  std::unique_ptr<Process> rec;
  Relay relay(sim.port(), sim.pid(),
              {{kHeader + kPoint + 40, inside, nullptr, 0ms, false},
               {kHeader + 3 * kPoint, between, nullptr, 0ms, false},
               {kHeader + 4 * kPoint, "", [&] { rec->signal(SIGTERM); }, 0ms, false}});
  std::vector<std::string> args = {"-o", "noisy.gpx"};
  if (raw) args.push_back("--raw");
  rec = recorder(f, relay.port(), args);
  EXPECT_EQ(rec->wait(), 0) << rec->err();
  relay.stop();
  const auto docs = documents_in(sim.stop());
  ASSERT_EQ(docs.size(), 1u);
  const std::string err = rec->err();
  EXPECT_NE(err.find(std::to_string(kPoint + inside.size()) + " bytes at byte " +
                     std::to_string(kHeader + kPoint) + " of the document"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(std::to_string(between.size()) + " bytes at byte " +
                     std::to_string(kHeader + 3 * kPoint + inside.size()) + " of the document"),
            std::string::npos)
      << err;
  if (raw) {
    EXPECT_EQ(slurp(f / "noisy.gpx"), documents_in(relay.forwarded).at(0));
  } else {
    const std::string& d = docs[0];
    expect_saved_as_sent(f / "noisy.gpx", d.substr(0, kHeader + kPoint) + d.substr(kHeader + 2 * kPoint));
  }
}

INSTANTIATE_TEST_SUITE_P(Recorder, Noise, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Raw" : "Checked"); });

// The board reset mid-document and began another (here its header slipped in
// after the first trackpoint): the first document is closed by the recorder,
// the second goes to the next file, and the exit status says one was closed.
// With -o the second goes beside the named file.
class ResetMidDocument : public ::testing::TestWithParam<bool> {};

TEST_P(ResetMidDocument, GoesOnInTheNextFile) {
  const bool named = GetParam();
  ScratchFolder f;
  Simulator sim(f.path(), nmea_log(10));
  std::unique_ptr<Process> rec;
  Relay relay(sim.port(), sim.pid(),
              {{kHeader + kPoint, TREKBOX_GPX_HEADER, nullptr, 0ms, false},
               {kHeader + 3 * kPoint, "", [&] { rec->signal(SIGTERM); }, 0ms, false}});
  rec = recorder(f, relay.port(), named ? std::vector<std::string>{"-o", "ride.gpx"}
                                        : std::vector<std::string>{"-d", "."});
  EXPECT_EQ(rec->wait(), 3) << rec->err();
  relay.stop();
  sim.stop();
  const std::string err = rec->err();
  EXPECT_NE(err.find("a new document began at byte " + std::to_string(kHeader + kPoint) +
                     " of this one: the board was reset: closed the document after 1 trackpoint;"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("(1 trackpoint, closed by the recorder)"), std::string::npos) << err;
  const auto sent = documents_in(relay.forwarded);
  ASSERT_EQ(sent.size(), 2u);
  auto files = gpx_files(f.path());
  ASSERT_EQ(files.size(), 2u) << err;
  if (named) files = {f / "ride.gpx", f / "ride-2.gpx"};
  expect_saved_as_sent(files[0], sent[0] + footer());
  ASSERT_NE(sent[1].find(footer()), std::string::npos) << "the second document was ended by the device";
  expect_saved_as_sent(files[1], sent[1]);
}

INSTANTIATE_TEST_SUITE_P(Recorder, ResetMidDocument, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Named" : "InAFolder"); });

// A recording with no trackpoint (the board had no fix): reported and not
// saved, unless asked; then saved with the host's time in the header.
class EmptyRecording : public ::testing::TestWithParam<bool> {};

TEST_P(EmptyRecording, IsReportedAndSavedOnlyWhenAsked) {
  const bool keep = GetParam();
  ScratchFolder f;
  Simulator sim(f.path(), nmea_log(8, false, 0, 8));
  std::vector<std::string> args = {"-d", "."};
  if (keep) args.push_back("--keep-empty");
  auto rec = recorder(f, sim.port(), args);
  ASSERT_TRUE(wait_written(f.path(), kHeader)) << rec->err();
  rec->signal(SIGINT);
  EXPECT_EQ(rec->wait(), keep ? 0 : 1) << rec->err();
  const auto docs = documents_in(sim.stop());
  ASSERT_EQ(docs.size(), 1u);
  const auto files = gpx_files(f.path());
  if (!keep) {
    EXPECT_NE(rec->err().find("the document held no trackpoint (the device had no fix): nothing saved"),
              std::string::npos)
        << rec->err();
    EXPECT_TRUE(files.empty());
    for (const auto& name : f.names()) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    return;
  }
  ASSERT_EQ(files.size(), 1u);
  const std::string saved = slurp(files[0]);
  EXPECT_EQ(saved.find("0000-00-00T00:00:00Z"), std::string::npos) << saved;
  EXPECT_EQ(saved, kept_form(docs[0]));
  const GpxCheck c = check_gpx(files[0]);
  EXPECT_TRUE(c.well_formed) << c.xmllint_errors;
  EXPECT_TRUE(c.times.empty());
}

INSTANTIATE_TEST_SUITE_P(Recorder, EmptyRecording, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Kept" : "Dropped"); });

// Megabytes of line noise after the header: reported as it begins and when it
// ends, held only in bounded pieces, and the document around it kept whole.
TEST(Noise, AFloodIsReportedAndDroppedInPieces) {
  ScratchFolder f;
  Simulator sim(f.path(), nmea_log(8));
  const size_t flood = 3 * 1024 * 1024;
  std::unique_ptr<Process> rec;
  Relay relay(sim.port(), sim.pid(),
              {{kHeader, std::string(flood, 'x'), nullptr, 0ms, false},
               {kHeader + 2 * kPoint, "", [&] { rec->signal(SIGTERM); }, 0ms, false}});
  rec = recorder(f, relay.port(), {"-o", "noisy.gpx"});
  EXPECT_EQ(rec->wait(), 0) << rec->err();
  relay.stop();
  const auto docs = documents_in(sim.stop());
  ASSERT_EQ(docs.size(), 1u);
  const std::string err = rec->err();
  EXPECT_NE(err.find("line noise from byte 369 of the document on: more than 64 KiB so far"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("left out " + std::to_string(flood) + " bytes at byte 369 of the document"),
            std::string::npos)
      << err;
  expect_saved_as_sent(f / "noisy.gpx", docs[0]);
}

}  // namespace
}  // namespace trekbox::test
