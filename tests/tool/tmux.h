// A program in a terminal of its own, through tmux: its screen read back and
// keys typed into it, as a person at that terminal would.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "command.h"

namespace trekbox::test {

class Tmux {
 public:
  Tmux(const std::filesystem::path& cwd, const std::string& command, int columns = 140, int rows = 40)
      : socket_("trekbox-test-" + std::to_string(::getpid())), cwd_(cwd) {
    run("new-session -d -x " + std::to_string(columns) + " -y " + std::to_string(rows) +
        " -s live -c '" + cwd.string() + "' \"" + command + "\"");
  }
  ~Tmux() { run("kill-server"); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  std::string pane() { return run("capture-pane -p -t live").out; }
  // The screen with its colours, as escape sequences.
  std::string pane_with_colours() { return run("capture-pane -p -e -t live").out; }
  // The whole screen and what scrolled off it, wrapped lines joined.
  std::string history() { return run("capture-pane -p -J -S - -t live").out; }
  // tmux key names ("g", "Enter", "C-c").
  void keys(const std::string& k) { run("send-keys -t live " + k); }
  // `text` as typed (no key names), then Enter. `text` holds no single quote.
  void line(const std::string& text) {
    run("send-keys -t live -l '" + text + "'");
    run("send-keys -t live Enter");
  }
  bool alive() { return run("has-session -t live").status == 0; }

 private:
  CommandResult run(const std::string& args) { return run_command("tmux -L " + socket_ + " " + args, cwd_); }
  std::string socket_;
  std::filesystem::path cwd_;
};

// Polls the pane until `pred` holds or `seconds` pass.
template <class Pred>
bool wait_for(Tmux& t, double seconds, Pred pred, std::string* last = nullptr) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    const std::string pane = t.pane();
    if (last) *last = pane;
    if (pred(pane)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

}  // namespace trekbox::test
