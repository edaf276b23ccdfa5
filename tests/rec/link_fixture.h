// The recorder's world for its tests: the firmware on the simulated board
// behind a real pseudo-terminal, an optional relay between the two that
// records, holds, injects line noise or cuts the link, the recorder itself
// run as a user runs it (plain or under a terminal), and the GPX consumers
// that read what it saved.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace trekbox::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A short receiver log in the firmware's fixed-width layout: `epochs` fixes
// at 1 Hz, moving, from 09:42:10 UTC on 17 May 2024, south and west of
// Greenwich if asked; the epochs from `void_from` on for `void_count` have no
// fix.
std::string nmea_log(int epochs, bool south_west = false, int void_from = 0, int void_count = 0);

// A pseudo-terminal: the master end for the test, the slave's path for a program.
struct PtyPair {
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  void close_master();
  int master = -1, slave = -1;
  std::string path;
};

// A child process with its output in files; killed when destroyed.
class Process {
 public:
  // `argv[0]` is the program's path. With `terminal` the child runs on a
  // pseudo-terminal (standard input, output and error) that the test drives.
  Process(const std::vector<std::string>& argv, const fs::path& cwd, bool terminal = false);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig);
  // The exit status (or 128 + signal); nullopt if it has not ended by then.
  std::optional<int> wait(std::chrono::milliseconds timeout = 60s);
  // Standard output and error as written so far (the terminal's text for a
  // terminal child).
  std::string out() const;
  std::string err() const;
  // Waits until the output or error holds `text`; false on timeout.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 10s);
  // Types on the terminal.
  void type(const std::string& keys);
  // The terminal's mode now, and a mode set on it (as a shell sets its own).
  termios terminal_mode() const;
  void set_terminal_mode(const termios& mode);

 private:
  void pump() const;  // the terminal's text into transcript_
  pid_t pid_ = -1;
  fs::path out_, err_;
  std::unique_ptr<PtyPair> terminal_;
  int master_ = -1;
  mutable std::string transcript_;
  std::optional<int> status_;
};

// trekbox-sim with its host port on a pseudo-terminal.
class Simulator {
 public:
  // `log` is written to `folder`; `schedule` is what the host schedule sends
  // besides the recorder (empty: nothing). The simulator's capture of every
  // byte the host received goes to folder/device.gpx when it is stopped.
  // With `watch_receiver` the GPS port is a pseudo-terminal too, on which the
  // test sees each receiver line as it goes out (wait_epochs). The log's
  // first epoch goes out at `start_s` of device time.
  Simulator(const fs::path& folder, const std::string& log, const std::string& schedule = "",
            double until_s = 30, bool watch_receiver = false, double start_s = 1.0);
  ~Simulator();
  const std::string& port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  // Waits until the receiver has begun `n` more epochs (its $GPRMC lines)
  // than it had when called: the device has converted the fixes before them.
  bool wait_epochs(int n, std::chrono::milliseconds timeout = 40s);
  // Stops it (as Ctrl-C does) and returns every byte the device sent.
  std::string stop();

 private:
  fs::path folder_;
  std::unique_ptr<Process> process_;
  std::string port_;
  int receiver_ = -1;     // the GPS port's pseudo-terminal, read by the test
  // The $GPRMC lines the receiver has begun so far (reading what it sent).
  size_t epochs_sent();
  std::string received_;  // what the receiver sent so far
};

// A pseudo-terminal between the simulator's port and the recorder, copying
// both ways. Actions fire when the count of device bytes forwarded reaches
// their offset.
class Relay {
 public:
  struct Action {
    Action(uint64_t at_, std::string noise_ = "", std::function<void()> then_ = nullptr,
           std::chrono::milliseconds hold_ = 0ms, bool cut_ = false, std::string eat_ = "")
        : at(at_), noise(std::move(noise_)), then(std::move(then_)), hold(hold_), cut(cut_),
          eat(std::move(eat_)) {}
    uint64_t at;                     // device bytes forwarded before it fires
    std::string noise;               // bytes slipped in on the line
    std::function<void()> then;      // e.g. signal the recorder
    std::chrono::milliseconds hold{0};  // forward nothing more for this long
    bool cut = false;                // then kill the device and close the line
    std::string eat;                 // from then on, each of these letters is lost once (below)
  };
  // Each letter of `eat` is lost on the line the first time the recorder
  // sends it (the device gets "?" instead), as line noise can take a command.
  Relay(const std::string& device_port, pid_t device, std::vector<Action> actions, std::string eat = "");
  ~Relay();
  const std::string& port() const { return line_.path; }
  // Ends the copying; the records below are complete afterwards.
  void stop();

  std::string device_sent;   // as read from the device
  std::string forwarded;     // as written to the recorder, noise included
  // Each command byte the device got, with the count of device bytes read
  // when it passed (read them after stop(), or through commands_now()).
  std::vector<std::pair<char, uint64_t>> commands;
  std::vector<std::pair<char, uint64_t>> commands_now() const;
  // Waits until the device has got `n` bytes equal to `command`.
  bool wait_passed(char command, size_t n = 1, std::chrono::milliseconds timeout = 40s) const;

 private:
  void run();
  std::vector<Action> actions_;
  std::string eat_;
  mutable std::mutex commands_mutex_;
  pid_t device_pid_;
  PtyPair line_;
  int device_ = -1, master_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// trekbox-rec's path.
std::string recorder_path();

// A saved file read by the GPX consumers: xmllint's verdict and the
// trackpoints' times as gpsbabel reads them.
struct GpxCheck {
  bool well_formed;
  std::string xmllint_errors;
  std::vector<std::string> times;  // gpsbabel, in order
};
GpxCheck check_gpx(const fs::path& file);

// The documents in a stream of device bytes: from each header's first byte to
// its footer's last, or to the end of the stream.
std::vector<std::string> documents_in(const std::string& stream);
// A document as the recorder saves it: the zero header time replaced by the
// first trackpoint's.
std::string with_header_time(std::string document);
// The recorder's version line, as the kept file's creator names it.
const std::string& recorder_version();
// A document as the recorder keeps it by default: the GPX 1.1 file made from
// the device's bytes, unnamed (so named for its start).
std::string kept_form(const std::string& document);
// The trackpoint times of a document, in order.
std::vector<std::string> point_times(const std::string& document);
// The footer the device sends.
std::string footer();

// The GPX files in a folder, sorted by name.
std::vector<fs::path> gpx_files(const fs::path& folder);

}  // namespace trekbox::test
