/*
 * Starts the simulated device and the recorder as child processes, joins them over
 * pseudo-terminals, and reads back what they leave for the tests to compare. Device bytes reach
 * the recorder directly or through a relay thread, which counts them to decide when to add noise,
 * hold or cut the line. Waits poll against a steady-clock deadline, and the terminal ends read
 * here are non-blocking, so a read loop ends when nothing is left. The simulator's capture is to
 * be read after it has stopped, and the relay's strings after its thread has been joined.
 */
#include "link_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "command.h"
#include "gpx_readers.h"
#include "gpx_writer.h"
#include "track.h"
#include "gpx_templates.h"
#include "nmea/nmea.h"
#include "scratch_folder.h"

namespace trekbox::test {


namespace {

// Without raw mode the terminal would echo bytes back, hold them until a newline and translate
// line ends. A descriptor that is not a terminal is left as it is.
void make_raw(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return;
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
}

}  // namespace

PtyPair::PtyPair() {
  // Close-on-exec throughout: a program started later must not hold a line open.
  master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
    throw std::runtime_error("no pseudo-terminal");
  path = ::ptsname(master);
  // Holding the slave open as well keeps reads on the master from failing with EIO on Linux before
  // another program has opened the line.
  slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) throw std::runtime_error("cannot open " + path);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair() {
  close_master();
  if (slave >= 0) ::close(slave);
}

void PtyPair::close_master() {
  if (master >= 0) ::close(master);
  // The -1 lets the destructor run after an early close without closing a descriptor number that
  // may since have been reused.
  master = -1;
}

std::string nmea_log(int epochs, bool south_west, int void_from, int void_count) {
  std::string log;
  for (int i = 0; i < epochs; ++i) {
    trekbox::sim::nmea::Fix fix;
    fix.time_of_day = 9 * 3600 + 42 * 60 + 10 + i;
    fix.date = "170524";
    // With void_from 4 and void_count 5, epochs 4 to 8 have no fix, and 0 to 3 and 9 onward do. A
    // count of 0 leaves every epoch valid. The position moves on through the void epochs too.
    fix.valid = i < void_from || i >= void_from + void_count;
    const double lat = 47.2639 + 0.0003 * i, lon = 11.3606 + 0.0002 * i;
    fix.lat_deg = south_west ? -lat : lat;
    fix.lon_deg = south_west ? -lon : lon;
    fix.speed_kmh = 15.0 + i;
    fix.speed_knots = *fix.speed_kmh / 1.852;
    fix.course_deg = 30.0;
    log += trekbox::sim::nmea::render_rmc(fix) + trekbox::sim::nmea::render_vtg(fix);
  }
  return log;
}

// ---- Process ----

Process::Process(const std::vector<std::string>& argv, const fs::path& cwd, bool terminal) {
  static std::atomic<int> serial{0};
  // The process id and the serial keep the output files of several children in one folder apart,
  // also when test programs run side by side.
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(serial++);
  out_ = cwd / (".out-" + tag);
  err_ = cwd / (".err-" + tag);
  // Built before the fork: a relay thread may be running, and a child forked from a threaded
  // process should not allocate memory before exec. The pointers borrow the strings in argv.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (terminal) {
    terminal_ = std::make_unique<PtyPair>();
    winsize ws{};
    // A new pseudo-terminal reports a size of 0 by 0 until one is set.
    ws.ws_col = 200;
    ws.ws_row = 40;
    ::ioctl(terminal_->master, TIOCSWINSZ, &ws);
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
  if (pid_ == 0) {
    // Relative file names in the arguments are resolved in cwd. _exit skips the exit handlers and
    // buffered output the child copied from the test program.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    if (terminal_) {
      ::setsid();
      // The setsid comes first because only a session leader without a controlling terminal can
      // take one.
      const int tty = ::open(terminal_->path.c_str(), O_RDWR);
      ::ioctl(tty, TIOCSCTTY, 0);
      ::dup2(tty, 0);
      ::dup2(tty, 1);
      ::dup2(tty, 2);
    } else {
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
    }
    // The tests' own signal mask is not the program's.
    sigset_t none;
    // A signal mask survives both fork and exec, so a signal blocked in the test would otherwise
    // stay blocked in the child.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (terminal_) {
    ::close(terminal_->slave);  // the child's now
    // The -1 keeps PtyPair from closing it again. The child opens the slave by path, which stays
    // valid while the master is open, so it does not matter which process gets there first.
    terminal_->slave = -1;
    master_ = terminal_->master;
  }
}

