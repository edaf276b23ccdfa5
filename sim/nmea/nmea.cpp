/*
 * Turns NMEA text into values and back. The reading side breaks a log into lines that keep their
 * own line ends, recognises a sentence by its shape, cuts it at the commas and converts the fields
 * into a Fix, where whatever does not parse stays empty. An RMC line creates the Fix and a VTG
 * line may then add to it. The writing side formats a Fix into zero-padded fields of constant
 * width and wraps them with "$" and the checksum. Parsing does not verify checksums; checksum_ok
 * is a separate test for the caller.
 */
#include "nmea.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>

namespace trekbox::sim::nmea {

// Order does not matter to XOR and an empty body gives 0. For "AB", 0x41 ^ 0x42 = 0x03, so
// sentence("AB") yields "$AB*03" and the line end.
uint8_t checksum(std::string_view body) {
  uint8_t x = 0;
  for (char c : body) x ^= static_cast<uint8_t>(c);
  return x;
}

std::string sentence(std::string_view body) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const uint8_t sum = checksum(body);
  std::string s;
  // Six characters surround the body: "$", "*", two hex digits, CR and LF.
  s.reserve(body.size() + 6);
  s += '$';
  s += body;
  s += '*';
  s += kHex[sum >> 4];
  s += kHex[sum & 15];
  s += "\r\n";
  return s;
}

bool checksum_ok(std::string_view line) {
  // The shortest line that passes has an empty body, "$*00" CR LF, which is six bytes; the size
  // test also keeps the subtraction below from wrapping.
  if (line.size() < 6 || line.front() != '$' || !line.ends_with("\r\n")) return false;
  const size_t star = line.size() - 5;
  if (line[star] != '*') return false;
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  const int high = hex(line[star + 1]), low = hex(line[star + 2]);
  // The -1 that hex returns for a bad digit has to be ruled out before the shift combines the two
  // halves.
  return high >= 0 && low >= 0 && (high << 4 | low) == checksum(line.substr(1, star - 1));
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t lf = text.find('\n', begin);
    // The LF belongs to the line it ends, so text ending in LF gives no empty last line: "a\nb"
    // splits into "a\n" and "b".
    const size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.emplace_back(text.substr(begin, end - begin));
    begin = end;
  }
  return lines;
}

LogCuts read_log(std::istream& in, bool& failed, const std::function<void(std::string_view)>& take) {
  LogCuts out;
  size_t lines = 0;
  std::string line;
  uint64_t left_out = 0;  // bytes of the line being read beyond the longest
  // Completes the line gathered so far: restores the line end of a cut line, updates the counts,
  // hands the line over and resets for the next. The view given to `take` points into `line`,
  // which is cleared right after, so a receiver that keeps the text must copy it.
  const auto finish = [&](bool lf, char before_lf) {
    if (left_out > 0) {
      // A cut line keeps the line end it had: LF, or CR LF.
      // Those bytes were counted as left out; they are sent after all.
      if (lf && before_lf == '\r' && line.back() != '\r') {
        // Reached only if the kept part does not already end in CR, so a CR that just fitted is
        // not doubled.
        line += '\r';
        --left_out;
      }
      if (lf) {
        line += '\n';
        --left_out;
      }
      // `lines` is raised only further down, so the line being finished is number lines + 1.
      if (out.lines_cut++ == 0) out.first_cut = lines + 1;
      out.bytes_left_out += left_out;
    }
    ++lines;
    take(line);
    line.clear();
    left_out = 0;
  };
  std::vector<char> piece(1 << 16);
  char last = 0;  // the byte read just before `rest`
  failed = false;
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    // The last read usually comes up short and puts the stream in a failed state, yet gcount still
    // tells how many bytes arrived; they are handled before the loop tests the stream again.
    std::string_view rest(piece.data(), static_cast<size_t>(in.gcount()));
    while (!rest.empty()) {
      const size_t lf = rest.find('\n');
      const size_t take_now = lf == std::string_view::npos ? rest.size() : lf + 1;
      // Room left in the kept part. Once the line is full this is 0, and further bytes are counted
      // but not stored, which bounds the memory a line takes.
      const size_t room = kLongestLogLine - std::min(line.size(), kLongestLogLine);
      line += rest.substr(0, std::min(take_now, room));
      if (take_now > room) left_out += take_now - room;
      // The byte before the LF decides between LF and CR LF. If the LF opens `rest`, that byte was
      // consumed earlier, possibly in the previous piece, and only `last` still has it.
      const char before_lf = lf == std::string_view::npos ? 0 : lf > 0 ? rest[lf - 1] : last;
      last = rest[take_now - 1];
      rest.remove_prefix(take_now);
      if (lf != std::string_view::npos) finish(true, before_lf);
    }
  }
  // An ordinary end of the stream sets the fail bit too, so only the bad bit tells a real read
  // error.
  failed = in.bad();
  if (!line.empty() || left_out > 0) finish(false, 0);
  return out;
}

LogLines read_log(std::istream& in, bool& failed) {
  LogLines out;
  static_cast<LogCuts&>(out) = read_log(in, failed, [&out](std::string_view line) { out.lines.emplace_back(line); });
  return out;
}

