// trekbox-sim's command line: the options as given, and the session and the
// outputs they ask for.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "session.h"

namespace trekbox::sim {

// A problem with what the user asked for: one line, exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string nmea;
  bool reformat = false;
  std::optional<std::string> host;
  std::optional<double> until;
  std::optional<double> fault_at;
  std::optional<double> pace;  // device seconds per wall second in real time
  double start = 1.0;
  bool no_crystal = false;
  std::string image;  // an ARM ELF for the emulated core; empty: the built-in firmware
  std::string gpx, screen, screens, lamps, summary;
  std::string track, html;  // the kept GPX 1.1 file and the page with the ride
  std::string out_folder;  // the folder for all seven when none is named
  bool realtime = false, gps_pty = false, host_pty = false, live = false, quiet = false;
  std::optional<uint16_t> gdb;  // serve GDB on this port (with an image)
  bool exact = false;
  std::string write_demo;  // write the demo route here and stop

  // Real time with a person or a program at the other end: no default end.
  bool interactive() const { return live || gps_pty || host_pty; }
  bool any_output() const {
    return !gpx.empty() || !screen.empty() || !screens.empty() || !lamps.empty() || !summary.empty() ||
           !track.empty() || !html.empty();
  }
};

// The command's description, options and help on `options`.
void describe(CLI::App& app, Options& options);

using replay::kMaxDeviceSeconds;
// The fastest --pace: every core runs flat out long before it, so a larger
// factor is a typing error, not a wish.
constexpr double kMaxPace = 1000;

// A parse error of the command line in the tool's own words, pointing to --help.
std::string parse_error_words(const CLI::ParseError& e);

// What the options ask the session to do. `source` is set to what the log
// is ("demo route", a file name, ...). Throws UsageError.
SessionConfig session_config(const Options& options, std::string& source);

}  // namespace trekbox::sim
