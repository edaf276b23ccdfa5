// trekbox-sim as a user runs it: whole replays of real receiver captures read
// back by GPX consumers, the error paths, a halted core, and the live view
// driven through a terminal multiplexer.
#include <gtest/gtest.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nmea/nmea.h"
#include "nmea/replay.h"
#include "gpx_readers.h"
#include "scratch_folder.h"
#include "tmux.h"
#include "tool_paths.h"

namespace fs = std::filesystem;

namespace {

using trekbox::test::run_command;
using trekbox::test::ScratchFolder;
using trekbox::test::slurp;
using trekbox::test::Tmux;
using trekbox::test::wait_for;

using trekbox::test::kData;
using trekbox::test::kSim;
using trekbox::test::kSirf;
using trekbox::test::kSkytraq;

const std::string kHostile = TREKBOX_HOSTILE;

using Result = trekbox::test::CommandResult;

Result sim(const ScratchFolder& f, const std::string& args, const std::string& input = "/dev/null") {
  return run_command("'" + kSim + "' " + args + " <'" + input + "'", f.path());
}

// The valid fixes of a capture, in order, as its RMC lines give them.
std::vector<trekbox::sim::nmea::Fix> valid_fixes(const std::string& file) {
  std::vector<trekbox::sim::nmea::Fix> out;
  for (const auto& line : trekbox::sim::nmea::split_lines(slurp(file))) {
    const auto fix = trekbox::sim::nmea::parse_rmc(line);
    if (fix && fix->valid) out.push_back(*fix);
  }
  return out;
}

struct Point {
  double lat, lon;
  std::string time;  // as the reader prints it
};

// Trackpoints as gpsbabel reads them (unicsv: No,Latitude,Longitude,...).
std::vector<Point> gpsbabel_points(const ScratchFolder& f, const std::string& gpx) {
  const Result r = trekbox::test::gpsbabel_unicsv(f / gpx);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Point> out;
  std::istringstream in(r.out);
  std::string line;
  std::getline(in, line);  // header
  EXPECT_TRUE(line.starts_with("No,Latitude,Longitude")) << line;
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::stringstream ls(line);
    for (std::string c; std::getline(ls, c, ',');) cols.push_back(c);
    if (cols.size() < 5) continue;
    out.push_back({std::stod(cols[1]), std::stod(cols[2]), cols[3] + " " + cols[4]});
  }
  return out;
}

// Trackpoints as gpxpy reads them.
std::vector<Point> gpxpy_points(const ScratchFolder& f, const std::string& gpx) {
  const Result r = trekbox::test::gpxpy_listing(f / gpx);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Point> out;
  std::istringstream in(r.out);
  std::string document_time;
  std::getline(in, document_time);
  Point p;
  while (in >> p.lat >> p.lon >> p.time) {
    p.time.resize(19);  // to the second, as the firmware writes it
    out.push_back(p);
  }
  return out;
}

std::string iso_time(const trekbox::sim::nmea::Fix& fix) {
  const int t = static_cast<int>(*fix.time_of_day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "20%c%c-%c%c-%c%cT%02d:%02d:%02d", (*fix.date)[4], (*fix.date)[5],
                (*fix.date)[2], (*fix.date)[3], (*fix.date)[0], (*fix.date)[1], t / 3600, t / 60 % 60,
                t % 60);
  return buf;
}

// The firmware writes six decimals of a degree, truncated (five for south and
// west); the fixed-width minutes carry four decimals.
constexpr double kPrecisionDeg = 2e-5;

void expect_track_matches(const std::vector<Point>& got, const std::vector<trekbox::sim::nmea::Fix>& want,
                          const char* reader) {
  ASSERT_EQ(got.size(), want.size()) << reader << ": one trackpoint per valid fix";
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].lat, *want[i].lat_deg, kPrecisionDeg) << reader << " point " << i;
    EXPECT_NEAR(got[i].lon, *want[i].lon_deg, kPrecisionDeg) << reader << " point " << i;
  }
}

nlohmann::json summary(const fs::path& p) { return nlohmann::json::parse(slurp(p)); }

TEST(Command, ReplaysACaptureIntoTheDefaultOutputs) {
  ScratchFolder f;
  const Result r = sim(f, "--nmea '" + kSkytraq + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("6 trackpoints in 1 document, complete"), std::string::npos) << r.out;
  const fs::path out = f / "trekbox-out";
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(out)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"kept.gpx", "lamps.csv", "screen.png", "screens.gif", "summary.json",
                                             "track.gpx", "track.html"}));

  const auto s = summary(out / "summary.json");
  EXPECT_EQ(s["epochs_total"], 10);
  EXPECT_EQ(s["epochs_sent"], 10);
  EXPECT_EQ(s["lines_sent"], 70);
  EXPECT_EQ(s["sentences_stored"], 20);  // 10 RMC, 10 VTG
  EXPECT_EQ(s["sentences_ignored"], 50);  // GGA, GSA, GSV and the like
  EXPECT_EQ(s["sentences_dropped"], 0);
  EXPECT_EQ(s["conversions"], 6);
  EXPECT_EQ(s["trackpoints_sent"], 6);
  EXPECT_EQ(s["document_complete"], true);
  EXPECT_EQ(s["halted"], false);
  EXPECT_TRUE(s["chip_faults"].empty());
  // The default end: 0.2 s after the footer that followed "e" at end+1.
  EXPECT_GT(s["device_time_s"].get<double>(), 11.0);
  EXPECT_LT(s["device_time_s"].get<double>(), 11.5);

  const auto fixes = valid_fixes(kSkytraq);
  ASSERT_EQ(fixes.size(), 6u);
  const auto babel = gpsbabel_points(f, "trekbox-out/track.gpx");
  expect_track_matches(babel, fixes, "gpsbabel");
  const auto py = gpxpy_points(f, "trekbox-out/track.gpx");
  expect_track_matches(py, fixes, "gpxpy");
  for (size_t i = 0; i < py.size() && i < fixes.size(); ++i) EXPECT_EQ(py[i].time, iso_time(fixes[i]));

  // Lamps: recording from the "g", the fix lamp at the first valid fix, off after the footer.
  const std::string lamps = slurp(out / "lamps.csv");
  EXPECT_TRUE(lamps.starts_with("time,lamp,level\n"));
  EXPECT_NE(lamps.find(",fix,1\n"), std::string::npos);
  EXPECT_NE(lamps.find(",recording,0\n"), std::string::npos);
  EXPECT_TRUE(slurp(out / "screens.gif").starts_with("GIF89a"));
  EXPECT_TRUE(slurp(out / "screen.png").starts_with("\x89PNG"));
}

