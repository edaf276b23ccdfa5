// trekbox-sim --image --gdb driven by gdb-multiarch as a user drives it: the
// README's session as written, Ctrl-C in GDB with the board standing still,
// and the ways a debugged run ends (GDB's kill, a signal to the tool while the
// debugger holds the core or has not attached yet).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "scratch_folder.h"
#include "tmux.h"
#include "tool_paths.h"

namespace fs = std::filesystem;

namespace {

using trekbox::test::CommandResult;
using trekbox::test::run_command;
using trekbox::test::ScratchFolder;
using trekbox::test::slurp;
using trekbox::test::Tmux;
using trekbox::test::wait_for;
using trekbox::test::kSim;
using trekbox::test::kSkytraq;

const std::string kImage = TREKBOX_IMAGE;
const std::string kGdb = TREKBOX_GDB;

using Clock = std::chrono::steady_clock;

// Waits until `file` in `dir` holds `text`; false after `seconds`.
bool wait_for_text(const ScratchFolder& dir, const std::string& file, const std::string& text,
                   double seconds = 60) {
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    if (fs::exists(dir / file) && slurp(dir / file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// trekbox-sim in the background with --gdb 0 (any free port): its exit status
// once it ends, its process id in sim.pid, its standard error in sim.err.
struct DebuggedRun {
  DebuggedRun(const ScratchFolder& dir, const std::string& args) {
    done = std::async(std::launch::async, [&dir, args] {
      return run_command("'" + kSim + "' --image '" + kImage + "' --gdb 0 " + args +
                             " 2> sim.err & echo $! > sim.pid; wait $!",
                         dir.path());
    });
    EXPECT_TRUE(wait_for_text(dir, "sim.err", "waiting for GDB")) << slurp(dir / "sim.err");
    const std::string err = slurp(dir / "sim.err");
    const size_t at = err.find("port ");
    if (at != std::string::npos) port = err.substr(at + 5, err.find(' ', at + 5) - at - 5);
    EXPECT_NE(err.find("(target remote :" + port + ")"), std::string::npos) << err;
    pid = std::stoi(slurp(dir / "sim.pid"));
  }
  std::string port;
  int pid = 0;
  std::future<CommandResult> done;
};

// gdb-multiarch in batch mode on the image with these commands, in the
// background: its output in gdb.out, its process id in gdb.pid.
std::future<CommandResult> gdb_batch(const ScratchFolder& dir, const std::vector<std::string>& commands) {
  std::string line = "'" + kGdb + "' -nx -batch";
  for (const auto& c : commands) line += " -ex '" + c + "'";
  line += " '" + kImage + "' > gdb.out 2>&1 & echo $! > gdb.pid; wait $!";
  return std::async(std::launch::async, [&dir, line] { return run_command(line, dir.path()); });
}

int pid_in(const ScratchFolder& dir, const std::string& file) {
  EXPECT_TRUE(wait_for_text(dir, file, "\n", 10));
  return std::stoi(slurp(dir / file));
}

nlohmann::json summary(const ScratchFolder& dir) { return nlohmann::json::parse(slurp(dir / "s.json")); }

// The session the README shows, from the debugger's command line on: what
// the terminal shows, line by line.
struct ReadmeSession {
  std::string sim_args;
  std::string sim_says;
  std::vector<std::string> terminal;
};

ReadmeSession readme_session() {
  const std::string readme = slurp(TREKBOX_README);
  const size_t from = readme.find("### Debugging the image");
  EXPECT_NE(from, std::string::npos);
  std::istringstream in(readme.substr(from, readme.find("\n## ", from) - from));
  ReadmeSession s;
  bool in_gdb = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("    ")) continue;
    line.erase(0, 4);
    if (line.starts_with("$ ") && line.find("trekbox-sim ") != std::string::npos) {
      s.sim_args = line.substr(line.find("trekbox-sim ") + 12);
    } else if (line.starts_with("$ ") && line.find("gdb") != std::string::npos) {
      in_gdb = true;
    } else if (in_gdb) {
      s.terminal.push_back(line);
    } else if (s.sim_says.empty()) {
      s.sim_says = line;
    }
  }
  return s;
}

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
    text.replace(at, what.size(), with);
  return text;
}

// Runs of blanks as one space: the terminal shows a tab as spaces.
std::string squeezed(const std::string& line) {
  std::string out;
  for (char c : line) {
    const bool blank = c == ' ' || c == '\t';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// GDB at a terminal, typed into as the README shows (the question `delete`
// asks answered as shown), each command once the prompt is back.
TEST(GdbOnTheImage, TheReadmeSessionRunsAsWritten) {
  if (run_command("command -v tmux").status != 0) GTEST_SKIP() << "no tmux";
  const ReadmeSession readme = readme_session();
  const std::string shown_args = "--image build/arm/trekbox.elf --gdb 3333";
  ASSERT_NE(readme.sim_args.find(shown_args), std::string::npos) << readme.sim_args;
  ASSERT_GE(readme.terminal.size(), 10u);
  ScratchFolder dir;
  DebuggedRun sim(dir, replace_all(readme.sim_args, shown_args, ""));
  ASSERT_FALSE(sim.port.empty()) << slurp(dir / "sim.err");
  EXPECT_EQ(replace_all(readme.sim_says, "3333", sim.port) + "\n", slurp(dir / "sim.err"));

  Tmux gdb(dir.path(), "'" + kGdb + "' -nx -q '" + kImage + "'", 200, 60);
  std::string screen;
  size_t prompts = 1;
  ASSERT_TRUE(wait_for(gdb, 30, [](const std::string& p) { return p.find("(gdb)") != std::string::npos; }));
  for (const std::string& line : readme.terminal) {
    std::string typed;
    if (line.starts_with("(gdb) ")) typed = replace_all(line.substr(6), ":3333", ":" + sim.port);
    const size_t question = line.find("(y or n) ");
    if (question != std::string::npos) typed = line.substr(question + 9);
    if (typed.empty() && !line.starts_with("(gdb) ")) continue;
    gdb.line(typed);
    if (line.starts_with("(gdb) ") && line.substr(6) == "delete") continue;  // the question comes
    ++prompts;
    ASSERT_TRUE(wait_for(gdb, 60, [&](const std::string&) {
      screen = gdb.history();
      return occurrences(screen, "(gdb)") >= prompts;
    })) << "after \"" << typed << "\":\n" << screen;
  }
  // Line by line as the README has it; the checkout is /home/me/trekbox there.
  std::istringstream shown(screen);
  std::string got;
  while (std::getline(shown, got) && got.find("(gdb)") == std::string::npos) {
  }
  std::vector<std::string> lines{got};
  while (std::getline(shown, got)) lines.push_back(got);
  size_t at = 0;
  for (const std::string& want : readme.terminal) {
    if (want.starts_with("Reading symbols")) continue;  // printed before the first prompt
    const std::string expected =
        squeezed(replace_all(replace_all(want, "/home/me/trekbox", TREKBOX_SOURCE_DIR), ":3333", ":" + sim.port));
    if (expected.empty()) continue;
    while (at < lines.size() && squeezed(lines[at]) != expected) {
      EXPECT_TRUE(squeezed(lines[at]).empty()) << "GDB printed \"" << lines[at] << "\" where the README shows \""
                                               << want << "\"\n" << screen;
      ++at;
    }
    ASSERT_LT(at, lines.size()) << "the README shows \"" << want << "\"; GDB printed:\n" << screen;
    ++at;
  }
  EXPECT_EQ(sim.done.get().status, 0) << slurp(dir / "sim.err");
  // The short run's outputs go to a folder of their own, not over the demo's.
  EXPECT_TRUE(fs::exists(dir / "gdb-out" / "track.gpx"));
  EXPECT_FALSE(fs::exists(dir / "trekbox-out"));
}

// Ctrl-C stops the running core; while it is stopped nothing on the board
// moves (the receiver stores no sentence), and with --realtime the run does
// not make up the held time afterwards.
TEST(GdbOnTheImage, CtrlCStopsTheBoardAndTheHeldTimeIsNotMadeUp) {
  ScratchFolder dir;
  // Without the crystal the emulated core runs well ahead of real time, so a
  // run that made up the held time would end seconds early.
  DebuggedRun sim(dir, "--realtime --no-crystal --nmea '" + kSkytraq + "' --until 5 --summary s.json -q");
  ASSERT_FALSE(sim.port.empty());
  auto gdb = gdb_batch(dir, {"target remote :" + sim.port, "continue", "print RxStored", "shell sleep 3",
                             "print RxStored", "continue"});
  ASSERT_TRUE(wait_for_text(dir, "gdb.out", "Reset_Handler ()")) << slurp(dir / "gdb.out");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(::kill(pid_in(dir, "gdb.pid"), SIGINT), 0);
  EXPECT_EQ(gdb.get().status, 0);
  const std::string out = slurp(dir / "gdb.out");
  EXPECT_NE(out.find("Program received signal SIGINT, Interrupt."), std::string::npos) << out;
  const auto value = [&out](const std::string& name) {
    const size_t at = out.find(name + " = ");
    return at == std::string::npos ? std::string("?") : out.substr(at, out.find('\n', at) - at).substr(name.size() + 3);
  };
  ASSERT_NE(value("$1"), "?") << out;
  EXPECT_EQ(value("$1"), value("$2")) << "sentences stored while the core was stopped";
  EXPECT_NE(out.find("exited normally"), std::string::npos) << out;
  EXPECT_EQ(sim.done.get().status, 0) << slurp(dir / "sim.err");
  const auto s = summary(dir);
  EXPECT_NEAR(s["device_time_s"].get<double>(), 5.0, 1e-3);
  EXPECT_GE(s["wall_time_s"].get<double>(), 5.0 + 2.5) << "three seconds held, then real time again";
}

// GDB's kill ends the run there; so does a signal to the tool, while the
// debugger holds the core at a breakpoint or before it has attached: the
// outputs are written, exit status 0.
TEST(GdbOnTheImage, KillAndSignalsEndTheRunWithItsOutputs) {
  const std::string args = "--until 50 --summary s.json -q";
  const std::vector<std::string> to_breakpoint = {"target remote :PORT", "break USART1_IRQHandler", "continue"};
  struct Case {
    const char* name;
    std::vector<std::string> gdb;  // empty: no debugger
    int signal;                    // sent to trekbox-sim once the debugger holds the core (or at once)
    const char* gdb_says;
  };
  const Case cases[] = {
      {"kill", {"target remote :PORT", "break USART1_IRQHandler", "continue", "kill"}, 0, "killed"},
      {"SIGTERM at a breakpoint", {"target remote :PORT", "break USART1_IRQHandler", "continue",
                                   "shell sleep 5", "print RxStored"}, SIGTERM, "Remote connection closed"},
      {"SIGINT before the debugger", {}, SIGINT, ""},
      {"SIGHUP before the debugger", {}, SIGHUP, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder dir;
    DebuggedRun sim(dir, args);
    ASSERT_FALSE(sim.port.empty());
    const auto t0 = Clock::now();
    std::optional<std::future<CommandResult>> gdb;
    if (!c.gdb.empty()) {
      std::vector<std::string> commands;
      for (const auto& g : c.gdb) commands.push_back(replace_all(g, "PORT", sim.port));
      gdb = gdb_batch(dir, commands);
      ASSERT_TRUE(wait_for_text(dir, "gdb.out", "Breakpoint 1, USART1_IRQHandler")) << slurp(dir / "gdb.out");
    }
    if (c.signal != 0) {
      ASSERT_EQ(::kill(sim.pid, c.signal), 0);
    }
    // A signal's end is 128 + its number, as shells expect; GDB's kill is no signal.
    EXPECT_EQ(sim.done.get().status, c.signal == 0 ? 0 : 128 + c.signal) << slurp(dir / "sim.err");
    if (c.signal != 0) {
      EXPECT_NE(slurp(dir / "sim.err").find("interrupted at "), std::string::npos) << slurp(dir / "sim.err");
    }
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 15.0) << "ended at once";
    if (gdb) {
      gdb->get();
      EXPECT_NE(slurp(dir / "gdb.out").find(c.gdb_says), std::string::npos) << slurp(dir / "gdb.out");
    }
    const auto s = summary(dir);
    EXPECT_LT(s["device_time_s"].get<double>(), 1.0) << "the run ended where it was held";
    EXPECT_EQ(s["core"], "emulated");
  }
}

}  // namespace