Process::~Process() {
  // An empty status_ means the child has not been reaped, so its pid is still its own. SIGKILL
  // cannot be caught, so the blocking waitpid returns.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  std::error_code ec;
  // The error code keeps remove from throwing in a destructor; a terminal child never had these
  // files.
  fs::remove(out_, ec);
  fs::remove(err_, ec);
}

void Process::signal(int sig) {
  // Once the child is reaped its pid may belong to another process, so nothing is sent.
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    // Drained on every pass: a child that fills the terminal's buffer would block in its write and
    // never exit.
    pump();
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit status 3 gives 3; death by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  // Collects what the child wrote between the last pass and its end.
  pump();
  return status_;
}

// Does nothing for a child whose output goes to files. It is const, with a mutable transcript_, so
// that out() can drain the terminal.
void Process::pump() const {
  if (master_ < 0) return;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(master_, buf, sizeof buf)) > 0) transcript_.append(buf, static_cast<size_t>(n));
}

std::string Process::out() const {
  pump();
  return master_ >= 0 ? transcript_ : slurp(out_);
}

// A terminal carries both streams mixed, so both calls return the same transcript.
std::string Process::err() const { return master_ >= 0 ? out() : slurp(err_); }

bool Process::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // Searches everything since the child started, so a text shown before the call matches at
    // once.
    if (out().find(text) != std::string::npos || err().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void Process::type(const std::string& keys) {
  if (master_ >= 0 && ::write(master_, keys.data(), keys.size()) < 0) {
    throw std::runtime_error("cannot type on the terminal");
  }
}

termios Process::terminal_mode() const {
  termios t{};
  // On Linux the master end reports the mode of the slave, which is the one the child sets on its
  // input.
  if (master_ < 0 || ::tcgetattr(master_, &t) != 0) throw std::runtime_error("no terminal");
  return t;
}

void Process::set_terminal_mode(const termios& mode) {
  if (master_ < 0 || ::tcsetattr(master_, TCSANOW, &mode) != 0) throw std::runtime_error("no terminal");
}

// ---- Simulator ----

Simulator::Simulator(const fs::path& folder, const std::string& log, const std::string& schedule,
                     double until_s, bool watch_receiver, double start_s)
    : folder_(folder) {
  {
    // The temporary stream is closed at the end of this statement, so the log is complete on disk
    // before the simulator starts.
    std::ofstream(folder / "receiver.nmea", std::ios::binary) << log;
  }
  // The device at three times real time: the recorder's waits (a quarter of a
  // second for an answer, 1.2 s for a trackpoint, a timeout of a second or
  // more) stay longer than the device takes, and the six seconds without a fix
  // that a timeout of one second must meet still take two. --exact is the
  // cheaper way in real time (stepped in 5 ms, the run has few repeats to skip),
  // with the same bytes.
  std::vector<std::string> argv = {TREKBOX_SIM, "--host-pty", "--nmea", "receiver.nmea", "--gpx", "device.gpx",
                                   "--until", std::to_string(until_s), "--start", std::to_string(start_s), "-q",
                                   "--pace", "3", "--exact"};
  if (!schedule.empty()) {
    argv.push_back("--host");
    argv.push_back(schedule);
  }
  if (watch_receiver) argv.push_back("--gps-pty");
  process_ = std::make_unique<Process>(argv, folder);
  // Returns the word after the mark: skips the spaces that follow it and takes what comes up to
  // the next space.
  const auto port_named = [&](const std::string& mark) {
    if (!process_->wait_for(mark, 10s)) throw std::runtime_error("the simulator shows no " + mark);
    const std::string out = process_->out();
    size_t at = out.find(mark) + mark.size();
    while (out[at] == ' ') ++at;
    return out.substr(at, out.find(' ', at) - at);
  };
  port_ = port_named("host port:");
  if (watch_receiver) {
    const std::string gps = port_named("GPS port:");
    receiver_ = ::open(gps.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (receiver_ < 0) throw std::runtime_error("cannot open the GPS port " + gps);
    make_raw(receiver_);
  }
}

Simulator::~Simulator() {
  if (receiver_ >= 0) ::close(receiver_);
}

size_t Simulator::epochs_sent() {
  char buf[4096];
  ssize_t got;
  while ((got = ::read(receiver_, buf, sizeof buf)) > 0) received_.append(buf, static_cast<size_t>(got));
  size_t epochs = 0;
  // Counts over all the text received, not over each read, because a read can end in the middle of
  // "$GPRMC".
  for (size_t at = received_.find("$GPRMC"); at != std::string::npos; at = received_.find("$GPRMC", at + 1))
    ++epochs;
  return epochs;
}

bool Simulator::wait_epochs(int n, std::chrono::milliseconds timeout) {
  if (receiver_ < 0) return false;
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Counted from now: the epochs that went out since the last call, unread
  // in the terminal's buffer, are not the ones asked for.
  const size_t want = epochs_sent() + static_cast<size_t>(n);
  while (epochs_sent() < want) {
    if (std::chrono::steady_clock::now() > until) return false;
    // Sleeps until data comes, for at most 20 ms, so that the deadline is still checked on a
    // silent line.
    pollfd fd{receiver_, POLLIN, 0};
    ::poll(&fd, 1, 20);
  }
  return true;
}

std::string Simulator::stop() {
  process_->signal(SIGINT);
  // The capture is read only after this wait, since the simulator writes it as it stops.
  process_->wait(20s);
  return slurp(folder_ / "device.gpx");
}

// ---- Relay ----

Relay::Relay(const std::string& device_port, pid_t device, std::vector<Action> actions, std::string eat)
    : actions_(std::move(actions)), eat_(std::move(eat)), device_pid_(device) {
  device_ = ::open(device_port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (device_ < 0) throw std::runtime_error("relay: cannot open " + device_port);
  make_raw(device_);
  make_raw(line_.slave);
  master_ = line_.master;
  // run() takes the actions in this order and subtracts the bytes already sent from the next
  // offset, which must not be the smaller. Actions with equal offsets may fire in either order.
  std::sort(actions_.begin(), actions_.end(), [](auto& a, auto& b) { return a.at < b.at; });
  // Started last, when the descriptors and the sorted actions that run() uses are in place.
  thread_ = std::thread([this] { run(); });
}

Relay::~Relay() {
  // The thread must end before the descriptors it uses are closed.
  stop();
  if (device_ >= 0) ::close(device_);
}

void Relay::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void Relay::run() {
  size_t next = 0;
  uint64_t sent = 0;  // device bytes forwarded
  std::string queue;  // device bytes read, not yet forwarded
  // A non-blocking terminal may take part of the bytes or none, so the rest is tried again; any
  // other error drops it.
  auto write_all = [](int fd, std::string_view b) {
    while (!b.empty()) {
      const ssize_t n = ::write(fd, b.data(), b.size());
      if (n > 0) b.remove_prefix(static_cast<size_t>(n));
      else if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    }
  };
  auto hold_until = std::chrono::steady_clock::now();
  while (!stop_) {
    pollfd fds[2] = {{device_, POLLIN, 0}, {master_, POLLIN, 0}};
    ::poll(fds, 2, 5);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(device_, buf, sizeof buf)) > 0) {
      device_sent.append(buf, static_cast<size_t>(n));
      queue.append(buf, static_cast<size_t>(n));
    }
    while ((n = ::read(master_, buf, sizeof buf)) > 0) {
      {
        std::lock_guard lock(commands_mutex_);
        for (ssize_t i = 0; i < n; ++i) {
          const size_t eaten = eat_.find(buf[i]);
          if (eaten != std::string::npos) {
            // Erasing one letter uses up one loss: with "g" to eat, the sequence "gg" reaches the
            // device as "?g". The record below holds the "?" too.
            eat_.erase(eaten, 1);
            buf[i] = '?';
          }
          commands.emplace_back(buf[i], device_sent.size());
        }
      }
      write_all(device_, std::string_view(buf, static_cast<size_t>(n)));
    }
    // A hold stops only the forwarding to the recorder; device bytes are still queued and commands
    // still pass.
    if (std::chrono::steady_clock::now() < hold_until) continue;
    while (!queue.empty()) {
      const uint64_t limit = next < actions_.size() ? actions_[next].at : UINT64_MAX;
      // With an action at 100, 60 bytes sent and 70 queued, 40 go out, the action fires, and 30
      // stay queued. Noise is not counted in sent.
      const size_t take = static_cast<size_t>(std::min<uint64_t>(queue.size(), limit - sent));
      write_all(master_, std::string_view(queue).substr(0, take));
      forwarded.append(queue, 0, take);
      queue.erase(0, take);
      sent += take;
      if (sent < limit) break;
      // Actions fire only while device bytes are queued, so one at offset 0 waits for the first
      // byte. A cut skips its own noise, callback and eat.
      Action& a = actions_[next++];
      if (a.cut) {
        std::this_thread::sleep_for(a.hold);  // what came before the cut is read first
        ::kill(device_pid_, SIGKILL);
        line_.close_master();
        return;
      }
      {
        std::lock_guard lock(commands_mutex_);
        eat_ += a.eat;
      }
      write_all(master_, a.noise);
      forwarded += a.noise;
      // Runs on the relay's thread with the bytes up to the offset already written, and must not
      // call stop(), which would join the thread to itself.
      if (a.then) a.then();
      if (a.hold.count() > 0) {
        hold_until = std::chrono::steady_clock::now() + a.hold;
        break;
      }
    }
  }
}

std::vector<std::pair<char, uint64_t>> Relay::commands_now() const {
  std::lock_guard lock(commands_mutex_);
  return commands;
}

bool Relay::wait_passed(char command, size_t n, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto now = commands_now();
    // Works on a copy, so the relay is not blocked during the count. An eaten command was recorded
    // as "?" and does not count.
    if (static_cast<size_t>(std::count_if(now.begin(), now.end(), [&](const auto& c) {
          return c.first == command;
        })) >= n)
      return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// ---- GPX ----

std::string recorder_path() { return TREKBOX_REC; }

GpxCheck check_gpx(const fs::path& file) {
  GpxCheck c;
  const auto lint = trekbox::test::xmllint(file);
  c.well_formed = lint.status == 0;
  c.xmllint_errors = lint.err;
  const auto babel = trekbox::test::gpsbabel_unicsv(file);
  std::istringstream in(babel.out);
  std::string line;
  std::getline(in, line);  // No,Latitude,Longitude,...,Date,Time
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    std::string cell;
    while (std::getline(ls, cell, ',')) f.push_back(cell);
    if (f.size() < 2) continue;
    std::string date = f[f.size() - 2];  // YYYY/MM/DD
    std::replace(date.begin(), date.end(), '/', '-');
    // Date and time are the last two cells: "2024/05/17" and "09:42:10" become
    // "2024-05-17T09:42:10Z", the form point_times() returns.
    c.times.push_back(date + "T" + f.back() + "Z");
  }
  return c;
}

std::vector<std::string> documents_in(const std::string& stream) {
  std::vector<std::string> docs;
  const std::string head = "<?xml", tail = TREKBOX_GPX_FOOTER;
  size_t at = stream.find(head);
  while (at != std::string::npos) {
    const size_t end = stream.find(tail, at);
    const size_t next = stream.find(head, at + 1);
    // A footer found beyond the next header belongs to that later document. With headers at 0 and
    // 493 and the first footer at 900, the first document is bytes 0 to 492.
    if (end == std::string::npos || (next != std::string::npos && next < end)) {
      docs.push_back(stream.substr(at, next == std::string::npos ? std::string::npos : next - at));
    } else {
      docs.push_back(stream.substr(at, end + tail.size() - at));
    }
    at = next;
  }
  return docs;
}

std::vector<std::string> point_times(const std::string& document) {
  std::vector<std::string> out;
  for (size_t at = document.find("<trkpt"); at != std::string::npos; at = document.find("<trkpt", at + 1)) {
    const size_t t = document.find("<time>", at);
    // 26 is the 6 characters of "<time>" plus the 20 of the timestamp, so a time cut off by the
    // end of the document is left out.
    if (t != std::string::npos && t + 26 <= document.size()) out.push_back(document.substr(t + 6, 20));
  }
  return out;
}

std::string with_header_time(std::string document) {
  const auto times = point_times(document);
  const size_t t = document.find("<time>") + 6;
  // A document without trackpoints keeps its zero time.
  if (document.compare(t, 20, "0000-00-00T00:00:00Z") == 0 && !times.empty())
    document.replace(t, 20, times.front());
  return document;
}

const std::string& recorder_version() {
  // The recorder is run once, on the first call, and later calls reuse the answer.
  static const std::string v = [] {
    std::string out = run_command(test::quoted(recorder_path()) + " --version").out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }();
  return v;
}

std::string kept_form(const std::string& document) {
  return track::kept_gpx(track::read_track(document), {recorder_version(), ""});
}

std::string footer() { return TREKBOX_GPX_FOOTER; }

std::vector<fs::path> gpx_files(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    // device.gpx is the simulator's own capture, not a saved track.
    if (e.path().extension() == ".gpx" && e.path().filename() != "device.gpx") out.push_back(e.path());
  }
  // Directory order is unspecified; sorting puts files named for their start time in the order
  // they were recorded.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace trekbox::test
