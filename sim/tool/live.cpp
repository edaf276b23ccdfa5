/*
 * Takes over the terminal, draws the glass and lamps in it and collects keys without waiting. The
 * constructor saves the state of standard input and the destructor puts it back. draw() picks a
 * large or a small picture by the size of the window; both turn the glass into lines of text and
 * pass them to framed(), which adds the border and the lamp labels. The picture functions return
 * plain strings and touch no terminal, so they can be used without a LiveTerminal.
 */
#include "live.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "lcd/render.h"

namespace trekbox::sim {

// Defined here so that live.h need not include the termios header.
struct LiveTerminal::Saved {
  termios tio;
  int flags;
};

LiveTerminal::LiveTerminal() {
  saved_ = new Saved{};
  if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved_->tio) == 0) {
    termios raw = saved_->tio;
    // ICANON off delivers keys without Enter, ECHO off keeps them out of the picture. ISIG is left
    // on, so Ctrl-C still raises SIGINT.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    raw_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  // O_NONBLOCK belongs to the open file description, which the parent shell may share; the old
  // flags are kept so the destructor can restore them.
  saved_->flags = ::fcntl(STDIN_FILENO, F_GETFL);
  ::fcntl(STDIN_FILENO, F_SETFL, saved_->flags | O_NONBLOCK);
  // Alternate screen, cursor hidden, cleared.
  const char kEnter[] = "\x1b[?1049h\x1b[?25l\x1b[2J";
  (void)!::write(STDOUT_FILENO, kEnter, sizeof kEnter - 1);
}

LiveTerminal::~LiveTerminal() {
  const char kLeave[] = "\x1b[?25h\x1b[?1049l";
  (void)!::write(STDOUT_FILENO, kLeave, sizeof kLeave - 1);
  // raw_ is true just when the settings were both read and changed; otherwise tio holds nothing
  // worth restoring.
  if (raw_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_->tio);
  ::fcntl(STDIN_FILENO, F_SETFL, saved_->flags);
  delete saved_;
}

std::string LiveTerminal::keys() {
  std::string out;
  char buf[64];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    // Zero or an error both end the loop: nothing waiting, end of input or a failed read look the
    // same to the caller.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {

// The glass in braille: each cell 2 dots wide and 4 high, dot bits by row
// (left, right).
std::string braille_text(const lcd::Glass& glass) {
  static constexpr int kBit[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};
  std::string out;
  for (int y = 0; y < lcd::kRows; y += 4) {
    for (int x = 0; x < lcd::kColumns; x += 2) {
      int bits = 0;
      for (int dy = 0; dy < 4; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          if (glass.pixel(x + dx, y + dy)) bits |= kBit[dy][dx];
        }
      }
      // Example: dots at the top left and bottom right give 0x01 | 0x80 = 0x81, code point 0x2881,
      // bytes E2 A2 81.
      const int cp = 0x2800 + bits;  // three bytes of UTF-8
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    out += '\n';
  }
  return out;
}

// The frame around `text` (rows of `width` cells), the lamps beside it on
// every `lamp_every` rows from the second.
std::string framed(const std::string& text, int width, int lamp_every, const bool lamps[3], bool colour) {
  static const char* const kNames[3] = {"fix", "link", "recording"};
  static const char* const kOn[3] = {"\x1b[32m", "\x1b[33m", "\x1b[31m"};  // green, amber, red
  std::string horizontal;
  for (int i = 0; i < width; ++i) horizontal += "\xE2\x94\x80";  // ─
  std::ostringstream out;
  out << "\xE2\x94\x8C" << horizontal << "\xE2\x94\x90\n";  // ┌ ┐
  std::istringstream rows(text);
  std::string row;
  for (int line = 0; std::getline(rows, row); ++line) {
    out << "\xE2\x94\x82" << row << "\xE2\x94\x82";  // │
    if (line % lamp_every == 1 && line / lamp_every < 3) {
      const int lamp = line / lamp_every;
      out << "  ";
      if (lamps[lamp]) {
        out << (colour ? kOn[lamp] : "") << "\xE2\x97\x8F" << (colour ? "\x1b[0m" : "");  // ●
      } else {
        out << "\xE2\x97\x8B";  // ○
      }
      out << ' ' << kNames[lamp] << (lamps[lamp] ? " on " : " off");
    }
    out << '\n';
  }
  out << "\xE2\x94\x94" << horizontal << "\xE2\x94\x98\n";  // └ ┘
  return out.str();
}

}  // namespace

std::string live_picture(const lcd::Glass& glass, const bool lamps[3], bool colour) {
  return framed(lcd::to_text(glass), lcd::kColumns, 4, lamps, colour);
}

std::string live_picture_small(const lcd::Glass& glass, const bool lamps[3], bool colour) {
  return framed(braille_text(glass), lcd::kColumns / 2, 3, lamps, colour);
}

void LiveTerminal::draw(const lcd::Glass& glass, const bool lamps[3], const std::string& status) {
  // Moves the cursor home and overwrites the old picture; clearing the screen first would flicker.
  std::string screen = "\x1b[H";
  // The large picture needs 100 columns and 26 rows with its status line.
  winsize size{};
  // If the size cannot be read, or is reported as 0 columns, the large picture is used.
  const bool small = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 &&
                     (size.ws_col < 100 || size.ws_row < 27);
  // NO_COLOR (set and not empty) asks for no colours: https://no-color.org
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour = no_color == nullptr || *no_color == 0;
  std::string pic = small ? live_picture_small(glass, lamps, colour) : live_picture(glass, lamps, colour);
  const std::string line =
      small && status.size() >= size.ws_col ? status.substr(0, size.ws_col - 1u) : status;
  // Clear to the end of each line so shorter lamp labels leave nothing behind.
  for (size_t at = pic.find('\n'); at != std::string::npos; at = pic.find('\n', at + 4)) {
    // The three inserted bytes push the newline to at + 3, so the search goes on from at + 4;
    // starting earlier would find the same newline for ever.
    pic.insert(at, "\x1b[K");
  }
  screen += pic;
  screen += line;
  screen += "\x1b[K\n\x1b[J";
  size_t done = 0;
  // A terminal may accept just part of the frame, so the rest is offered again; on an error the
  // rest of this frame is dropped.
  while (done < screen.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, screen.data() + done, screen.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

}  // namespace trekbox::sim