namespace {
bool is_upper_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
}  // namespace

// The result is a view into `line`, valid only as long as the caller's text. The comma at index 6
// forces an address of exactly five characters.
std::string_view sentence_type(std::string_view line) {
  if (line.size() < 7 || line[0] != '$' || line[6] != ',') return {};
  for (int i = 1; i <= 5; ++i) {
    if (!is_upper_alnum(line[i])) return {};
  }
  return line.substr(3, 3);
}

std::vector<std::string_view> fields(std::string_view line) {
  if (!line.empty() && line[0] == '$') line.remove_prefix(1);
  const size_t star = line.find('*');
  // Everything from the first "*" goes, line end included, so the trimming below matters only for
  // lines without a checksum.
  if (star != std::string_view::npos) line = line.substr(0, star);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::vector<std::string_view> out;
  size_t begin = 0;
  while (true) {
    const size_t comma = line.find(',', begin);
    if (comma == std::string_view::npos) {
      // The rest after the last comma is pushed even if empty, so there is at least one field and
      // "a," gives two.
      out.push_back(line.substr(begin));
      break;
    }
    out.push_back(line.substr(begin, comma - begin));
    begin = comma + 1;
  }
  return out;
}

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A plain decimal number ("12.5", "005.50", "-3"); nullopt for anything else.
std::optional<double> number(std::string_view s) {
  // 31 characters and the closing zero just fill `buf`. The scan that follows turns away forms
  // strtod would accept, such as "1e5", "inf", hexadecimal or leading blanks.
  if (s.empty() || s.size() > 31) return std::nullopt;
  size_t i = 0;
  if (s[0] == '-' || s[0] == '+') i = 1;
  bool digit = false, point = false;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      digit = true;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  char buf[32];
  s.copy(buf, s.size());
  buf[s.size()] = 0;
  return std::strtod(buf, nullptr);
}

// ddmm.mmmm (latitude, `deg_digits` 2) or dddmm.mmmm (longitude, 3) and a
// hemisphere letter into signed degrees.
std::optional<double> coordinate(std::string_view value, std::string_view hemi, int max_deg) {
  const auto v = number(value);
  if (!v || *v < 0 || hemi.size() != 1) return std::nullopt;
  // The hundreds are the degrees: 4807.038 gives 48 degrees and 7.038 minutes, so 48 + 7.038 / 60
  // = 48.1173.
  const double deg = std::floor(*v / 100.0);
  const double min = *v - deg * 100.0;
  if (min >= 60.0 || deg > max_deg) return std::nullopt;
  double d = deg + min / 60.0;
  // The whole degrees may equal the limit, so the minutes need this second test: 9000.5 passes as
  // 90 degrees but comes to more than 90.
  if (d > max_deg) return std::nullopt;
  const char h = hemi[0];
  if (h == 'S' || h == 'W') {
    d = -d;
  } else if (h != 'N' && h != 'E') {
    return std::nullopt;
  }
  return d;
}

// Lets a sentence cut short read as one with empty fields, which the converters turn into missing
// values.
std::string_view field_at(const std::vector<std::string_view>& f, size_t i) {
  return i < f.size() ? f[i] : std::string_view{};
}

}  // namespace

std::optional<double> time_of_day(std::string_view field) {
  if (field.size() < 6 || !all_digits(field.substr(0, 6))) return std::nullopt;
  const int h = (field[0] - '0') * 10 + (field[1] - '0');
  const int m = (field[2] - '0') * 10 + (field[3] - '0');
  const int s = (field[4] - '0') * 10 + (field[5] - '0');
  // Second 60 is let through for a leap second.
  if (h > 23 || m > 59 || s > 60) return std::nullopt;
  double frac = 0;
  if (field.size() > 6) {
    // all_digits refuses an empty string, so "123519." is no time, while "123519.5" gives 43200 +
    // 2100 + 19.5 = 45319.5.
    if (field[6] != '.' || !all_digits(field.substr(7))) return std::nullopt;
    double scale = 0.1;
    for (size_t i = 7; i < field.size(); ++i, scale /= 10) frac += (field[i] - '0') * scale;
  }
  return h * 3600.0 + m * 60.0 + s + frac;
}

std::optional<Fix> parse_rmc(std::string_view line) {
  if (sentence_type(line) != "RMC") return std::nullopt;
  const auto f = fields(line);
  Fix fix;
  fix.time_of_day = time_of_day(field_at(f, 1));
  fix.valid = field_at(f, 2) == "A";
  fix.lat_deg = coordinate(field_at(f, 3), field_at(f, 4), 90);
  fix.lon_deg = coordinate(field_at(f, 5), field_at(f, 6), 180);
  fix.speed_knots = number(field_at(f, 7));
  fix.course_deg = number(field_at(f, 8));
  const auto date = field_at(f, 9);
  if (date.size() == 6 && all_digits(date)) fix.date = std::string(date);
  // A fix without a position cannot be rendered as valid.
  if (!fix.lat_deg || !fix.lon_deg) fix.valid = false;
  return fix;
}

