// NMEA 0183 text as the tool handles it: lines kept verbatim, fields read by
// comma for re-rendering, and the fixed-width RMC/VTG layout the firmware reads
// at fixed character positions.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trekbox::sim::nmea {

// XOR of the characters of `body` (the text between "$" and "*").
uint8_t checksum(std::string_view body);

// "$" body "*hh" CR LF with the upper-case checksum.
std::string sentence(std::string_view body);

// The line is "$" body "*hh" CR LF, hh (either case) the checksum of body.
bool checksum_ok(std::string_view line);

// Splits text into lines, each ending after its LF and kept byte for byte
// (CR LF, LF alone, whatever the file has). A last fragment without LF is a
// line of its own.
std::vector<std::string> split_lines(std::string_view text);

// The longest line a log may hand the receiver: NMEA 0183 allows 82
// characters and receivers' own sentences stay within a few hundred, so a
// longer "line" is noise or binary data, which the firmware drops anyway.
inline constexpr size_t kLongestLogLine = 4096;

// A log read from a stream, line by line as split_lines splits it, with each
// line longer than kLongestLogLine cut to its first kLongestLogLine bytes and
// its line end (LF, or CR LF if it had one), so that however large the
// file, a line stays small. What the cuts left out:
struct LogCuts {
  size_t lines_cut = 0;
  size_t first_cut = 0;         // the number (from 1) of the first line cut
  uint64_t bytes_left_out = 0;  // by the cuts
};
// Reads `in` to its end, a piece at a time, and hands each line to `take` as
// soon as it is whole, so that whoever keeps the lines holds the log once.
// Sets `failed` if reading failed (not at the end of the stream).
LogCuts read_log(std::istream& in, bool& failed, const std::function<void(std::string_view)>& take);
// The same, every line kept.
struct LogLines : LogCuts {
  std::vector<std::string> lines;
};
LogLines read_log(std::istream& in, bool& failed);

// The sentence type of a line: "RMC" for "$GPRMC,..." or "$GNRMC,...", i.e.
// the three characters after a "$" and a two-letter talker; empty if the line
// does not look like that.
std::string_view sentence_type(std::string_view line);

// The comma-separated fields of a sentence line, without "$", the checksum and
// the line end. Field 0 is the address ("GPRMC").
std::vector<std::string_view> fields(std::string_view line);

// Seconds since midnight from an hhmmss[.sss] field, if it reads as a time.
std::optional<double> time_of_day(std::string_view field);

// A fix as read from one epoch's RMC (and VTG, if any), by fields.
struct Fix {
  std::optional<double> time_of_day;  // seconds since midnight
  std::optional<std::string> date;    // ddmmyy, six digits
  bool valid = false;                 // RMC status A
  std::optional<double> lat_deg;      // signed: south negative
  std::optional<double> lon_deg;      // signed: west negative
  std::optional<double> speed_knots;
  std::optional<double> course_deg;
  std::optional<double> speed_kmh;    // from VTG, if it had one
};

// Reads an RMC line of any talker; nullopt if it is not one.
std::optional<Fix> parse_rmc(std::string_view line);
// Adds a VTG line's speed (km/h; knots converted if km/h is missing) and
// course to `fix`; false if it is not a VTG line.
bool merge_vtg(std::string_view line, Fix& fix);

// The fields of the fixed-width layout:
// ddd.d, the value rounded to a tenth and clamped to 0..999.9;
std::string ddd_d(double v);
// degrees and minutes with four decimals, `deg_digits` digits of degrees
// (2 for a latitude, 3 for a longitude) of the absolute value `deg_abs`;
std::string degrees_minutes(double deg_abs, int deg_digits);
// hhmmss.sss of a time of day in seconds (wrapped into one day).
std::string hhmmss_sss(double tod);

// The fixed-width $GPRMC the firmware reads:
//   $GPRMC,hhmmss.sss,A,ddmm.mmmm,N,dddmm.mmmm,E,ddd.d,ddd.d,ddmmyy,,,A*hh CR LF
// Missing values render as zeros; a void fix has status V and mode N.
std::string render_rmc(const Fix& fix);
// The fixed-width $GPVTG: $GPVTG,ddd.d,T,,M,ddd.d,N,ddd.d,K,A*hh CR LF.
std::string render_vtg(const Fix& fix);

}  // namespace trekbox::sim::nmea
