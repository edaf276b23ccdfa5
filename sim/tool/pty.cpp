/*
 * Gives one serial port a pseudo-terminal: this side reads and writes the master, an outside
 * program opens the slave by its path. The slave is put in raw mode so bytes cross without echo or
 * line editing, and the master is non-blocking so neither direction can stall the simulation.
 */
#include "pty.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace trekbox::sim {

namespace {
// A rate not listed is reported as 9600.
speed_t speed_of(int baud) {
  switch (baud) {
    case 9600: return B9600;
    case 115200: return B115200;
    default: return B9600;
  }
}
}  // namespace

Pty::Pty(int baud) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    // The error text is taken before close(), which may overwrite errno. The master is closed here
    // because a constructor that throws never reaches its destructor.
    const std::string why = std::strerror(errno);
    if (master_ >= 0) ::close(master_);
    throw std::runtime_error("cannot open a pseudo-terminal: " + why);
  }
  const char* name = ::ptsname(master_);
  path_ = name ? name : "";
  slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
  if (slave_ >= 0) {
    termios t{};
    if (::tcgetattr(slave_, &t) == 0) {
      ::cfmakeraw(&t);
      ::cfsetispeed(&t, speed_of(baud));
      ::cfsetospeed(&t, speed_of(baud));
      ::tcsetattr(slave_, TCSANOW, &t);
    }
  }
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty() {
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

std::string Pty::read_available() {
  std::string out;
  char buf[512];
  while (true) {
    const ssize_t n = ::read(master_, buf, sizeof buf);
    // An empty non-blocking master gives -1, which ends the loop with what was gathered.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void Pty::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n <= 0) break;
    // A write may take part of the bytes: if 200 of 300 go in, the last 100 are tried next.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace trekbox::sim
