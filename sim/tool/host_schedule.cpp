/*
 * Turns a text such as 2:A\r,end+1.5:B into commands, each some bytes and the time to send them.
 * parse_schedule cuts the text at commas and each item at its first colon, then reads the time
 * with parse_seconds and the bytes with unescape. The first item that cannot be read ends the
 * parse with a ScheduleError naming it. Commands keep the order of the text, not of their times.
 * Times counted from the log's end stay relative until command_time is given that end.
 */
#include "host_schedule.h"

#include <cmath>
#include <cstdlib>

#include "nmea/replay.h"

namespace trekbox::sim::host {

namespace {

// A non-negative decimal number of seconds, or nullopt-like failure via ok.
bool parse_seconds(std::string_view s, double& out) {
  if (s.empty() || s.size() > 30) return false;
  bool digit = false, point = false;
  // Only digits and one point pass, which keeps out the signs, exponents, "inf" and "nan" that
  // strtod would accept.
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (!digit) return false;
  // strtod needs a terminated string, which a view does not promise, hence the copy.
  out = std::strtod(std::string(s).c_str(), nullptr);
  return std::isfinite(out);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(std::string_view s, const std::string& where) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (i + 1 >= s.size()) throw ScheduleError(where + ": a lone backslash at the end");
    const char e = s[++i];
    switch (e) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        // The bounds are checked first, so a cut-off "\x4" gives -1 for the missing digit and
        // throws.
        const int hi = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
        const int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
        if (hi < 0 || lo < 0) throw ScheduleError(where + ": \\x needs two hexadecimal digits");
        out += static_cast<char>(hi * 16 + lo);
        // Skips both digits; the loop's own step then moves past the second.
        i += 2;
        break;
      }
      default:
        throw ScheduleError(where + ": unknown escape \\" + std::string(1, e) +
                            " (use \\r, \\n, \\t, \\\\ or \\xNN)");
    }
  }
  return out;
}

}  // namespace

std::vector<Command> parse_schedule(std::string_view text) {
  std::vector<Command> out;
  if (text.empty()) return out;
  size_t begin = 0;
  int index = 0;
  while (true) {
    // Splitting comes before unescaping, so a comma to be sent is written \x2c (2 * 16 + 12 = 44).
    const size_t comma = text.find(',', begin);
    const std::string_view item =
        text.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin);
    ++index;
    const std::string where = "host schedule item " + std::to_string(index) + " '" +
                              std::string(item) + "'";
    if (item.empty()) throw ScheduleError(where + ": empty item");
    const size_t colon = item.find(':');
    if (colon == std::string_view::npos)
      throw ScheduleError(where + ": expected TIME:BYTES (no ':')");
    std::string_view time = item.substr(0, colon);
    Command c;
    if (time.substr(0, 3) == "end") {
      c.after_end = true;
      time.remove_prefix(3);
      if (time.empty()) {
        c.seconds = 0;
      } else if (time[0] != '+' || !parse_seconds(time.substr(1), c.seconds)) {
        throw ScheduleError(where + ": time must be SECONDS or end+SECONDS");
      }
    } else if (!parse_seconds(time, c.seconds)) {
      throw ScheduleError(where + ": time must be SECONDS or end+SECONDS");
    }
    // For an end+ time this bounds the offset alone, as the log's end is not known here.
    if (c.seconds > replay::kMaxDeviceSeconds)
      throw ScheduleError(where + ": " + std::string(item.substr(0, colon)) + " s is past the " +
                          std::to_string(static_cast<long long>(replay::kMaxDeviceSeconds)) +
                          " s (about eleven days) a run may last");
    c.bytes = unescape(item.substr(colon + 1), where);
    if (c.bytes.empty()) throw ScheduleError(where + ": no bytes to send");
    out.push_back(std::move(c));
    if (comma == std::string_view::npos) break;
    // After a trailing comma this equals the text's size, so the next item is empty and throws.
    begin = comma + 1;
  }
  return out;
}

// With the log ending at 180 s, end+2.5 gives 182.5, while a plain 2.5 stays 2.5.
double command_time(const Command& c, double log_end_s) {
  return c.after_end ? log_end_s + c.seconds : c.seconds;
}

}  // namespace trekbox::sim::host