TEST(Command, ReformatMakesAnotherReceiversLogReplayable) {
  ScratchFolder f;
  // The SiRF log is not in the fixed-width layout: verbatim, the firmware
  // finds no fix in it; re-rendered, one trackpoint per valid fix. Eight of
  // its epochs (two void, then valid fixes in the southern hemisphere), read
  // from standard input.
  const auto epochs = trekbox::sim::replay::group_epochs(trekbox::sim::nmea::split_lines(slurp(kSirf)));
  ASSERT_GT(epochs.size(), 16u);
  std::string part;
  for (size_t e = 4; e < 12; ++e)
    for (const auto& l : epochs[e].lines) part += l;
  { std::ofstream(f / "part.nmea", std::ios::binary) << part; }
  const auto fixes = valid_fixes((f / "part.nmea").string());
  ASSERT_EQ(fixes.size(), 6u);
  ASSERT_LT(*fixes[0].lat_deg, 0);

  const Result r = sim(f, "--reformat --nmea - --gpx t.gpx --summary s.json -q", (f / "part.nmea").string());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "") << "quiet";
  const auto s = summary(f / "s.json");
  EXPECT_EQ(s["epochs_sent"], 8);
  EXPECT_EQ(s["sentences_stored"], 16) << "one $GPRMC and one $GPVTG per epoch";
  EXPECT_EQ(s["trackpoints_sent"], 6);
  EXPECT_EQ(s["document_complete"], true);
  expect_track_matches(gpsbabel_points(f, "t.gpx"), fixes, "gpsbabel");
  const auto py = gpxpy_points(f, "t.gpx");
  expect_track_matches(py, fixes, "gpxpy");
  for (size_t i = 0; i < py.size() && i < fixes.size(); ++i) EXPECT_EQ(py[i].time, iso_time(fixes[i]));

  // Verbatim, the same log gives the firmware nothing it can use (two valid
  // fixes are on the wire by 6 s).
  const Result v = sim(f, "--nmea part.nmea --until 6 --summary v.json -q");
  ASSERT_EQ(v.status, 0) << v.err;
  const auto vs = summary(f / "v.json");
  EXPECT_EQ(vs["epochs_sent"], 4);
  EXPECT_EQ(vs["conversions"], 0);
  EXPECT_EQ(vs["trackpoints_sent"], 0);
}

TEST(Command, WithoutTheCrystalTheDeviceStillRecords) {
  ScratchFolder f;
  const Result r = sim(f, "--no-crystal --nmea '" + kSkytraq + "' --gpx t.gpx --summary s.json -q");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto s = summary(f / "s.json");
  EXPECT_EQ(s["crystal"], false);
  EXPECT_EQ(s["trackpoints_sent"], 6);
  EXPECT_EQ(s["document_complete"], true);
  expect_track_matches(gpsbabel_points(f, "t.gpx"), valid_fixes(kSkytraq), "gpsbabel");
}

TEST(Command, DefaultEndFollowsTheLastCommandsEffect) {
  // The log's last line leaves the receiver at log_end.
  const auto lines = trekbox::sim::replay::schedule(
      trekbox::sim::replay::group_epochs(trekbox::sim::nmea::split_lines(slurp(kSkytraq))), {});
  const double log_end = static_cast<double>(lines.back().end) / 1e12;
  struct Case {
    const char* host;
    double after_log_min, after_log_max;  // where the run ends
    bool complete;
  };
  // Only "g": the link waits for the next fix once the last trackpoint is out,
  // so the run ends 0.2 s after the log. "e" at end+2: the footer follows at
  // once, and 0.2 s later the run ends.
  for (const Case c : {Case{"0.5:g", 0.2, 0.25, false}, Case{"0.5:g,end+2:e", 2.2, 2.25, true}}) {
    ScratchFolder f;
    const Result r = sim(f, std::string("--no-crystal --host ") + c.host + " --nmea '" + kSkytraq +
                                "' --summary s.json -q");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto s = summary(f / "s.json");
    const double end = s["device_time_s"].get<double>();
    EXPECT_GE(end, log_end + c.after_log_min) << c.host;
    EXPECT_LE(end, log_end + c.after_log_max) << c.host;
    EXPECT_EQ(s["document_complete"], c.complete) << c.host;
    EXPECT_EQ(s["trackpoints_sent"], 6) << c.host;
  }
}

TEST(Command, RealtimeFollowsTheWallClock) {
  ScratchFolder f;
  // Without the crystal the simulation runs well ahead of real time, so the
  // pacing shows.
  const auto t0 = std::chrono::steady_clock::now();
  const Result r = sim(f, "--realtime --no-crystal --nmea '" + kSkytraq + "' --until 2.5 --summary s.json -q");
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(r.status, 0) << r.err;
  const auto s = summary(f / "s.json");
  // The run pauses at the core's first access point at or after the limit: at
  // 8 MHz an exception entry and a register access together take 2.5 us.
  EXPECT_NEAR(s["device_time_s"].get<double>(), 2.5, 3e-6);
  EXPECT_GE(s["wall_time_s"].get<double>(), 2.45);
  EXPECT_GE(wall, 2.45);
}

