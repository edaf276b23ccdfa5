// One run of the device on the desk: the log's lines at their times into the
// GPS port, the host's bytes into the host port, the firmware running in
// virtual (or wall-clock) time, and what the run observed on the wires.
#pragma once

#include <chrono>
#include <compare>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "lcd/animation.h"
#include "host_schedule.h"
#include "nmea/replay.h"

namespace trekbox::sim {

using simchip::Picos;

struct SessionConfig {
  replay::EpochLog epochs;             // what the receiver sends
  double start_s = 1.0;                // first epoch, after power-on
  std::vector<host::Command> host;     // what the host sends, and when
  std::optional<double> until_s;       // stop here; default: when the run is done
  bool open_ended = false;             // no default end: run until stop() (live, ptys)
  bool crystal = true;
  bool realtime = false;               // device time follows the wall clock
  double pace = 1.0;                   // with realtime: device seconds per wall second
  bool record_frames = false;          // keep the glass over time (for the GIF)
  std::optional<double> fault_at_s;    // a HardFault raised at this device time
  bool skip_repeats = true;            // skip the stretches that repeat exactly
  std::vector<std::string> warnings;   // about the input, said before the run
};

// What the run did, from what crossed the wires (and, for the core, the
// Board's reading of the firmware).
struct SessionStats {
  size_t epochs_total = 0;
  size_t epochs_sent = 0;
  size_t lines_sent = 0;           // complete lines on the GPS line
  size_t sentences_stored = 0;     // of those, sound $GPRMC and $GPVTG: what the receiver keeps
  size_t sentences_ignored = 0;    // sound sentences of other types
  size_t sentences_dropped = 0;    // the rest: checksum wrong or missing, no CR LF, too long
  std::string why_nothing;         // why the host got no trackpoint, when it asked and got none
  size_t conversions = 0;          // trackpoints of a new fix: each differs from the one before
  size_t trackpoints_sent = 0;
  size_t trackpoints_resent = 0;   // the one before again (a "g" after a pause)
  size_t documents = 0;            // documents begun on the host line
  bool document_complete = false;  // the last one ended with its footer
  double device_time_s = 0;
  double wall_time_s = 0;
  bool halted = false;
  std::string halt_site;
  std::string core;                // "native" or "emulated"
  std::vector<std::string> chip_faults;
  uint64_t gps_overruns = 0;
};

// What a document on the host line holds, read from its bytes.
struct HostLineCount {
  size_t documents = 0;
  size_t trackpoints = 0;          // whole ones
  size_t resent_trackpoints = 0;   // whole ones equal to the one before in their document
  bool last_complete = false;
};
HostLineCount count_host_line(std::string_view host);

class Session {
 public:
  // The longest the default end waits for the host link to finish, after the
  // last epoch and the last command.
  static constexpr double kSettleBound_s = 10.0;
  static constexpr double kAfterDone_s = 0.2;
  static constexpr double kStep_s = 0.005;

  explicit Session(SessionConfig config);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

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

  Picos now() const { return board_.now(); }
  // Device time the run is expected to end at, if known yet.
  std::optional<double> expected_end_s() const;
  // The latest the run can end without --until: the default end's bound.
  double latest_end_s() const { return work_end_s_ + kSettleBound_s + kAfterDone_s; }

  // With realtime: the wall time by which the device fell behind the wall
  // clock (the core too slow, or held by a debugger), and how many times.
  double behind_s() const { return behind_s_; }
  size_t times_behind() const { return times_behind_; }

  SessionStats stats() const;
  const lcd::GlassAnimation& animation() const { return animation_; }
  const sim::Board& board() const { return board_; }

 private:
  void feed(Picos until);
  void observe();
  Picos quiet_step(Picos next) const;
  Picos grid_ = 0;  // the end of the last step

  sim::Board board_;
  SessionConfig config_;
  // The log as it came, each epoch with its start; a line's place on the wire
  // follows from them (the bytes of its epoch before it), so that no second
  // copy of the log, nor a record per line, is held.
  replay::EpochLog epochs_;
  std::vector<Picos> starts_;
  double baud_ = 9600;
  struct Cursor {
    size_t epoch = 0;
    size_t sent = 0;  // bytes of the epoch before the line: where the line begins
    auto operator<=>(const Cursor& o) const = default;
  };
  bool at_end(const Cursor& c) const { return c.epoch >= epochs_.size(); }
  std::string_view line_at(const Cursor& c) const { return epochs_.lines(c.epoch).line_at(c.sent); }
  Picos line_start(const Cursor& c) const { return starts_[c.epoch] + replay::wire_time(c.sent, baud_); }
  void advance(Cursor& c) const;
  void skip_empty(Cursor& c) const;
  Cursor next_line_;   // the next line to hand to the receiver
  Cursor taken_line_;  // the next line take_gps_sent hands out
  std::vector<std::pair<Picos, std::string>> commands_;  // sorted by time
  size_t next_command_ = 0;
  double work_end_s_ = 0;  // log and host schedule on the wire
  std::optional<Picos> end_;
  bool stopped_ = false;
  bool finished_ = false;

  std::chrono::steady_clock::time_point wall_start_;
  // With realtime: the wall-clock instant of device time zero, moved on by
  // every hold-up longer than kMaxLag.
  std::chrono::steady_clock::time_point pace_origin_;
  static constexpr std::chrono::milliseconds kMaxLag{100};
  double wall_end_s_ = 0;
  double behind_s_ = 0;
  size_t times_behind_ = 0;

  std::string outside_gps_;  // bytes that came in from outside the log

  lcd::GlassAnimation animation_;
  lcd::Glass pending_glass_;
  double pending_since_ = 0;
  bool have_pending_ = false;
  uint64_t pending_changes_ = 0;  // the display's glass changes at the last look
  bool pending_taken_ = false;    // that look gave the animation the pending glass
};

}  // namespace trekbox::sim
