// trekbox-rec refused as a user meets it: bad usage, outputs that cannot be
// written, ports that are not the board's, a device that does not answer.
// Each ends in one line on standard error and its own exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "link_fixture.h"
#include "scratch_folder.h"
#include "serial_port.h"

namespace trekbox::test {
namespace {

using namespace std::chrono_literals;

struct Refusal {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string says;
};

// Runs the recorder in `f` (behind `prefix`, a command that runs it as another
// user); expects `status` and one line holding `says`.
void expect_refusal(const ScratchFolder& f, const std::vector<std::string>& prefix,
                    const std::vector<std::string>& args, int status, const std::string& says) {
  std::string line;
  for (const auto& word : prefix) line.append(trekbox::test::quoted(word)).append(" ");
  line.append(trekbox::test::quoted(test::recorder_path()));
  for (const auto& a : args) line.append(" ").append(trekbox::test::quoted(a));
  const auto r = trekbox::test::run_command(line, f.path());
  EXPECT_EQ(r.status, status);
  EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
  EXPECT_EQ(r.err.rfind("trekbox-rec: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(Refused, BadUsageAndPortsThatAreNotTheBoards) {
  const std::vector<Refusal> cases = {
      {"-o and -d together", {"-o", "a.gpx", "-d", "."}, 2, "excludes"},
      {"unknown option", {"--speedy"}, 2, "--speedy"},
      {"timeout not positive", {"--timeout", "0", "/dev/null"}, 2, "--timeout"},
      {"timeout beyond a day", {"--timeout", "1e18", "/dev/null"}, 2, "--timeout: 1e18 is not"},
      {"timeout not a number", {"--timeout", "nan", "/dev/null"}, 2, "--timeout: nan is not"},
      {"endless split gap", {"--split-gap", "inf", "/dev/null"}, 2, "--split-gap: inf is not"},
      {"existing file", {"-o", "kept.gpx", "/dev/null"}, 2, "kept.gpx exists: --force replaces it"},
      {"output is a folder", {"-o", "sub", "/dev/null"}, 2, "sub is a folder"},
      {"one file for two outputs", {"-o", "ride.gpx", "--json", "sub/../ride.gpx", "/dev/null"}, 2,
       "-o and --json both name ride.gpx; give each output its own file"},
      {"the page over the kept file", {"--html", "kept.gpx", "-o", "kept.gpx", "--force", "/dev/null"}, 2,
       "-o and --html both name kept.gpx"},
      {"missing folder", {"-d", "nowhere", "/dev/null"}, 2, "nowhere: no such folder"},
      {"existing summary", {"--json", "kept.gpx", "/dev/null"}, 2, "kept.gpx exists: --force replaces it"},
      {"summary is a folder", {"--json", "sub", "/dev/null"}, 2, "--json sub is a folder"},
      {"summary in a missing folder", {"--json", "nowhere/ride.json", "/dev/null"}, 2,
       "nowhere: no such folder"},
      {"page in a missing folder", {"--html", "nowhere/ride.html", "/dev/null"}, 2, "nowhere: no such folder"},
      {"regular file as port", {"kept.gpx"}, 1, "kept.gpx is not a serial port (a regular file)"},
      {"folder as port", {"sub"}, 1, "sub is not a serial port (a folder)"},
      {"device that is no terminal", {"/dev/null"}, 1,
       "/dev/null is not a serial port (a device that is not a terminal)"},
      {"missing port", {"/dev/ttyNOPE7"}, 1,
       "cannot open /dev/ttyNOPE7: No such file or directory: check the port name"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder f;
    std::ofstream(f / "kept.gpx") << "keep";
    std::filesystem::create_directory(f / "sub");
    expect_refusal(f, {}, c.args, c.status, c.says);
    EXPECT_EQ(slurp(f / "kept.gpx"), "keep");
    EXPECT_EQ(f.names(), (std::vector<std::string>{"kept.gpx", "sub"})) << "nothing left behind";
  }
}

TEST(Refused, FolderThatCannotBeWritten) {
  ScratchFolder f;
  std::filesystem::create_directory(f / "locked");
  ::chmod((f / "locked").c_str(), 0555);
  // Root writes anywhere: run as nobody then, as a user would be.
  std::vector<std::string> as_user;
  if (::geteuid() == 0) {
    ::chmod(f.path().c_str(), 0755);
    as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  expect_refusal(f, as_user, {"-d", "locked", "/dev/null"}, 2, "cannot write in locked: Permission denied");
  EXPECT_TRUE(std::filesystem::is_empty(f / "locked"));
}

TEST(Refused, NoPortNamedAndNoneOrSeveralAdapters) {
  ScratchFolder f;
  const auto adapters = trekbox::rec::usb_serial_ports();
  if (adapters.empty()) {
    expect_refusal(f, {}, {}, 1, "no USB serial adapter found");
  } else if (adapters.size() > 1) {
    expect_refusal(f, {}, {}, 2, adapters.front().path);
  } else {
    GTEST_SKIP() << "one adapter present: " << adapters.front().path;
  }
}

// A pseudo-terminal with nothing behind it, or with something that speaks
// another language (a wrong baud rate reads as bytes that fit nothing).
TEST(Refused, DeviceThatDoesNotAnswerOrSpeaksGarbage) {
  for (const bool garbage : {false, true}) {
    SCOPED_TRACE(garbage ? "garbage" : "silence");
    ScratchFolder f;
    test::PtyPair line;
    const int master = line.master;
    Process p({test::recorder_path(), line.path, "--timeout", "0.4"}, f.path());
    std::optional<int> status;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!(status = p.wait(20ms)) && std::chrono::steady_clock::now() < until) {
      char buf[64];
      while (::read(master, buf, sizeof buf) > 0) {
      }
      if (garbage && ::write(master, "\x93\xa5\x11\xfe\x80\x0b\xe6", 7) < 0) break;
    }
    EXPECT_EQ(status, 1);
    const std::string err = p.err();
    EXPECT_NE(err.find(garbage ? "fits no part of a document: check the baud rate"
                               : "does not answer: check that the board is powered"),
              std::string::npos)
        << err;
    EXPECT_TRUE(test::gpx_files(f.path()).empty());
  }
}

// Reads what the recorder sends on `line` until it has sent "g".
bool wait_asked(const test::PtyPair& line, std::chrono::milliseconds timeout = 20s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::string sent;
  while (std::chrono::steady_clock::now() < until) {
    char buf[64];
    ssize_t n;
    while ((n = ::read(line.master, buf, sizeof buf)) > 0) sent.append(buf, static_cast<size_t>(n));
    if (sent.find('g') != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool temporary_file_in(const std::filesystem::path& folder) {
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().extension() == ".part") return true;
  return false;
}

// Every end signal ends a recorder still waiting for its first document with
// one line and status 1; nothing is on the disk before a document begins, so
// nothing is left behind, even by a recorder killed outright.
TEST(Ended, BeforeTheFirstDocumentNothingIsLeftBehind) {
  struct Case {
    int signal;
    const char* says;  // empty: killed outright, no message
    int status;
  };
  for (const Case c : {Case{SIGINT, "ended by Ctrl-C", 1}, Case{SIGQUIT, "ended by Ctrl-\\", 1},
                       Case{SIGTERM, "ended by SIGTERM", 1}, Case{SIGHUP, "ended by SIGHUP", 1},
                       Case{SIGKILL, "", 128 + SIGKILL}}) {
    SCOPED_TRACE(c.signal);
    ScratchFolder f;
    test::PtyPair line;
    Process p({test::recorder_path(), line.path, "--timeout", "30"}, f.path());
    ASSERT_TRUE(wait_asked(line));
    EXPECT_FALSE(temporary_file_in(f.path())) << "a file before any document";
    p.signal(c.signal);
    EXPECT_EQ(p.wait(20s), c.status);
    EXPECT_FALSE(temporary_file_in(f.path())) << "a file left behind";
    if (*c.says) {
      const std::string err = p.err();
      EXPECT_NE(err.find(std::string(c.says) + " before the device sent a document; nothing saved"),
                std::string::npos)
          << err;
    }
  }
}

// Under a terminal the keys mode (no echo) is the recorder's only while it
// runs in the foreground: Ctrl-\ ends it with the terminal's mode given back,
// and after a stop, when the shell has set its own mode, the continue takes
// the keys again.
TEST(Ended, TheTerminalIsGivenBackOnEveryWayOut) {
  ScratchFolder f;
  test::PtyPair line;
  Process p({test::recorder_path(), line.path, "--timeout", "30"}, f.path(), true);
  ASSERT_TRUE(p.wait_for("asking for a document"));
  const auto echo = [&] { return (p.terminal_mode().c_lflag & ECHO) != 0; };
  const auto wait_echo = [&](bool on) {
    for (int i = 0; i < 500 && echo() != on; ++i) std::this_thread::sleep_for(10ms);
    return echo() == on;
  };
  EXPECT_TRUE(wait_echo(false)) << "keys one by one while it records";

  p.signal(SIGSTOP);
  termios shell = p.terminal_mode();
  shell.c_lflag |= ECHO | ICANON;
  p.set_terminal_mode(shell);
  p.signal(SIGCONT);
  EXPECT_TRUE(wait_echo(false)) << "keys taken again after the continue";
  p.type("p");  // no document: ignored, and read as a key, not echoed
  p.type("\x1c");
  EXPECT_EQ(p.wait(20s), 1);
  EXPECT_TRUE(echo()) << "the terminal's mode given back";
  EXPECT_NE(p.out().find("ended by Ctrl-\\ before the device sent a document"), std::string::npos) << p.out();
}

TEST(Asked, HelpAndVersion) {
  const auto help = trekbox::test::run_command(trekbox::test::quoted(test::recorder_path()) + " --help");
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"PORT", "-o,--output", "-d,--dir", "--force", "--raw", "--summary", "--json",
                             "--timeout", "Exit status"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  const auto version = trekbox::test::run_command(trekbox::test::quoted(test::recorder_path()) + " --version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("trekbox-rec ", 0), 0u) << version.out;
}

}  // namespace
}  // namespace trekbox::test