// --pace: the wall clock still paces the run, FACTOR device seconds to each of
// its seconds; a pace no core can keep is run flat out and said.
TEST(Command, PaceSetsDeviceSecondsPerWallSecond) {
  ScratchFolder f;
  const auto t0 = std::chrono::steady_clock::now();
  const Result r = sim(f, "--realtime --pace 4 --no-crystal --nmea '" + kSkytraq + "' --until 4 --summary s.json -q");
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NEAR(summary(f / "s.json")["device_time_s"].get<double>(), 4, 3e-6);
  EXPECT_GE(wall, 0.98);
  const Result flat_out = sim(f, "--realtime --pace 1000 --nmea '" + kSkytraq + "' --until 1.5 -q");
  ASSERT_EQ(flat_out.status, 0) << flat_out.err;
  EXPECT_NE(flat_out.err.find("device time fell behind the wall clock"), std::string::npos) << flat_out.err;
}

struct ErrorCase {
  const char* name;
  std::string args;
  std::string message;  // part of the one line on standard error
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.args; }

class CommandError : public testing::TestWithParam<ErrorCase> {};

TEST_P(CommandError, OneLineExitTwoNothingWritten) {
  ScratchFolder f;
  fs::create_directory(f / "adir");
  const Result r = sim(f, GetParam().args + " --gpx t.gpx --screens s.gif --lamps l.csv");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  EXPECT_TRUE(r.err.starts_with("trekbox-sim: ")) << r.err;
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  EXPECT_EQ(f.names(), std::vector<std::string>{"adir"}) << "no output, no temporary file";
  EXPECT_TRUE(fs::is_empty(f / "adir"));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CommandError,
    testing::Values(
        ErrorCase{"missing_log", "--nmea missing.nmea", "cannot read missing.nmea"},
        ErrorCase{"log_is_a_folder", "--nmea adir", "cannot read adir: it is a directory"},
        ErrorCase{"bad_schedule", "--host 0.5:g,soon:e", "--host: host schedule item 2 'soon:e'"},
        ErrorCase{"bad_escape", "--host '1:\\q'", "unknown escape"},
        ErrorCase{"unwritable_output", "--screen adir/none/s.png", "cannot write adir/none/s.png"},
        ErrorCase{"output_is_a_folder", "--summary adir", "cannot write adir: it is a directory"},
        ErrorCase{"picture_type", "--screen s.jpg", "--screen s.jpg: the name must end in .png or .pbm"},
        ErrorCase{"unknown_option", "--speed 3", "unknown option --speed; see trekbox-sim --help"},
        ErrorCase{"stray_argument", "stray", "unexpected argument stray"},
        ErrorCase{"bad_number", "--until soon", "--until: soon is not a number; see trekbox-sim --help"},
        ErrorCase{"negative_until", "--until -1", "--until must be a positive number"},
        ErrorCase{"huge_until", "--until 1e300", "--until must be a positive number"},
        ErrorCase{"huge_start", "--start 1e12", "--start must be between 0 and 1000000"},
        ErrorCase{"fault_after_the_end", "--fault-at 1e5", "--fault-at 100000 is after the run's end"},
        ErrorCase{"fault_after_until", "--until 5 --fault-at 6", "--fault-at 6 is after the run's end"},
        ErrorCase{"same_file", "--summary t.gpx", "--gpx and --summary both name t.gpx"},
        ErrorCase{"same_file_other_spelling", "--summary ./adir/../l.csv", "--lamps and --summary both name"},
        ErrorCase{"standard_output_by_two_names", "--summary - --track /dev/stdout",
                  "--summary and --track both name standard output"},
        ErrorCase{"live_without_a_terminal", "--live", "--live needs a terminal"},
        ErrorCase{"until_before_start", "--until 0.5", "--until 0.5 is before --start 1"},
        ErrorCase{"pace_without_real_time", "--pace 4", "--pace sets the pace of real time: it needs --realtime"},
        ErrorCase{"pace_not_positive", "--realtime --pace 0", "--pace must be a positive factor"},
        ErrorCase{"given_twice", "--until 2 --until 3", "--until given twice"},
        ErrorCase{"host_past_the_longest_run", "--host 20000000:g", "past the 1000000 s"},
        ErrorCase{"host_after_the_end_past_it", "--host end+999999:g", "would be sent at"},
        ErrorCase{"log_times_leap_past_it", "--nmea '" + kHostile + "/leaping_times.nmea'", "its times leap ahead"},
        ErrorCase{"out_and_names", "--out o", "--out is the folder for the outputs when none is named"},
        ErrorCase{"gdb_without_an_image", "--gdb 3333", "--gdb requires --image; see trekbox-sim --help"},
        ErrorCase{"gdb_port_out_of_range", "--image '" + std::string(TREKBOX_IMAGE) + "' --gdb 70000",
                  "--gdb: Value 70000 not in range"}),
    [](const auto& info) { return info.param.name; });

// --out names a folder; a file or a device there is refused before the run,
// and left as it is.
TEST(Command, AnOutFolderThatIsAFileIsRefused) {
  ScratchFolder f;
  std::ofstream(f / "afile") << "kept";
  for (const std::string target : {"afile", "/dev/null"}) {
    const Result r = sim(f, "--until 2 --out " + target);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("--out " + target + " is not a folder"), std::string::npos) << r.err;
  }
  EXPECT_EQ(slurp(f / "afile"), "kept");
  EXPECT_EQ(f.names(), std::vector<std::string>{"afile"});
}

TEST(Command, VersionAndTheDemoRouteAsALog) {
  ScratchFolder f;
  const Result v = sim(f, "--version");
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(v.out.starts_with("trekbox-sim ")) << v.out;
  EXPECT_EQ(v.out.find('\n'), v.out.size() - 1);

  ASSERT_EQ(sim(f, "--write-demo demo.nmea").status, 0);
  const Result piped = sim(f, "--write-demo -");
  EXPECT_EQ(piped.status, 0);
  const std::string log = slurp(f / "demo.nmea");
  EXPECT_EQ(piped.out, log);
  const auto lines = trekbox::sim::nmea::split_lines(log);
  ASSERT_EQ(lines.size(), 720u);  // RMC, VTG, GGA, GSA a second for three minutes
  for (const auto& l : lines) EXPECT_TRUE(trekbox::sim::nmea::checksum_ok(l)) << l;
  // The file replays as the built-in route does.
  ASSERT_EQ(sim(f, "--nmea demo.nmea --until 10 --gpx a.gpx -q").status, 0);
  ASSERT_EQ(sim(f, "--until 10 --gpx b.gpx -q").status, 0);
  EXPECT_EQ(slurp(f / "a.gpx"), slurp(f / "b.gpx"));
}

