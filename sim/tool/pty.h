// A serial port of the board as a pseudo-terminal, for real serial programs
// (a terminal, gpsd's tools, a host recorder) to open by its path.
#pragma once

#include <string>
#include <string_view>

namespace trekbox::sim {

class Pty {
 public:
  // Opens a new pseudo-terminal in raw mode at `baud` (what a program that
  // asks sees). Throws std::runtime_error.
  explicit Pty(int baud);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // The path a program opens, e.g. /dev/pts/5.
  const std::string& path() const { return path_; }
  // Whatever the program has written since the last call; never waits.
  std::string read_available();
  // Bytes to the program; what does not fit in the terminal's buffer is
  // dropped, as a serial line without flow control would lose it.
  void write(std::string_view bytes);

 private:
  int master_ = -1;
  int slave_ = -1;  // kept open so the port stays usable between programs
  std::string path_;
};

}  // namespace trekbox::sim
