// The bytes the host sends and when: "TIME:BYTES,TIME:BYTES,...". TIME is
// seconds of device time or "end+S", S seconds after the last epoch of the log
// has been sent; BYTES are literal with \r, \n, \t, \\ and \xNN escapes (a comma
// inside BYTES is written \x2C).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace trekbox::sim::host {

struct Command {
  bool after_end = false;  // seconds counts from the end of the log
  double seconds = 0;
  std::string bytes;
};

// A schedule that cannot be read; what() names the item and the problem.
class ScheduleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses a schedule; an empty text is a host that sends nothing.
std::vector<Command> parse_schedule(std::string_view text);

// Device time of each command once the end of the log is known, in seconds.
double command_time(const Command& c, double log_end_s);

// The default: start recording half a second after power-on, end one second
// after the log.
inline constexpr std::string_view kDefaultSchedule = "0.5:g,end+1:e";

}  // namespace trekbox::sim::host