// "-" is standard output; a FIFO is written into, not replaced by a file.
TEST(Command, OutputsToStandardOutputAndIntoAFifo) {
  ScratchFolder f;
  const Result r = sim(f, "--until 8 --gpx - --summary s.json");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("<?xml")) << r.out.substr(0, 80);
  EXPECT_NE(r.out.find("</trkpt>"), std::string::npos);
  EXPECT_NE(r.err.find("trekbox-sim: demo route"), std::string::npos) << "the report on stderr";
  EXPECT_EQ(f.names(), std::vector<std::string>{"s.json"});

  ASSERT_EQ(::mkfifo((f / "track.fifo").c_str(), 0600), 0);
  const Result fifo = run_command("cat track.fifo > copy.gpx & '" + kSim +
                                      "' --until 8 --gpx track.fifo -q; wait",
                                  f.path());
  EXPECT_EQ(fifo.status, 0) << fifo.err;
  EXPECT_TRUE(fs::is_fifo(f / "track.fifo"));
  EXPECT_EQ(slurp(f / "copy.gpx"), r.out);
  EXPECT_EQ(f.names(), (std::vector<std::string>{"copy.gpx", "s.json", "track.fifo"}));
}

// Reads from `fd` into `text` until it holds `wanted`; false after `seconds`
// or at the end of the stream.
bool read_until(int fd, std::string& text, const std::string& wanted, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (text.find(wanted) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    text.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// SIGHUP, SIGINT and SIGTERM end a run there: outputs written as far as it
// got, nothing left over, the device time said, and 128 + the signal's number.
TEST(Command, HangUpEndsTheRunWithItsOutputs) {
  for (const auto& [signal, name] : {std::pair{SIGHUP, "HUP"}, {SIGINT, "INT"}, {SIGTERM, "TERM"}}) {
    ScratchFolder f, errors;
    // The shell says its process id and becomes the tool, which names its
    // host port; the host asks there, and the signal comes once the header
    // is out.
    const std::string cmd = "cd '" + f.path().string() + "' && echo $$ && exec '" + kSim +
                            "' --realtime --host-pty --gpx t.gpx --lamps l.csv -q </dev/null 2>'" +
                            (errors / "err").string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256];
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
    const pid_t pid = static_cast<pid_t>(std::stol(line));
    std::string host;
    if (std::fgets(line, sizeof line, p)) {
      std::istringstream in(line);
      std::string word, port;
      in >> word >> port >> host;
    }
    ASSERT_TRUE(host.starts_with("/dev/")) << name << ": " << host;
    const int h = ::open(host.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(h, 0);
    ASSERT_EQ(::write(h, "g", 1), 1);
    std::string received;
    EXPECT_TRUE(read_until(h, received, "<trkseg>", 60)) << name << ": " << received;
    ASSERT_EQ(::kill(pid, signal), 0);
    std::string rest;
    while (std::fgets(line, sizeof line, p)) rest += line;
    const int status = ::pclose(p);
    ::close(h);
    const std::string err = slurp(errors / "err");
    ASSERT_TRUE(WIFEXITED(status)) << name;
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal) << name << ": " << err << rest;
    EXPECT_NE(err.find("trekbox-sim: interrupted at "), std::string::npos) << err;
    EXPECT_NE(err.find(" s of device time"), std::string::npos) << err;
    EXPECT_EQ(f.names(), (std::vector<std::string>{"l.csv", "t.gpx"})) << name;
    EXPECT_TRUE(slurp(f / "t.gpx").starts_with("<?xml")) << name;
  }
}

// An output path is written through unless it is a regular file (or none):
// /dev/stdout redirected to a file stays the link it is (also for root, as CI
// runs), a link to a file leads to that file, and two names of one file are
// refused, also before the file exists.
TEST(Command, OutputsGoThroughLinksAndDescriptors) {
  ScratchFolder f;
  const Result direct = sim(f, "--until 8 --gpx - -q");
  ASSERT_EQ(direct.status, 0) << direct.err;
  ASSERT_TRUE(direct.out.starts_with("<?xml"));

  const Result redirected = run_command("'" + kSim + "' --until 8 --gpx /dev/stdout -q >run.gpx </dev/null", f.path());
  EXPECT_EQ(redirected.status, 0) << redirected.err;
  EXPECT_EQ(slurp(f / "run.gpx"), direct.out);
  EXPECT_TRUE(fs::is_symlink("/dev/stdout")) << "/dev/stdout replaced";
  // ">>" keeps what the file had.
  std::ofstream(f / "log.txt") << "before\n";
  ASSERT_EQ(run_command("'" + kSim + "' --until 8 --gpx /dev/fd/1 -q >>log.txt </dev/null", f.path()).status, 0);
  EXPECT_EQ(slurp(f / "log.txt"), "before\n" + direct.out);

  fs::create_directory(f / "real");
  std::ofstream(f / "real" / "old.gpx") << "old";
  fs::create_symlink("real/old.gpx", f / "link.gpx");
  fs::create_symlink("real/new.gpx", f / "dangling.gpx");
  ASSERT_EQ(sim(f, "--until 8 --gpx link.gpx --summary dangling.gpx -q").status, 0);
  EXPECT_TRUE(fs::is_symlink(f / "link.gpx"));
  EXPECT_TRUE(fs::is_symlink(f / "dangling.gpx"));
  EXPECT_EQ(slurp(f / "real" / "old.gpx"), direct.out) << "the link's target gets the document";
  EXPECT_TRUE(slurp(f / "real" / "new.gpx").starts_with("{")) << "a dangling link's target is made";
  EXPECT_EQ(f.names(), (std::vector<std::string>{"dangling.gpx", "link.gpx", "log.txt", "real", "run.gpx"}));

  fs::create_symlink("out.gpx", f / "to-out.gpx");
  const Result same = sim(f, "--gpx out.gpx --summary to-out.gpx -q");
  EXPECT_EQ(same.status, 2);
  EXPECT_NE(same.err.find("--gpx and --summary both name out.gpx"), std::string::npos) << same.err;
  EXPECT_FALSE(fs::exists(f / "out.gpx"));
}

// Inputs that once made the tool misbehave: each gets a clear word and a
// bounded run.
TEST(Command, HostileLogsGetClearWords) {
  ScratchFolder f;
  // The words come from the lines sent: a few seconds of them say it.
  const Result noise = sim(f, "--nmea '" + kHostile + "/random_bytes.bin' --until 3 --summary s.json -q");
  EXPECT_EQ(noise.status, 0) << noise.err;
  EXPECT_NE(summary(f / "s.json")["why_no_trackpoint"].get<std::string>().find("no NMEA sentence was found"),
            std::string::npos);

  // A line of 20 MB (a file of zeros) before a capture: cut, said, and the
  // capture behind it replays.
  {
    std::ofstream log(f / "zeros.nmea", std::ios::binary);
    log << std::string(20 << 20, '\0') << "\n" << slurp(kSkytraq);
  }
  const Result zeros = sim(f, "--nmea zeros.nmea --no-crystal --summary z.json -q");
  EXPECT_EQ(zeros.status, 0) << zeros.err;
  EXPECT_NE(zeros.err.find("zeros.nmea: 1 line longer than any receiver sends (from line 1): each sent as its "
                           "first 4096 bytes, 20967424 bytes left out"),
            std::string::npos)
      << zeros.err;
  EXPECT_EQ(summary(f / "z.json")["trackpoints_sent"], 6);
}

// The report says what the firmware converted and what it sent again.
TEST(Command, TheReportTellsConversionsFromResends) {
  ScratchFolder f;
  const Result r = sim(f, "--nmea '" + kSkytraq + "' --no-crystal --host 0.5:g,5.4:p,5.7:g,end+1:e --summary s.json");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("firmware: 6 fixes converted, 1 resent (\"g\" after a pause); host received 7 trackpoints "
                       "in 1 document, complete"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(summary(f / "s.json")["trackpoints_resent"], 1);
}

// Logs that give the firmware nothing to send: sentences whose lines end in LF
// only, fixes in the NMEA standard's free layout rather than the firmware's,
// and void fixes alone.
void write_unusable_logs(const ScratchFolder& f) {
  std::ofstream(f / "void.nmea", std::ios::binary)
      << trekbox::sim::nmea::sentence("GPRMC,120000.000,V,4807.0380,N,01131.0000,E,000.0,000.0,230311,,,N")
      << trekbox::sim::nmea::sentence("GPVTG,000.0,T,,M,000.0,N,000.0,K,N")
      << trekbox::sim::nmea::sentence("GPRMC,120001.000,V,4807.0380,N,01131.0000,E,000.0,000.0,230311,,,N")
      << trekbox::sim::nmea::sentence("GPVTG,000.0,T,,M,000.0,N,000.0,K,N");
  // Valid fixes in the layout of the NMEA standard's example, not the firmware's.
  std::ofstream free(f / "free.nmea", std::ios::binary);
  for (const char* t : {"123519", "123520", "123521"}) {
    free << trekbox::sim::nmea::sentence(std::string("GPRMC,") + t + ",A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W")
         << trekbox::sim::nmea::sentence("GPVTG,084.4,T,,M,022.4,N,041.5,K,A");
  }
}

struct NoTrackpointCase {
  const char* name;
  std::string log;  // in the scratch folder unless absolute
  const char* why;
  double until;     // past the log's last epoch (it starts at 1 s)
  const char* not_said = "";  // words that would be wrong here
};

void PrintTo(const NoTrackpointCase& c, std::ostream* os) { *os << c.name; }

class NoTrackpoint : public ::testing::TestWithParam<NoTrackpointCase> {};

// A run whose host asked for trackpoints and got none says why, in the report
// and the summary.
TEST_P(NoTrackpoint, TheRunSaysWhy) {
  const NoTrackpointCase& c = GetParam();
  ScratchFolder f;
  write_unusable_logs(f);
  const Result r = sim(f, "--nmea '" + c.log + "' --until " + std::to_string(c.until) +
                              " --gpx t.gpx --summary s.json");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(c.why), std::string::npos) << r.out;
  if (*c.not_said != '\0') {
    EXPECT_EQ(r.out.find(c.not_said), std::string::npos) << r.out;
  }
  const auto s = summary(f / "s.json");
  ASSERT_TRUE(s["why_no_trackpoint"].is_string()) << c.log;
  EXPECT_NE(s["why_no_trackpoint"].get<std::string>().find(c.why), std::string::npos);
  EXPECT_EQ(s["trackpoints_sent"], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Logs, NoTrackpoint,
    ::testing::Values(
        NoTrackpointCase{"lf_only", std::string(TREKBOX_SCENARIOS) + "/skytraq_lf_only.nmea", "lines end in LF only", 2},
        NoTrackpointCase{"free_layout", "free.nmea",
                         "no $GPRMC fits the fixed-width layout the firmware reads; in the first, its time "
                         "field \"123519\" is 6 characters",
                         4},
        NoTrackpointCase{"void_fixes", "void.nmea", "the log has no valid fix", 3},
        // Stopped before the capture's first fix: the words are about the part replayed.
        NoTrackpointCase{"stopped_before_the_first_fix", kSkytraq, "the part of the log replayed (", 2,
                         "the log has no valid fix"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Command, TrackpointsSentNeedNoWords) {
  ScratchFolder f;
  ASSERT_EQ(sim(f, "--nmea '" + kSkytraq + "' --until 10 --gpx t.gpx --summary s.json -q").status, 0);
  EXPECT_TRUE(summary(f / "s.json")["why_no_trackpoint"].is_null());
}

TEST(Command, FreeLayoutFixesAreSentWithReformat) {
  ScratchFolder f;
  write_unusable_logs(f);
  EXPECT_NE(sim(f, "--nmea free.nmea --until 4 --gpx t.gpx").out.find("--reformat re-renders"), std::string::npos);
  EXPECT_NE(sim(f, "--nmea free.nmea --reformat --until 4 --gpx t.gpx").out.find("3 trackpoints"),
            std::string::npos);
}

TEST(Command, HaltedCoreExitsThreeAndSaysWhere) {
  ScratchFolder f;
  const Result r = sim(f, "--nmea '" + kSkytraq + "' --fault-at 2.5 --gpx t.gpx --summary s.json -q");
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("the core halted in HardFault_Handler"), std::string::npos) << r.err;
  const auto s = summary(f / "s.json");
  EXPECT_EQ(s["halted"], true);
  EXPECT_EQ(s["halt_site"], "HardFault_Handler");
  EXPECT_LT(s["device_time_s"].get<double>(), 3.0) << "the run ends at the halt";
  // What the host had received by then is still written whole.
  EXPECT_TRUE(slurp(f / "t.gpx").starts_with("<?xml"));
}

TEST(Command, PseudoTerminalsCarryTheReceiverAndTheHost) {
  ScratchFolder f;
  // Started in the background; its first two lines name the ports.
  const std::string cmd = "cd '" + f.path().string() + "' && '" + kSim +
                          "' --gps-pty --host-pty --until 6 --summary s.json -q </dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256];
  std::string gps, host;
  for (int i = 0; i < 2 && std::fgets(line, sizeof line, p); ++i) {
    std::istringstream in(line);
    std::string word, port, path;
    in >> word >> port >> path;
    if (word == "GPS") gps = path;
    if (word == "host") host = path;
  }
  ASSERT_TRUE(gps.starts_with("/dev/")) << gps;
  ASSERT_TRUE(host.starts_with("/dev/")) << host;
  // The host end: commands out, the document in, read while the run goes on.
  const int h = ::open(host.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(h, 0);
  std::string document;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done && document.find("</gpx>") == std::string::npos) {
      pollfd pfd{h, POLLIN, 0};
      if (::poll(&pfd, 1, 100) > 0 && (pfd.revents & POLLIN)) {
        char buf[512];
        const ssize_t n = ::read(h, buf, sizeof buf);
        if (n <= 0) break;
        document.append(buf, static_cast<size_t>(n));
      }
    }
  });
  ASSERT_EQ(::write(h, "g", 1), 1);
  {
    std::ofstream g(gps, std::ios::binary);
    // The valid epochs of the SkyTraq capture, one a second.
    const auto epochs = trekbox::sim::replay::group_epochs(trekbox::sim::nmea::split_lines(slurp(kSkytraq)));
    for (size_t e = 4; e < 7; ++e) {
      for (const auto& l : epochs[e].lines) g << l;
      g << std::flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    EXPECT_EQ(::write(h, "e", 1), 1);
  }
  std::string rest;
  while (std::fgets(line, sizeof line, p)) rest += line;
  EXPECT_EQ(::pclose(p), 0) << rest;
  done = true;
  reader.join();
  ::close(h);
  EXPECT_TRUE(document.starts_with("<?xml")) << document;
  EXPECT_NE(document.find("</trkpt>"), std::string::npos);
  EXPECT_TRUE(document.ends_with("</gpx>")) << "the footer after the e";
  const auto s = summary(f / "s.json");
  EXPECT_GE(s["trackpoints_sent"].get<int>(), 1);
  EXPECT_EQ(s["documents"], 1);
  EXPECT_GE(s["sentences_stored"].get<int>(), 2);
}

// The options as a table's first column or help's option lines name them:
// "--nmea FILE", "-q,--quiet".
std::vector<std::string> readme_options(const std::string& readme) {
  std::vector<std::string> out;
  std::istringstream in(readme.substr(readme.find("## trekbox-sim")));
  for (std::string line; std::getline(in, line) && !line.starts_with("## Test");) {
    if (!line.starts_with("| `-")) continue;
    std::string cell = line.substr(2, line.find(" |", 2) - 2);
    std::erase(cell, '`');
    for (size_t at; (at = cell.find(", ")) != std::string::npos;) cell.erase(at + 1, 1);
    out.push_back(cell);
  }
  return out;
}

std::vector<std::string> help_options(const std::string& help) {
  std::vector<std::string> out;
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("  -")) continue;
    out.push_back(line.substr(2, line.find("  ", 2) - 2));
  }
  return out;
}

