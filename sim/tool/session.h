// One run of the device on the desk: the log's lines at their times into the
// GPS port, the host's bytes into the host port, the firmware running in
// virtual (or wall-clock) time, and what the run observed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "desk.h"
#include "glass_gif.h"
#include "host_schedule.h"
#include "replay.h"

namespace trekbox {

struct SessionConfig {
  std::vector<replay::Epoch> epochs;   // what the receiver sends
  double start_s = 1.0;                // first epoch, after power-on
  std::vector<host::Command> host;     // what the host sends, and when
  std::optional<double> until_s;       // stop here; default: when the run is done
  bool open_ended = false;             // no default end: run until stop() (live, ptys)
  bool crystal = true;
  bool realtime = false;               // device time follows the wall clock
  bool record_frames = false;          // keep the glass over time (for the GIF)
  std::optional<double> fault_at_s;    // a HardFault raised at this device time
};

struct SessionStats {
  size_t epochs_total = 0;
  size_t epochs_sent = 0;
  size_t lines_sent = 0;        // complete lines the receiver got
  uint32_t sentences_stored = 0;
  uint64_t conversions = 0;     // fixes the firmware turned into a trackpoint
  size_t trackpoints_sent = 0;
  size_t documents = 0;         // documents begun on the host link
  bool document_complete = false;  // the last one ended with its footer
  double device_time_s = 0;
  double wall_time_s = 0;
  bool halted = false;
  std::string halt_site;
  std::vector<std::string> chip_faults;
  uint64_t gps_overruns = 0;
};

class Session {
 public:
  // The longest the default end waits for the host link to finish, after the
  // last epoch and the last command.
  static constexpr double kSettleBound_s = 10.0;
  static constexpr double kAfterDone_s = 0.2;
  static constexpr double kStep_s = 0.005;

  Session(Desk& desk, SessionConfig config);

  // Powers the board on.
  void start();
  // Runs one step; false once the run has ended (end reached, core halted or
  // stop() called).
  bool step();
  void stop() { stopped_ = true; }

  // Bytes from outside (a key, a pseudo-terminal) into a port, now.
  void host_bytes_now(std::string_view bytes);
  void gps_bytes_now(std::string_view bytes);

  // The log's bytes that have gone out on the GPS line since the last call
  // (whole lines, once their first bit is on the wire).
  std::string take_gps_sent();

  Picos now() const { return desk_.now(); }
  // Device time the run is expected to end at, if known yet.
  std::optional<double> expected_end_s() const;
  // Device time by which the log and the host schedule are done.
  double log_end_s() const { return log_end_s_; }

  SessionStats stats() const;
  const GlassAnimation& animation() const { return animation_; }
  Desk& desk() { return desk_; }

 private:
  void feed(Picos until);
  void observe();

  Desk& desk_;
  SessionConfig config_;
  std::vector<replay::TimedLine> lines_;
  size_t next_line_ = 0;
  size_t taken_line_ = 0;  // lines handed out by take_gps_sent
  std::vector<std::pair<Picos, std::string>> commands_;  // sorted by time
  size_t next_command_ = 0;
  double log_end_s_ = 0;
  double work_end_s_ = 0;  // log and host schedule on the wire
  std::optional<Picos> end_;
  bool stopped_ = false;
  bool finished_ = false;

  std::chrono::steady_clock::time_point wall_start_;
  double wall_end_s_ = 0;

  std::string last_point_;     // trackpoint template as last seen
  std::string counted_point_;  // the one last counted as a conversion
  uint64_t conversions_ = 0;
  size_t extra_lines_ = 0;  // lines that came in from outside the log

  GlassAnimation animation_;
  lcd::Glass pending_glass_;
  double pending_since_ = 0;
  bool have_pending_ = false;
};

}  // namespace trekbox
