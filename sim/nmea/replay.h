// The receiver's own timing for a log: its lines grouped into epochs, each
// epoch placed on the device's clock, and the lines of an epoch back to back on
// the 9600 baud 8N1 line.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "simchip/time.h"

namespace trekbox::sim::replay {

using simchip::kPicosPerSecond;
using simchip::Picos;

// The longest run, in device seconds, that any time entering a session (an
// option, the host's schedule, the log's own times) may reach: the clock
// counts picoseconds in 63 bits, some hundred days; a run this long takes
// days already.
constexpr double kMaxDeviceSeconds = 1e6;

// A log whose times would place an epoch past kMaxDeviceSeconds; what() says
// which epoch and where.
struct TimeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One epoch: the lines a receiver sends for one fix, beginning at the sentence
// it sends first in each (its RMC by default, of any talker). Lines before the
// first such sentence belong to the first epoch. A line's sentence is the text
// from its last "$", as the firmware resyncs there: noise without a line end
// before a sentence does not hide it.
struct Epoch {
  std::vector<std::string> lines;    // verbatim, line ends included
  std::optional<double> time_of_day;  // from the RMC, seconds since midnight
  std::optional<std::string> date;    // from the RMC, ddmmyy as sent
};

// `first` is the sentence type that opens an epoch ("RMC", "GGA", ...).
// The lines move into the epochs.
std::vector<Epoch> group_epochs(std::vector<std::string> lines, std::string_view first = "RMC");

// A line on the wire.
struct TimedLine {
  Picos start;   // first start bit
  Picos end;     // last stop bit
  size_t epoch;  // index of its epoch
  std::string bytes;
};

struct Timing {
  double start_s = 1.0;   // first epoch, seconds after power-on
  double baud = 9600.0;   // 8N1: ten bit times per byte
};

// Epoch start times: the first at `start_s`; each later one after the
// difference of its RMC time of day and that of the latest epoch whose time
// could be read. An unreadable time counts as the last interval (1 s at first);
// a time that repeats or goes back also takes the last interval, and so does a
// step back with a new date (a receiver that has found the day: no gap to be
// read from its clock); a step back of more than 12 h on the same date (or
// without one) is a midnight wrap and adds 24 h. An epoch still on the wire
// when the next would start delays it: the next starts when the line is free,
// and later epochs follow from there. Throws TimeError when an epoch would
// start or end past kMaxDeviceSeconds.
std::vector<Picos> epoch_starts(const std::vector<Epoch>& epochs, const Timing& timing);

// Every line with its time on the wire, in order.
std::vector<TimedLine> schedule(const std::vector<Epoch>& epochs, const Timing& timing);

// Time on the wire of `bytes` bytes at `baud`, 8N1.
Picos wire_time(size_t bytes, double baud);

// Re-renders each epoch as one fixed-width $GPRMC and one $GPVTG built from its
// RMC and VTG of any talker. A void fix keeps the last valid position; an
// unreadable time continues from the last one by the last interval; a missing
// date is the last one seen. Epochs without an RMC line are dropped.
std::vector<Epoch> reformat(const std::vector<Epoch>& epochs);

}  // namespace trekbox::sim::replay