TEST(Command, HelpAndTheReadmeListTheSameOptions) {
  const Result r = run_command("'" + kSim + "' --help");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto help = help_options(r.out);
  ASSERT_GT(help.size(), 10u) << r.out;
  EXPECT_EQ(readme_options(slurp(TREKBOX_README)), help);
}

// ---- The live view through tmux ----

using Dots = std::vector<std::vector<bool>>;  // [row][column], 48 x 84

Dots read_pbm(const std::string& pbm) {
  std::istringstream in(pbm);
  std::string magic;
  int w = 0, h = 0;
  in >> magic >> w >> h;
  in.get();
  EXPECT_EQ(magic, "P4");
  Dots d(static_cast<size_t>(h), std::vector<bool>(static_cast<size_t>(w)));
  const int stride = (w + 7) / 8;
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      d[y][x] = (static_cast<unsigned char>(raw[static_cast<size_t>(y * stride + x / 8)]) >> (7 - x % 8)) & 1;
  return d;
}

// The glass from the live view's half blocks, if the pane shows it whole.
std::optional<Dots> glass_in_pane(const std::string& pane) {
  std::istringstream in(pane);
  std::string line;
  while (std::getline(in, line) && !line.starts_with("\xE2\x94\x8C")) {
  }
  if (!in) return std::nullopt;
  Dots d(48, std::vector<bool>(84));
  for (int row = 0; row < 24; ++row) {
    if (!std::getline(in, line) || !line.starts_with("\xE2\x94\x82")) return std::nullopt;
    size_t at = 3;
    for (int x = 0; x < 84; ++x) {
      if (at >= line.size()) return std::nullopt;
      bool top = false, bottom = false;
      if (line[at] == ' ') {
        at += 1;
      } else if (line.compare(at, 3, "\xE2\x96\x80") == 0) {
        top = true, at += 3;
      } else if (line.compare(at, 3, "\xE2\x96\x84") == 0) {
        bottom = true, at += 3;
      } else if (line.compare(at, 3, "\xE2\x96\x88") == 0) {
        top = bottom = true, at += 3;
      } else {
        return std::nullopt;
      }
      d[row * 2][x] = top;
      d[row * 2 + 1][x] = bottom;
    }
  }
  return d;
}

