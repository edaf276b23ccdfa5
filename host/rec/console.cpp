#include "console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace trekbox::rec {

namespace {
// Whether this process owns the terminal on standard input: a job in the
// background neither reads it nor sets its mode (either would stop it).
bool in_foreground() { return ::tcgetpgrp(STDIN_FILENO) == ::getpgrp(); }
}  // namespace

Console::Console() : on_terminal_(::isatty(STDERR_FILENO) == 1) { take_keys(); }

Console::~Console() {
  give_back_keys();
  if (status_shown_) std::fputs("\n", stderr);
}

void Console::take_keys() {
  if (::isatty(STDIN_FILENO) != 1 || !in_foreground()) return;
  // The mode to give back is the terminal's as found, unless it is ours already.
  if (!keys_ && ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
  termios t = saved_;
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // keys one by one; Ctrl-C stays a signal
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  keys_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
}

void Console::give_back_keys() {
  if (keys_ && in_foreground()) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  keys_ = false;
}

void Console::suspend() {
  clear_status();
  std::fflush(stderr);
  status_shown_ = false;  // redrawn in full on return
  give_back_keys();
}

void Console::resume() { take_keys(); }

std::string Console::keys() {
  std::string out;
  if (!keys_) return out;
  char buf[64];
  ssize_t n;
  while ((n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

void Console::clear_status() {
  if (status_shown_) std::fputs("\r\033[K", stderr);
}

void Console::say(const std::string& line) {
  clear_status();
  std::fprintf(stderr, "trekbox-rec: %s\n", line.c_str());
  if (status_shown_) std::fputs(drawn_.c_str(), stderr);
  std::fflush(stderr);
}

void Console::status(const std::string& text, bool milestone) {
  if (on_terminal_) {
    if (text == last_status_ && status_shown_) return;
    // One line of the terminal, or the next redraw cannot take it back.
    std::string line = text;
    winsize ws{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && line.size() >= ws.ws_col)
      line.resize(ws.ws_col - 1);
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    drawn_ = line;
    std::fflush(stderr);
    status_shown_ = true;
    last_status_ = text;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!milestone && now - last_line_ < std::chrono::seconds(10)) return;
  if (!milestone && text == last_status_) return;
  last_line_ = now;
  last_status_ = text;
  std::fprintf(stderr, "trekbox-rec: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace trekbox::rec
