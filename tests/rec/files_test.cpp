// What trekbox-rec leaves on the disk, checked on the real command: a
// recorder killed outright leaves a temporary file that the next one recovers;
// every trackpoint is synced as it is written and the file before it is
// named (the system calls, as strace sees them); an output that is a device
// is written through, never replaced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "link_fixture.h"
#include "scratch_folder.h"

namespace trekbox::test {
namespace {

constexpr size_t kHeader = 369, kPoint = 124;

std::vector<fs::path> temporary_files(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".part") out.push_back(e.path());
  return out;
}

// Waits until a temporary file in `folder` holds `bytes`; its path.
std::optional<fs::path> wait_temporary(const fs::path& folder, uintmax_t bytes) {
  const auto until = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& p : temporary_files(folder)) {
      std::error_code ec;
      if (fs::file_size(p, ec) >= bytes) return p;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// The next recorder in the folder (against a port where nothing answers)
// finds what a killed one left, says so and saves the whole trackpoints as a
// well-formed file; with --no-recover it leaves it. A running recorder's
// temporary file is not touched.
class KilledRecorder : public ::testing::TestWithParam<bool> {};

TEST_P(KilledRecorder, LeavesWhatTheNextOneRecovers) {
  const bool recover = GetParam();
  ScratchFolder f;
  Simulator sim(f.path(), nmea_log(12));
  Process first({recorder_path(), sim.port(), "-d", "."}, f.path());
  const auto part = wait_temporary(f.path(), kHeader + 4 * kPoint);
  ASSERT_TRUE(part) << first.err();
  {
    PtyPair silent;
    Process meanwhile({recorder_path(), silent.path, "-d", ".", "--timeout", "0.3"}, f.path());
    EXPECT_EQ(meanwhile.wait(), 1);
    EXPECT_EQ(meanwhile.err().find("found"), std::string::npos) << "a running recorder's file: " << meanwhile.err();
  }
  first.signal(SIGKILL);
  first.wait();
  const std::string left = slurp(*part);
  const size_t points = (left.size() - kHeader) / kPoint;
  ASSERT_GE(points, 4u);

  PtyPair silent;
  std::vector<std::string> args = {recorder_path(), silent.path, "-d", ".", "--timeout", "0.3"};
  if (!recover) args.push_back("--no-recover");
  Process next(args, f.path());
  EXPECT_EQ(next.wait(), 1) << next.err();
  const std::string err = next.err();
  EXPECT_NE(err.find("found ./" + part->filename().string() + ", left by a recorder that was stopped"),
            std::string::npos)
      << err;
  const auto files = gpx_files(f.path());
  if (!recover) {
    EXPECT_NE(err.find("left as it is (--no-recover)"), std::string::npos) << err;
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(slurp(*part), left);
    return;
  }
  EXPECT_NE(err.find("recovering " + std::to_string(points) + " trackpoints"), std::string::npos) << err;
  ASSERT_EQ(files.size(), 1u) << err;
  EXPECT_NE(err.find("saved " + files[0].filename().string() + " (" + std::to_string(points) +
                     " trackpoints, recovered)"),
            std::string::npos)
      << err;
  const std::string sent = documents_in(sim.stop()).at(0);
  const std::string expected = kept_form(sent.substr(0, kHeader + points * kPoint) + footer());
  EXPECT_EQ(slurp(files[0]), expected);
  const GpxCheck c = check_gpx(files[0]);
  EXPECT_TRUE(c.well_formed) << c.xmllint_errors;
  EXPECT_EQ(c.times.size(), points);
  EXPECT_TRUE(temporary_files(f.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Recorder, KilledRecorder, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Recovered" : "NoRecover"); });

// The file's promise, seen in the system calls: the header and each
// trackpoint are synced (fdatasync) before anything more is written, the
// file is synced (fsync) before it is renamed into place, and its folder after.
TEST(Synced, EveryTrackpointAndTheFileBeforeItsName) {
  ScratchFolder f;
  // The device ends its own document: the recorder ends with it.
  Simulator sim(f.path(), nmea_log(10), "8:e");
  // LeakSanitizer cannot run under ptrace: the sanitizer build leaves it out here.
  Process rec({"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/usr/bin/strace", "-f", "-y", "-qq", "-o", "calls.txt", "-e",
               "trace=write,pwrite64,fdatasync,fsync,rename,renameat2", recorder_path(), sim.port(), "-o",
               "ride.gpx"},
              f.path());
  ASSERT_EQ(rec.wait(), 0) << rec.err();
  sim.stop();
  const std::string saved = slurp(f / "ride.gpx");
  ASSERT_NE(saved.find("</gpx>"), std::string::npos);
  const size_t points = point_times(saved).size();
  ASSERT_GE(points, 2u);

  // Each call on the temporary file, in order: w (a write), d (fdatasync),
  // s (fsync), r (its rename). Lines read "PID call(FD</path>, ...".
  std::istringstream calls(slurp(f / "calls.txt"));
  std::string seen;
  bool folder_synced = false;
  for (std::string l; std::getline(calls, l);) {
    const size_t open = l.find('(');
    const size_t name = l.find_first_not_of("0123456789 ");
    if (open == std::string::npos || name == std::string::npos || name > open) continue;
    const std::string call = l.substr(name, open - name);
    if (call.rfind("rename", 0) == 0) {
      if (l.find(".trekbox-rec-") != std::string::npos && l.find("ride.gpx") != std::string::npos) seen += 'r';
      continue;
    }
    const size_t path = l.find('<', open), path_end = l.find('>', open);
    if (path == std::string::npos || path_end == std::string::npos) continue;
    const std::string file = l.substr(path + 1, path_end - path - 1);
    if (file.find(".trekbox-rec-") == std::string::npos) {
      if (call == "fsync" && !seen.empty() && seen.back() == 'r' && file == f.path().string()) folder_synced = true;
      continue;
    }
    seen += call == "fdatasync" ? 'd' : call == "fsync" ? 's' : 'w';
  }
  RecordProperty("calls", seen);
  // The header and each trackpoint: written, then synced before the next
  // (a header time put in once the first trackpoint gives it is a write
  // synced with the trackpoint after it); the footer the same; then the kept
  // file made from them, written whole, synced and renamed.
  ASSERT_GE(seen.size(), 4u) << slurp(f / "calls.txt");
  EXPECT_EQ(seen.substr(seen.size() - 4), "wdsr") << seen;
  for (size_t i = 0; i + 1 < seen.size(); ++i) {
    if (seen[i] != 'w') continue;
    const size_t next_sync = seen.find_first_of("ds", i);
    ASSERT_NE(next_sync, std::string::npos) << seen;
    EXPECT_LE(std::count(seen.begin() + static_cast<long>(i), seen.begin() + static_cast<long>(next_sync), 'w'), 2)
        << "more than a block and a header time written before a sync: " << seen;
  }
  EXPECT_EQ(seen[0], 'w');
  EXPECT_EQ(seen[1], 'd') << "the header synced before anything more: " << seen;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 'd'), static_cast<long>(points + 3)) << seen;
  EXPECT_TRUE(folder_synced) << slurp(f / "calls.txt");
}

// -o /dev/stdout with standard output redirected to a file (as root too): the
// document goes to the file and /dev/stdout stays what it was.
TEST(Outputs, ADeviceIsWrittenThroughNeverReplaced) {
  ScratchFolder f;
  Simulator sim(f.path(), nmea_log(8), "6:e");
  const bool was_link = fs::is_symlink("/dev/stdout");
  Process rec({recorder_path(), sim.port(), "-o", "/dev/stdout"}, f.path());
  ASSERT_EQ(rec.wait(), 0) << rec.err();
  const auto docs = documents_in(sim.stop());
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(rec.out(), kept_form(docs[0]));
  EXPECT_EQ(fs::is_symlink("/dev/stdout"), was_link);
  EXPECT_TRUE(temporary_files(f.path()).empty());
}

// The page and the summary on a device: written through it like -o's file,
// their temporary files beside the recorder rather than in /dev, and one the
// device refuses fails the run and says what its kept file holds (the track
// itself is saved).
struct DeviceOutput {
  const char* name;
  const char* option;
  const char* device;
  bool force;
  int status;
  const char* says;        // on standard error
  const char* out_begins;  // standard output, when written
};
void PrintTo(const DeviceOutput& c, std::ostream* os) { *os << c.name; }

class OutputOnADevice : public ::testing::TestWithParam<DeviceOutput> {};

std::vector<std::string> temporary_names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& p : temporary_files(folder)) out.push_back(p.filename().string());
  return out;
}

TEST_P(OutputOnADevice, IsWrittenThroughAndItsFailureReported) {
  const DeviceOutput& c = GetParam();
  ScratchFolder f;
  Simulator sim(f.path(), nmea_log(8), "6:e");
  const auto in_dev = temporary_names("/dev");
  std::vector<std::string> args = {recorder_path(), sim.port(), "-o", "ride.gpx", c.option, c.device};
  if (c.force) args.push_back("--force");
  Process rec(args, f.path());
  const auto status = rec.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, c.status) << rec.err();
  const auto docs = documents_in(sim.stop());
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(slurp(f / "ride.gpx"), kept_form(docs[0]));
  EXPECT_NE(rec.err().find(c.says), std::string::npos) << rec.err();
  EXPECT_EQ(rec.out().rfind(c.out_begins, 0), 0u) << rec.out();
  EXPECT_EQ(temporary_names("/dev"), in_dev) << "nothing left in /dev";
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, OutputOnADevice,
    ::testing::Values(
        DeviceOutput{"PageToStdout", "--html", "/dev/stdout", false, 0, "saved ride.gpx", "<!DOCTYPE html>"},
        DeviceOutput{"PageToFull", "--html", "/dev/full", true, 2, "/dev/full: No space left on device; the page is in ./.trekbox-rec-", ""},
        DeviceOutput{"SummaryToStdout", "--json", "/dev/stdout", false, 0, "saved ride.gpx", "{"},
        DeviceOutput{"SummaryToFull", "--json", "/dev/full", false, 2, "/dev/full: No space left on device; the summary is in ./.trekbox-rec-", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A FIFO whose reader goes away part way through the page: the recorder is
// not killed by the broken pipe but says what it could not write (the track
// itself is saved).
TEST(Outputs, AFifoClosedPartWayIsAReportedFailure) {
  ScratchFolder f;
  const fs::path fifo = f / "page.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_GE(::fcntl(reader, F_SETPIPE_SZ, 4096), 0) << "the page is larger than this";
  Simulator sim(f.path(), nmea_log(8), "6:e");
  Process rec({recorder_path(), sim.port(), "-o", "ride.gpx", "--html", fifo.string()}, f.path());
  pollfd p{reader, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1);
  char first[16];
  EXPECT_GT(::read(reader, first, sizeof first), 0);
  ::close(reader);
  const auto status = rec.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 2) << rec.err();
  EXPECT_NE(rec.err().find("cannot write " + fifo.string() + ": Broken pipe; the page is in"), std::string::npos)
      << rec.err();
  const auto docs = documents_in(sim.stop());
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(slurp(f / "ride.gpx"), kept_form(docs[0]));
}

// The page of a later document takes the first free name after the first
// page's; a file that was there before is never replaced.
TEST(Outputs, LaterPagesTakeAFreeName) {
  ScratchFolder f;
  std::ofstream(f / "ride-2.html") << "keep";
  Simulator sim(f.path(), nmea_log(9), "3.6:e,4.6:g");
  Process rec({recorder_path(), sim.port(), "-d", ".", "--html", "ride.html"}, f.path());
  ASSERT_TRUE(rec.wait_for("waiting for the next one", 40s)) << rec.err();
  ASSERT_TRUE(wait_temporary(f.path(), kHeader + kPoint)) << rec.err();
  rec.signal(SIGTERM);
  ASSERT_EQ(rec.wait(), 0) << rec.err();
  sim.stop();
  EXPECT_EQ(slurp(f / "ride-2.html"), "keep");
  for (const char* page : {"ride.html", "ride-3.html"})
    EXPECT_EQ(slurp(f / page).rfind("<!DOCTYPE html>", 0), 0u) << page;
}

}  // namespace
}  // namespace trekbox::test
