// The recorder's face on the terminal: a status line refreshed in place when
// standard error is a terminal (plain progress lines otherwise), one-line
// messages, and single keys from standard input when it is a terminal.
#pragma once

#include <termios.h>

#include <chrono>
#include <string>

namespace trekbox::rec {

class Console {
 public:
  Console();
  ~Console();  // the terminal as it was, the status line left on screen
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Standard input's descriptor while it delivers keys, else -1.
  int key_fd() const { return keys_ ? 0 : -1; }
  // The keys typed since the last call.
  std::string keys();

  // A message of its own line on standard error ("trekbox-rec: " first).
  void say(const std::string& line);
  // The status: redrawn in place on a terminal; otherwise printed as a line
  // when `milestone` is set or ten seconds have passed since the last one.
  void status(const std::string& text, bool milestone);

  // Before the process stops (Ctrl-Z): the terminal as it was, the status
  // line cleared. After it continues: the keys taken again when it is the
  // terminal's foreground job.
  void suspend();
  void resume();

 private:
  void take_keys();
  void give_back_keys();
  void clear_status();

  bool keys_ = false;
  termios saved_{};
  bool on_terminal_ = false;
  bool status_shown_ = false;
  std::string last_status_;
  std::string drawn_;  // the status as it stands on the terminal
  std::chrono::steady_clock::time_point last_line_{};
};

}  // namespace trekbox::rec