// The dots of bank `bank`, columns x0..x1, equal in both.
bool same_region(const Dots& a, const Dots& b, int bank, int x0, int x1) {
  for (int y = bank * 8; y < bank * 8 + 8; ++y)
    for (int x = x0; x <= x1; ++x)
      if (a[y][x] != b[y][x]) return false;
  return true;
}

TEST(LiveView, ShowsSearchingThenAFixAndTakesKeys) {
  if (run_command("command -v tmux").status != 0) GTEST_SKIP() << "no tmux";
  ScratchFolder f;
  // The pages to expect, from batch runs of the same log: before the first
  // valid fix, and after it.
  ASSERT_EQ(sim(f, "--nmea '" + kSkytraq + "' --until 2 --screen searching.pbm -q").status, 0);
  ASSERT_EQ(sim(f, "--nmea '" + kSkytraq + "' --until 7 --screen fix.pbm -q").status, 0);
  const Dots searching = read_pbm(slurp(f / "searching.pbm"));
  const Dots fix = read_pbm(slurp(f / "fix.pbm"));
  ASSERT_FALSE(same_region(searching, fix, 1, 6, 23)) << "the pages differ in the UTC label";

  // At three times real time the capture's first fix, six seconds in, is on
  // the glass in two.
  Tmux t(f.path(), "'" + kSim + "' --live --pace 3 --nmea '" + kSkytraq + "' --gpx live.gpx");
  std::string last;
  EXPECT_TRUE(wait_for(t, 30, [&](const std::string& pane) {
    const auto g = glass_in_pane(pane);
    return g && *g == searching && pane.find("fix off") != std::string::npos;
  }, &last)) << last;
  t.keys("g");
  EXPECT_TRUE(wait_for(t, 60, [&](const std::string& pane) {
    const auto g = glass_in_pane(pane);
    // Between two points the firmware waits for the next fix: "recording".
    return g && same_region(*g, fix, 0, 0, 83) && same_region(*g, fix, 1, 0, 29) && !(*g == searching) &&
           pane.find("fix on") != std::string::npos && pane.find("recording on") != std::string::npos &&
           pane.find("\nrecording  device") != std::string::npos;
  }, &last)) << last;
  EXPECT_NE(t.pane_with_colours().find("\x1b[3"), std::string::npos) << "the lit lamps in colour";
  t.keys("e");
  t.keys("q");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (t.alive() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(t.alive()) << "q quits";
  // The keys reached the host port: a document with at least one trackpoint.
  const std::string gpx = slurp(f / "live.gpx");
  EXPECT_TRUE(gpx.starts_with("<?xml")) << gpx;
  EXPECT_NE(gpx.find("</trkpt>"), std::string::npos);
}

}  // namespace

