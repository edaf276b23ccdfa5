// trekbox-sim --image --gdb driven by gdb-multiarch as a user drives it: the
// README's session as written, Ctrl-C in GDB with the board standing still,
// and the ways a debugged run ends (GDB's kill, a signal to the tool while the
// debugger holds the core or has not attached yet).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

// Where GDB puts a breakpoint on `function` in the image as it is built now:
// the address and the source line, as GDB prints them ("0x8000c48", "137").
struct Placed {
  std::string address, line;
};
Placed breakpoint_in_image(const std::string& function) {
  const CommandResult r = run_command("'" + kGdb + "' -nx -batch -ex 'break " + function + "' '" + kImage + "' 2>&1");
  const size_t at = r.out.find(" at 0x");
  const size_t line = r.out.find(", line ");
  EXPECT_TRUE(at != std::string::npos && line != std::string::npos) << r.out;
  if (at == std::string::npos || line == std::string::npos) return {};
  return {r.out.substr(at + 4, r.out.find(':', at) - at - 4),
          r.out.substr(line + 7, r.out.find('.', line) - line - 7)};
}

// The README's session with the breakpoint's address and line number as GDB
// places them in this build (the code before the handler grows and shrinks);
// the source line shown must still be the one at that number.
void place_breakpoints_as_built(ReadmeSession& s) {
  for (const std::string& line : s.terminal) {
    if (!line.starts_with("Breakpoint 1 at 0x")) continue;
    const std::string shown_address = line.substr(16, line.find(':') - 16);
    const size_t l = line.find(", line ");
    const std::string shown_line = line.substr(l + 7, line.find('.', l) - l - 7);
    const std::string function = [&] {
      for (const std::string& t : s.terminal)
        if (t.starts_with("(gdb) break ")) return t.substr(12);
      return std::string();
    }();
    const Placed placed = breakpoint_in_image(function);
    for (std::string& t : s.terminal) {
      t = replace_all(t, shown_address + ":", placed.address + ":");
      t = replace_all(t, ", line " + shown_line + ".", ", line " + placed.line + ".");
      if (t.starts_with(shown_line + "\t")) t = placed.line + t.substr(shown_line.size());
    }
    return;
  }
  ADD_FAILURE() << "the README's session sets no breakpoint";
}

// gdb-multiarch at a terminal on the image, typed into a command at a time.
class GdbTerminal {
 public:
  explicit GdbTerminal(const ScratchFolder& dir, const std::string& image = kImage)
      : tmux_(dir.path(), "'" + kGdb + "' -nx -q '" + image + "'", 200, 60) {
    EXPECT_TRUE(prompts(1)) << screen();
  }
  // Types `command` and waits for the prompt after it; what it printed.
  std::string type(const std::string& command) {
    type_and_go(command);
    EXPECT_TRUE(prompts(expected_)) << "after \"" << command << "\":\n" << screen();
    const std::string all = screen();
    const size_t from = all.rfind("(gdb) " + command);
    const size_t to = all.rfind("(gdb)");
    return from == std::string::npos || to <= from ? std::string() : all.substr(from, to - from);
  }
  // Types `command` without waiting for the prompt (a run that stops later).
  void type_and_go(const std::string& command) {
    tmux_.line(command);
    ++expected_;
  }
  // Types `command`, which asks a question, and `reply` to it.
  void answer(const std::string& command, const std::string& reply) {
    tmux_.line(command);
    EXPECT_TRUE(shows("(y or n)")) << screen();
    type(reply);
  }
  void ctrl_c() { tmux_.keys("C-c"); }
  // Waits until the terminal shows `text` (a stop, the end of the run) `times` times.
  bool shows(const std::string& text, size_t times = 1) {
    return wait_for(tmux_, 60, [&](const std::string&) { return occurrences(screen(), text) >= times; });
  }
  bool prompts(size_t n) {
    return wait_for(tmux_, 60, [&](const std::string&) { return occurrences(screen(), "(gdb)") >= n; });
  }
  std::string screen() { return tmux_.history(); }

 private:
  Tmux tmux_;
  size_t expected_ = 1;
};