bool merge_vtg(std::string_view line, Fix& fix) {
  if (sentence_type(line) != "VTG") return false;
  const auto f = fields(line);
  // NMEA 2.3 style: course,T,course,M,knots,N,kmh,K[,mode]. Some receivers leave
  // out the unit letters; then the values stand at 1, 2, 3, 4.
  std::optional<double> course, knots, kmh;
  // One unit letter in its place is enough to choose the long layout.
  if (field_at(f, 2) == "T" || field_at(f, 4) == "M" || field_at(f, 6) == "N" ||
      field_at(f, 8) == "K") {
    course = number(field_at(f, 1));
    knots = number(field_at(f, 5));
    kmh = number(field_at(f, 7));
  } else {
    course = number(field_at(f, 1));
    knots = number(field_at(f, 3));
    kmh = number(field_at(f, 4));
  }
  // Only values that were read replace what the fix holds; an empty VTG field leaves the RMC value
  // alone.
  if (course) fix.course_deg = course;
  if (kmh) {
    fix.speed_kmh = kmh;
  } else if (knots) {
    fix.speed_kmh = *knots * 1.852;
  }
  // Speed in knots from the RMC wins over the one in the VTG.
  if (knots && !fix.speed_knots) fix.speed_knots = knots;
  return true;
}

std::string ddd_d(double v) {
  // Clamped before rounding: a value beyond what a long holds would not round.
  const double t = v * 10.0;
  // Working in whole tenths lets rounding carry: 9.96 becomes 100 tenths and prints "010.0".
  // Negative values and NaN fail the comparison and give 0.
  const long tenths = t > 0 ? std::lround(std::min(t, 9999.0)) : 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%03ld.%01ld", tenths / 10, tenths % 10);
  return buf;
}

std::string degrees_minutes(double deg_abs, int deg_digits) {
  // Rounding the whole angle once, before splitting it, keeps the minutes below 60: 48.99999999
  // becomes 29400000 units and prints "4900.0000", not "4860.0000".
  long long total = std::llround(deg_abs * 600000.0);  // ten-thousandths of a minute
  const long long deg = total / 600000;
  const long long rem = total % 600000;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%0*lld%02lld.%04lld", deg_digits, deg, rem / 10000, rem % 10000);
  return buf;
}

std::string hhmmss_sss(double tod) {
  // Wrapping after rounding sends 86399.9996 to "000000.000" instead of hour 24. The remainder of
  // a negative time is negative, hence the day added next.
  long long ms = std::llround(tod * 1000.0) % 86'400'000;
  if (ms < 0) ms += 86'400'000;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02lld%02lld%02lld.%03lld", ms / 3'600'000, ms / 60'000 % 60,
                ms / 1000 % 60, ms % 1000);
  return buf;
}

std::string render_rmc(const Fix& fix) {
  const double lat = fix.lat_deg.value_or(0.0);
  const double lon = fix.lon_deg.value_or(0.0);
  double course = fix.course_deg.value_or(0.0);
  // fmod keeps the sign, so -90 stays -90 until 360 is added and it becomes 270.
  course = std::fmod(course, 360.0);
  if (course < 0) course += 360.0;
  // A course such as 359.96 would print as "360.0" after rounding to tenths; it is north, so it
  // becomes 0.
  if (std::lround(course * 10.0) >= 3600) course = 0.0;
  const double knots = fix.speed_knots ? *fix.speed_knots
                                       : (fix.speed_kmh ? *fix.speed_kmh / 1.852 : 0.0);
  std::string body = "GPRMC,";
  body += hhmmss_sss(fix.time_of_day.value_or(0.0));
  body += fix.valid ? ",A," : ",V,";
  body += degrees_minutes(std::fabs(lat), 2);
  body += lat < 0 ? ",S," : ",N,";
  body += degrees_minutes(std::fabs(lon), 3);
  body += lon < 0 ? ",W," : ",E,";
  body += ddd_d(knots);
  body += ',';
  body += ddd_d(course);
  body += ',';
  body += fix.date.value_or("000000");
  body += fix.valid ? ",,,A" : ",,,N";
  return sentence(body);
}

std::string render_vtg(const Fix& fix) {
  double course = fix.course_deg.value_or(0.0);
  course = std::fmod(course, 360.0);
  if (course < 0) course += 360.0;
  if (std::lround(course * 10.0) >= 3600) course = 0.0;
  const double kmh = fix.speed_kmh ? *fix.speed_kmh
                                   : (fix.speed_knots ? *fix.speed_knots * 1.852 : 0.0);
  // With both speeds present each prints as it stands; with one, the other is derived at 1.852
  // km/h to the knot.
  const double knots = fix.speed_knots ? *fix.speed_knots : kmh / 1.852;
  std::string body = "GPVTG,";
  body += ddd_d(course);
  body += ",T,,M,";
  body += ddd_d(knots);
  body += ",N,";
  body += ddd_d(kmh);
  body += fix.valid ? ",K,A" : ",K,N";
  return sentence(body);
}

}  // namespace trekbox::sim::nmea
