/*
 * Finds USB serial adapters through libserialport, and opens and drives one through termios. The
 * constructor works in a fixed order: check what the path names, open it, lock it, make it
 * exclusive, and only then change its settings, so a port another recorder has locked is left as
 * it was set. After that read_available() and send() work on the one descriptor, which the Handle
 * closes. Failures surface as PortError with a hint for the user.
 */
#include "serial_port.h"

#include <fcntl.h>
#include <libserialport.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace trekbox::rec {

namespace {

constexpr const char* kCheck = "check that the board is powered, the host cable and the port";

std::string kind_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return "a regular file";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a pipe";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "a device that is not a terminal";
}

std::string not_a_port(const std::string& path, const struct stat& st) {
  return path + " is not a serial port (" + kind_of(st) +
         "): name the host cable's adapter, e.g. /dev/ttyUSB0";
}

// Another recorder, or a terminal program, has the port.
std::string in_use(const std::string& path, const std::string& how) {
  return path + " is in use: another program (another trekbox-rec?) " + how + "; close it first";
}

}  // namespace

// A failed listing gives an empty result, which only_usb_serial_port() reports in the same way as
// no adapter.
std::vector<PortCandidate> usb_serial_ports() {
  std::vector<PortCandidate> out;
  sp_port** list = nullptr;
  if (sp_list_ports(&list) != SP_OK) return out;
  // Frees the list on every way out, also when building a string throws; the names and
  // descriptions are copied into std::string before that.
  const std::unique_ptr<sp_port*, void (*)(sp_port**)> owned(list, sp_free_port_list);
  for (sp_port** p = list; *p; ++p) {
    if (sp_get_port_transport(*p) != SP_TRANSPORT_USB) continue;
    std::string description;
    if (const char* d = sp_get_port_description(*p)) description = d;
    int vid = 0, pid = 0;
    if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
      char ids[16];
      // The ids are padded to four hex digits: 0x12 and 0xab give "0012:00ab", appended after ", "
      // when there is a description and alone when there is none.
      std::snprintf(ids, sizeof ids, "%04x:%04x", vid, pid);
      description += (description.empty() ? "" : ", ") + std::string(ids);
    }
    out.push_back({sp_get_port_name(*p), description});
  }
  return out;
}

std::string only_usb_serial_port() {
  const auto ports = usb_serial_ports();
  if (ports.empty())
    throw PortError("no USB serial adapter found: plug in the host cable's adapter, or name the port "
                    "(trekbox-rec /dev/ttyUSB0)");
  if (ports.size() == 1) return ports.front().path;
  std::string list;
  for (const auto& p : ports) {
    list += (list.empty() ? "" : ", ") + p.path;
    if (!p.description.empty()) list += " (" + p.description + ")";
  }
  // With two adapters the list reads like "/dev/ttyUSB0 (Adapter, 0012:00ab), /dev/ttyUSB1".
  throw PortChoiceError(std::to_string(ports.size()) + " USB serial adapters found, name the one " +
                        "on the host cable: " + list);
}

SerialPort::SerialPort(const std::string& path) : path_(path) {
  struct stat st {};
  // Tested before the open, so that a pipe or a regular file is never opened for writing. A path
  // that stat() cannot reach goes on to open(), whose errno explains the failure better.
  if (::stat(path.c_str(), &st) == 0 && !S_ISCHR(st.st_mode)) throw PortError(not_a_port(path, st));
  // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the port from
  // becoming this process's controlling terminal. The descriptor goes straight into fd_, whose
  // destructor closes it if a later step of the constructor throws.
  fd_.fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  const int fd = fd_.fd;
  if (fd < 0) {
    const int e = errno;
    // EBUSY is how a terminal in exclusive mode refuses a further open.
    if (e == EBUSY) throw PortError(in_use(path, "holds it exclusively"));
    const std::string hint = e == EACCES
                                 ? "join the group that owns it (often dialout) or check the port name"
                                 : "check the port name and that the adapter is plugged in";
    throw PortError("cannot open " + path + ": " + std::strerror(e) + ": " + hint);
  }
  // Asks again about the descriptor itself, since the name may have come to mean something else
  // after stat(); isatty() also turns away character devices such as /dev/null.
  if (::fstat(fd, &st) != 0 || !::isatty(fd)) throw PortError(not_a_port(path, st));
  // Two locks: the advisory lock that other recorders and terminal programs
  // test, and the terminal's own exclusive mode, which refuses every further
  // open (but root's).
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    throw PortError(in_use(path, "holds its lock"));
  }
  // A refusal is not an error, as the lock is already held; the flag just records whether there is
  // a mode to clear on closing.
  fd_.exclusive = ::ioctl(fd, TIOCEXCL) == 0;

  termios t{};
  if (::tcgetattr(fd, &t) != 0) {
    const std::string why = std::strerror(errno);
    throw PortError("cannot read the settings of " + path + ": " + why);
  }
  ::cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE);
  // CLOCAL ignores the modem control lines, and CREAD turns the receiver on.
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, B115200) != 0 || ::cfsetospeed(&t, B115200) != 0 ||
      ::tcsetattr(fd, TCSANOW, &t) != 0) {
    const std::string why = std::strerror(errno);
    throw PortError("cannot set " + path + " to 115200 baud 8N1: " + why);
  }
  ::tcflush(fd, TCIFLUSH);  // what the device sent before we were listening
}

SerialPort::Handle::~Handle() {
  if (fd < 0) return;
  // Must come before close(), as the request needs the open descriptor.
  if (exclusive) ::ioctl(fd, TIOCNXCL);
  ::close(fd);
}

std::string SerialPort::read_available() {
  std::string out;
  char buf[4096];
  // At most a misfit piece at a time: a flood is taken in turns with the
  // keys and the signals, and never held whole.
  while (out.size() < 64 * 1024) {
    const ssize_t n = ::read(fd_.fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return out;
    if (!out.empty()) return out;  // the loss shows on the next read
    if (n == 0) throw PortError("the port " + path_ + " closed (end of file): " + kCheck);
    throw PortError(std::string("the port ") + path_ + " failed (" + std::strerror(errno) +
                    "): the adapter was unplugged or the board reset; " + kCheck);
  }
  // The limit is tested before each read, so the result can pass it slightly: 65535 bytes held
  // plus a full buffer of 4096 make 69631 at most.
  return out;
}

void SerialPort::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      ::tcdrain(fd_.fd);
      continue;
    }
    if (n <= 0)
      throw PortError(std::string("cannot send to ") + path_ + " (" + std::strerror(errno) +
                      "): " + kCheck);
    // A short write is carried on from where it stopped: if 4 of 10 bytes went out, the next turn
    // offers the other 6. When send() throws, the first bytes may therefore already be on their
    // way.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace trekbox::rec