// GDB at a terminal, typed into as the README shows (the question `delete`
// asks answered as shown), each command once the prompt is back.
TEST(GdbOnTheImage, TheReadmeSessionRunsAsWritten) {
  if (run_command("command -v tmux").status != 0) GTEST_SKIP() << "no tmux";
  ReadmeSession readme = readme_session();
  place_breakpoints_as_built(readme);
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
  if (run_command("command -v tmux").status != 0) GTEST_SKIP() << "no tmux";
  ScratchFolder dir;
  // Without the crystal the emulated core runs well ahead of real time, so a
  // run that made up the held time would end seconds early.
  DebuggedRun sim(dir, "--realtime --no-crystal --nmea '" + kSkytraq + "' --until 5 --summary s.json -q");
  ASSERT_FALSE(sim.port.empty());
  GdbTerminal gdb(dir);
  gdb.type("target remote :" + sim.port);
  gdb.type_and_go("continue");
  ASSERT_TRUE(gdb.shows("Continuing.")) << gdb.screen();
  gdb.ctrl_c();
  ASSERT_TRUE(gdb.shows("Program received signal SIGINT, Interrupt.")) << gdb.screen();
  ASSERT_TRUE(gdb.prompts(3));
  const std::string before = gdb.type("print RxStored");
  gdb.type("shell sleep 3");  // the core held for three seconds of wall time
  const std::string after = gdb.type("print RxStored");
  ASSERT_NE(before.find("$1 = "), std::string::npos) << gdb.screen();
  EXPECT_EQ(before.substr(before.find("$1 = ") + 5), after.substr(after.find("$2 = ") + 5))
      << "sentences stored while the core was stopped";
  gdb.type("continue");
  EXPECT_TRUE(gdb.shows("exited normally")) << gdb.screen();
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
      // The debugger holds the core until the signal has ended the tool.
      {"SIGTERM at a breakpoint", {"target remote :PORT", "break USART1_IRQHandler", "continue",
                                   "shell while kill -0 PID 2>/dev/null; do sleep 0.05; done", "print RxStored"},
       SIGTERM, "Remote connection closed"},
      {"SIGINT before the debugger", {}, SIGINT, ""},
      {"SIGHUP before the debugger", {}, SIGHUP, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder dir;
    DebuggedRun sim(dir, args);
    ASSERT_FALSE(sim.port.empty());
    std::optional<std::future<CommandResult>> gdb;
    if (!c.gdb.empty()) {
      std::vector<std::string> commands;
      for (const auto& g : c.gdb)
        commands.push_back(replace_all(replace_all(g, "PORT", sim.port), "PID", std::to_string(sim.pid)));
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
    if (gdb) {
      gdb->get();
      EXPECT_NE(slurp(dir / "gdb.out").find(c.gdb_says), std::string::npos) << slurp(dir / "gdb.out");
    }
    const auto s = summary(dir);
    EXPECT_LT(s["device_time_s"].get<double>(), 1.0) << "the run ended where it was held";
    EXPECT_EQ(s["core"], "emulated");
  }
}

// What a debugger reads of the system registers and system memory of a real
// F103: CPUID (Cortex-M3 r1p1), SysTick at its reset values (CALIB 9000), the
// flash size register (64 KB) and the unique ID; and the memory map GDB gets.
TEST(GdbOnTheImage, SystemRegistersAndTheMemoryMapAreTheChips) {
  if (run_command("command -v tmux").status != 0) GTEST_SKIP() << "no tmux";
  ScratchFolder dir;
  DebuggedRun sim(dir, "--until 1.2 --summary s.json -q");
  ASSERT_FALSE(sim.port.empty());
  GdbTerminal gdb(dir);
  gdb.type("target remote :" + sim.port);
  const struct {
    const char* command;
    const char* shows;
  } cases[] = {
      {"x/wx 0xE000ED00", "0xe000ed00: 0x411fc231"},
      {"x/4wx 0xE000E010", "0xe000e010: 0x00000000 0x00000000 0x00000000 0x00002328"},
      {"x/hx 0x1FFFF7E0", "0x1ffff7e0: 0x0040"},
      {"x/3wx 0x1FFFF7E8", "0x1ffff7e8: 0x"},
      {"info mem", "0x08000000 0x08010000 flash blocksize 0x400"},
      {"info mem", "0x20000000 0x20005000 rw"},
      {"info mem", "0x40000000 0x40024000 rw"},
      {"info mem", "0x1ffff000 0x1ffff800 ro"},
  };
  for (const auto& c : cases) {
    const std::string out = squeezed(replace_all(gdb.type(c.command), "\n", " "));
    EXPECT_NE(out.find(c.shows), std::string::npos) << c.command << ": " << out;
    EXPECT_EQ(out.find("Cannot access memory"), std::string::npos) << out;
  }
  gdb.type("continue");
  EXPECT_TRUE(gdb.shows("exited normally")) << gdb.screen();
  EXPECT_EQ(sim.done.get().status, 0) << slurp(dir / "sim.err");
}

// `monitor reset halt` and `monitor reset` are the reset button: the firmware
// starts again from the reset vector (main is entered once more).
TEST(GdbOnTheImage, MonitorResetStartsTheFirmwareAgain) {
  if (run_command("command -v tmux").status != 0) GTEST_SKIP() << "no tmux";
  ScratchFolder dir;
  DebuggedRun sim(dir, "--until 1 --summary s.json -q");
  ASSERT_FALSE(sim.port.empty());
  GdbTerminal gdb(dir);
  gdb.type("target remote :" + sim.port);
  gdb.type("break main");
  size_t entries = 0;
  for (const char* reset : {"", "monitor reset halt", "monitor reset"}) {
    SCOPED_TRACE(reset);
    if (*reset != 0) {
      const std::string out = gdb.type(reset);
      EXPECT_EQ(out.find("not supported"), std::string::npos) << out;
      EXPECT_EQ(out.find("unknown"), std::string::npos) << out;
      gdb.type("maintenance flush register-cache");
      EXPECT_NE(gdb.type("print $pc").find("<Reset_Handler()>"), std::string::npos) << gdb.screen();
    }
    gdb.type("continue");
    ASSERT_TRUE(gdb.shows("Breakpoint 1, main ()", ++entries)) << gdb.screen();
  }
  gdb.answer("delete", "y");
  gdb.type("continue");
  EXPECT_TRUE(gdb.shows("exited normally")) << gdb.screen();
  EXPECT_EQ(sim.done.get().status, 0) << slurp(dir / "sim.err");
}

// `load` programs flash through the server (the memory map, vFlashErase,
// vFlashWrite, vFlashDone), and the run goes on from what was loaded: an
// image whose GPX header says creator="GPX" instead of "GPS" is what the
// host then receives.
TEST(GdbOnTheImage, LoadProgramsTheFlashAndTheRunStartsFromIt) {
  if (run_command("command -v tmux").status != 0) GTEST_SKIP() << "no tmux";
  ScratchFolder dir;
  std::string image = slurp(kImage);
  const size_t at = image.find("creator=\"GPS\"");
  ASSERT_NE(at, std::string::npos);
  image[at + 11] = 'X';
  std::ofstream(dir / "changed.elf", std::ios::binary) << image;
  DebuggedRun sim(dir, "--until 1.2 --gpx t.gpx -q");
  ASSERT_FALSE(sim.port.empty());
  GdbTerminal gdb(dir, (dir / "changed.elf").string());
  gdb.type("target remote :" + sim.port);
  const std::string out = gdb.type("load");
  EXPECT_NE(out.find("Loading section .text"), std::string::npos) << out;
  EXPECT_NE(out.find("Start address"), std::string::npos) << out;
  gdb.type("continue");
  EXPECT_TRUE(gdb.shows("exited normally")) << gdb.screen();
  EXPECT_EQ(sim.done.get().status, 0) << slurp(dir / "sim.err");
  const std::string gpx = slurp(dir / "t.gpx");
  EXPECT_NE(gpx.find("creator=\"GPX\""), std::string::npos) << gpx.substr(0, 400);
  EXPECT_EQ(gpx.find("creator=\"GPS\""), std::string::npos);
}

// Data watchpoints (watch, rwatch, awatch): the core stops at the instruction
// that makes the access, and GDB shows the value it wrote or read: each access
// in turn, none skipped. The receiver handler is the only writer of
// RxCounter, which counts a line's bytes from 0.
TEST(GdbOnTheImage, WatchpointsStopAtTheAccess) {
  if (run_command("command -v tmux").status != 0) GTEST_SKIP() << "no tmux";
  ScratchFolder dir;
  DebuggedRun sim(dir, "--until 1.2 -q --summary s.json");
  ASSERT_FALSE(sim.port.empty());
  GdbTerminal gdb(dir);
  gdb.type("target remote :" + sim.port);
  EXPECT_NE(gdb.type("watch RxCounter").find("Hardware watchpoint 1: RxCounter"), std::string::npos) << gdb.screen();
  std::string out = gdb.type("continue");
  EXPECT_NE(out.find("Old value = 0"), std::string::npos) << out;
  EXPECT_NE(out.find("New value = 1"), std::string::npos) << out;
  EXPECT_NE(out.find("USART2_IRQHandler ()"), std::string::npos) << out;
  out = gdb.type("continue");
  EXPECT_NE(out.find("Old value = 1"), std::string::npos) << out;
  EXPECT_NE(out.find("New value = 2"), std::string::npos) << out;
  gdb.answer("delete", "y");
  EXPECT_NE(gdb.type("rwatch RxCounter").find("Hardware read watchpoint 2: RxCounter"), std::string::npos)
      << gdb.screen();
  out = gdb.type("continue");
  EXPECT_NE(out.find("Value = 2"), std::string::npos) << out;
  gdb.answer("delete", "y");
  EXPECT_NE(gdb.type("awatch RxCounter").find("Hardware access (read/write) watchpoint 3: RxCounter"),
            std::string::npos) << gdb.screen();
  out = gdb.type("continue");  // the access after that read: the handler's store of the next count
  EXPECT_NE(out.find("Old value = 2"), std::string::npos) << out;
  EXPECT_NE(out.find("New value = 3"), std::string::npos) << out;
  gdb.answer("delete", "y");
  gdb.type("continue");
  EXPECT_TRUE(gdb.shows("exited normally")) << gdb.screen();
  EXPECT_EQ(sim.done.get().status, 0) << slurp(dir / "sim.err");
}

}  // namespace