namespace {

// The glass from a small terminal's live view: braille cells of 2 x 4 dots
// between the frame's vertical bars.
std::optional<Dots> braille_glass_in_pane(const std::string& pane) {
  static constexpr int kBit[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};
  Dots d(48, std::vector<bool>(84, false));
  std::istringstream in(pane);
  int row = 0;
  for (std::string line; std::getline(in, line) && row < 12;) {
    const size_t bar = line.find("\xE2\x94\x82");
    if (bar == std::string::npos) continue;
    size_t at = bar + 3;
    for (int cell = 0; cell < 42; ++cell, at += 3) {
      if (at + 3 > line.size() || static_cast<unsigned char>(line[at]) != 0xE2) return std::nullopt;
      const int cp = ((line[at] & 0x0F) << 12) | ((line[at + 1] & 0x3F) << 6) | (line[at + 2] & 0x3F);
      if (cp < 0x2800 || cp > 0x28FF) return std::nullopt;
      for (int dy = 0; dy < 4; ++dy)
        for (int dx = 0; dx < 2; ++dx) d[row * 4 + dy][cell * 2 + dx] = (cp - 0x2800) & kBit[dy][dx];
    }
    ++row;
  }
  if (row < 12) return std::nullopt;
  return d;
}

// In an 80 x 24 terminal the whole view fits, and the status line says when
// the recording is paused. The demo route lasts minutes, so the keys reach a
// running session however slowly the machine draws.
// The progress bar on a terminal: an estimate of the time left, and a line
// that shrinks ("59.9 s" to "1m00s") leaves nothing of the longer one.
TEST(Progress, ShowsTheTimeLeftAndClearsToTheEndOfTheLine) {
  if (run_command("command -v tmux").status != 0) GTEST_SKIP() << "no tmux";
  ScratchFolder f;
  // Past a minute of device time, the line shows minutes: the capture begins
  // at 62 s, after a silence the simulator runs through at once.
  Tmux t(f.path(), "'" + kSim + "' --nmea '" + kSkytraq + "' --start 62 --until 70 --gpx t.gpx; sleep 60", 120, 10);
  std::string last;
  EXPECT_TRUE(wait_for(t, 240, [&](const std::string& pane) {
    // The time left once a second of wall time has gone by.
    return pane.find("] ") != std::string::npos && pane.find("1m0") != std::string::npos &&
           pane.find(" of 1m10s device time") != std::string::npos && pane.find(" left") != std::string::npos;
  }, &last)) << last;
  EXPECT_EQ(last.find("timee"), std::string::npos) << last;
}

TEST(LiveView, FitsEightyByTwentyFourAndShowsThePause) {
  if (run_command("command -v tmux").status != 0) GTEST_SKIP() << "no tmux";
  ScratchFolder f;
  ASSERT_EQ(sim(f, "--until 2 --screen searching.pbm -q").status, 0);
  const Dots searching = read_pbm(slurp(f / "searching.pbm"));
  // NO_COLOR asks for no colours: the lamps are drawn all the same.
  Tmux t(f.path(), "NO_COLOR=1 '" + kSim + "' --live", 80, 24);
  std::string last;
  EXPECT_TRUE(wait_for(t, 30, [&](const std::string& pane) {
    const auto g = braille_glass_in_pane(pane);
    return g && *g == searching && pane.find("fix off") != std::string::npos &&
           pane.find("link idle") != std::string::npos;
  }, &last)) << last;
  t.keys("g");
  // Past the header, where the firmware ignores a pause.
  EXPECT_TRUE(wait_for(t, 60, [&](const std::string& pane) {
    return pane.find("recording on") != std::string::npos && pane.find("(header)") == std::string::npos &&
           pane.find("PAUSED") == std::string::npos;
  }, &last)) << last;
  EXPECT_EQ(t.pane_with_colours().find("\x1b[3"), std::string::npos) << "a colour despite NO_COLOR";
  t.keys("p");
  EXPECT_TRUE(wait_for(t, 30, [&](const std::string& pane) {
    return pane.find("PAUSED") != std::string::npos;
  }, &last)) << last;
  t.keys("q");
}

// The same command on the firmware built into the tool and, with --image, on
// the ARM image on the emulated core: the same exit status, the same bytes in
// the document, the same last screen, the same counts in the summary, which
// names each its core.
struct ImageCase {
  const char* name;
  std::string args;
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class OnTheImage : public ::testing::TestWithParam<ImageCase> {};

TEST_P(OnTheImage, SameOutputsAsTheBuiltInFirmware) {
  const std::string image = TREKBOX_IMAGE;
  ASSERT_TRUE(fs::exists(image)) << image;
  const std::string outputs = " --gpx t.gpx --screen s.png --lamps l.csv --summary s.json -q";
  ScratchFolder native, emulated;
  const Result a = sim(native, GetParam().args + outputs);
  const Result b = sim(emulated, GetParam().args + outputs + " --image '" + image + "'");
  EXPECT_EQ(a.status, b.status) << a.err << b.err;
  // The same message; a halt's device time differs by the cores' timing.
  const auto site = [](const std::string& err) { return err.substr(0, err.find(" at ")); };
  EXPECT_EQ(site(a.err), site(b.err));
  EXPECT_EQ(slurp(native / "t.gpx"), slurp(emulated / "t.gpx"));
  EXPECT_EQ(slurp(native / "s.png"), slurp(emulated / "s.png"));
  const auto sa = summary(native / "s.json"), sb = summary(emulated / "s.json");
  EXPECT_EQ(sa["core"], "native");
  EXPECT_EQ(sb["core"], "emulated");
  for (const char* key : {"epochs_sent", "lines_sent", "sentences_stored", "conversions",
                          "trackpoints_sent", "documents", "document_complete", "halted",
                          "halt_site", "chip_faults", "gps_overruns"}) {
    EXPECT_EQ(sa[key], sb[key]) << key;
  }
  // The lamps change as often on both cores.
  const auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  EXPECT_EQ(lines(slurp(native / "l.csv")), lines(slurp(emulated / "l.csv")));
}

INSTANTIATE_TEST_SUITE_P(
    Options, OnTheImage,
    ::testing::Values(ImageCase{"CaptureWithPauseAndResume",
                                "--nmea '" + kSkytraq + "' --until 3.6 --start 0.3 --host 0.2:g,1.4:p,2.5:g"},
                      ImageCase{"ReformattedWithoutTheCrystal",
                                "--nmea '" + kSirf + "' --reformat --no-crystal --until 3.5 --start 0.3"},
                      ImageCase{"FaultAt", "--until 3 --start 0.3 --fault-at 1.6 --host 0.2:g"},
                      ImageCase{"ExactWithTheFooter", "--nmea '" + kSkytraq +
                                                          "' --exact --no-crystal --until 3.5 --start 0.3 "
                                                          "--host 0.2:g,2.6:e"}),
    [](const auto& info) { return std::string(info.param.name); });

// Files that are not an image for this chip: refused before the run, one
// line naming the file and why, exit status 2.
TEST(Command, ABadImageIsAUsageError) {
  ScratchFolder f;
  const std::string image = slurp(TREKBOX_IMAGE);
  ASSERT_GT(image.size(), sizeof(Elf32_Ehdr));
  Elf32_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  // The image with one field of its ELF header or of its first loaded segment changed.
  const auto changed = [&](size_t offset, const void* value, size_t size) {
    std::string copy = image;
    copy.replace(offset, size, static_cast<const char*>(value), size);
    return copy;
  };
  const uint16_t x86 = EM_386, relocatable = ET_REL, no_size = 0;
  const uint32_t outside = 0x08100000;
  struct Case {
    const char* file;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"text.elf", "not an ELF file but a much longer line of text than its header would be\n", "ELF"},
      {"x86.elf", changed(offsetof(Elf32_Ehdr, e_machine), &x86, 2), "is not a 32-bit little-endian ARM ELF file"},
      {"main.o", changed(offsetof(Elf32_Ehdr, e_type), &relocatable, 2), "not a linked image"},
      {"far.elf", changed(header.e_phoff + offsetof(Elf32_Phdr, p_paddr), &outside, 4),
       "a segment at 0x08100000 lies outside the flash"},
      {"zero.elf", changed(offsetof(Elf32_Ehdr, e_phentsize), &no_size, 2),
       "the program header table's entries are 0 bytes, not 32"},
  };
  for (const Case& c : cases) {
    std::ofstream(f / c.file, std::ios::binary) << c.bytes;
    const Result r = sim(f, std::string("--until 1 --image ") + c.file + " --gpx t.gpx");
    EXPECT_EQ(r.status, 2) << c.file;
    EXPECT_TRUE(r.err.starts_with(std::string("trekbox-sim: cannot run ") + c.file)) << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_FALSE(fs::exists(f / "t.gpx")) << c.file;
  }
}

}  // namespace
