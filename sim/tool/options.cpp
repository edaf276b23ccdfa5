/*
 * Turns the command line into the configuration of a run. describe() ties the options to the
 * fields of Options, parse_error_words() rewords what CLI11 says when parsing fails, and
 * session_config() reads the log, checks the values against each other and fills a SessionConfig.
 * Checks on one value's form mostly sit with its option, while ranges in device time and
 * combinations of options are checked in session_config(). What it cannot accept is thrown as
 * UsageError with a message naming the option or file; oddities the run can live with become
 * warnings in the config.
 */
#include "options.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <vector>

#include "demo_route.h"
#include "nmea/nmea.h"

namespace trekbox::sim {

namespace fs = std::filesystem;

// The options are bound by reference: parsing writes straight into `a`, so it must outlive the
// parse. An option not given leaves its field as it was, and the defaults named in the help texts
// are applied elsewhere.
void describe(CLI::App& app, Options& a) {
  app.description(
      "trekbox-sim: runs the trekbox firmware on the simulated board against a GPS log and the\n"
      "host's commands, and writes what the real device would have produced.\n"
      "With no options: replays the built-in demo route and writes track.gpx, kept.gpx,\n"
      "track.html, screen.png, screens.gif, lamps.csv and summary.json into ./trekbox-out/ (also\n"
      "whenever no output option is given, except with --live or a pseudo-terminal).\n"
      "Exit status: 0 done, 2 a bad input, output, schedule or option, 3 the core halted.");
  app.name("trekbox-sim");
  app.set_version_flag("--version", std::string("trekbox-sim ") + TREKBOX_VERSION, "the version, and stop");
  app.add_option("--nmea", a.nmea,
                 "NMEA log the receiver sends, or - for standard input; sent verbatim at 9600 baud "
                 "8N1, one epoch per RMC line, timed by the RMC times. Line ends go as the file has "
                 "them: LF-only lines stay LF-only, and the firmware, which frames by CR LF, sees no "
                 "sentence in them (--reformat writes CR LF). Default: the demo route")
      ->option_text("FILE");
  app.add_flag("--reformat", a.reformat,
               "re-render each epoch's fix (RMC and VTG of any talker) as one $GPRMC and one $GPVTG "
               "in the fixed-width layout the firmware reads");
  app.add_option("--host", a.host,
                 "bytes the host sends: comma-separated TIME:BYTES, TIME in seconds or end+S (after "
                 "the last epoch), BYTES with \\r \\n \\t \\\\ \\xNN escapes. Default 0.5:g,end+1:e "
                 "(none with --live or the pseudo-terminals)")
      ->option_text("SCHEDULE");
  app.add_option("--until", a.until,
                 "device time to stop at. Default: 0.2 s after the host link has finished the last "
                 "command (the footer after an e), at most 10 s after the log and the schedule")
      ->option_text("SECONDS");
  app.add_option("--start", a.start, "device time of the first epoch (default 1.0)")->option_text("SECONDS");
  app.add_flag("--no-crystal", a.no_crystal, "the board without its 8 MHz crystal");
  app.add_option("--fault-at", a.fault_at,
                 "raise a HardFault at this device time, to see how the device fails (exit status 3)")
      ->option_text("SECONDS");
  // The pointer is kept because --gdb, further down, declares that it needs this option.
  auto* image = app.add_option("--image", a.image,
                               "run this firmware image (the ARM ELF you flash) on the emulated core "
                               "instead of the firmware built into the tool")
                    ->option_text("FILE.elf")
                    ->check(CLI::ExistingFile);
  app.add_option("--gpx", a.gpx, "every byte the host received, in order")->option_text("FILE");
  app.add_option("--track", a.track,
                 "the track as a GPX 1.1 file to keep and upload: valid against the schema, in "
                 "segments, named, the speeds in Garmin's TrackPointExtension")
      ->option_text("FILE");
  app.add_option("--html", a.html,
                 "the page with the ride: the route, speed over time, the summary and the LCD at the "
                 "end, one self-contained HTML file")
      ->option_text("FILE");
  app.add_option("--screen", a.screen,
                 "the glass at the end: .png an upscaled picture, .pbm the raw 84 x 48 dots")
      ->option_text("FILE");
  app.add_option("--screens", a.screens, "the glass over time, one frame per change (animated GIF)")
      ->option_text("FILE.gif");
  app.add_option("--lamps", a.lamps, "time,lamp,level for every lamp change")->option_text("FILE.csv");
  app.add_option("--summary", a.summary, "what the run did, as JSON")->option_text("FILE.json");
  app.add_option("--out", a.out_folder,
                 "the folder for all seven outputs when none is named (created if missing; default "
                 "./trekbox-out, none with --live or the pseudo-terminals)")
      ->option_text("DIR");
  app.add_flag("--realtime", a.realtime, "device time follows the wall clock");
  app.add_option("--pace", a.pace,
                 "with --realtime, --live or a pseudo-terminal: FACTOR device seconds to a second of "
                 "the wall clock (default 1; a core too slow for it runs as fast as it can)")
      ->option_text("FACTOR");
  app.add_flag("--gps-pty", a.gps_pty,
               "the GPS port as a pseudo-terminal (its path printed): what a program writes there "
               "is what the receiver sends, and the log being replayed is written there as it goes "
               "out (for gpsd's tools to watch); real time");
  app.add_flag("--host-pty", a.host_pty,
               "the host port as a pseudo-terminal (its path printed): commands in, the GPX out, in "
               "real time");
  app.add_flag("--live", a.live,
               "real time in the terminal: the glass and the lamps; keys g, p, e go to the host port, "
               "q quits");
  app.add_option("--write-demo", a.write_demo,
                 "write the demo route, as the receiver sends it, to FILE (- for standard output) "
                 "and stop")
      ->option_text("FILE");
  app.add_flag("--exact", a.exact,
               "run every main-loop pass of the firmware, also those that only repeat the one "
               "before (the outputs are the same; only slower)");
  app.add_flag("-q,--quiet", a.quiet, "no progress bar and no summary on the terminal");
  // Port 0 passes the range check; the system then picks a free port. Since --image is required as
  // well, the caller can count on an emulated core being there.
  app.add_option("--gdb", a.gdb,
                 "serve GDB's remote protocol on this TCP port of 127.0.0.1: the core waits at reset "
                 "for `target remote :PORT` (gdb-multiarch); device time stands still while it is "
                 "stopped")
      ->option_text("PORT")
      ->check(CLI::Range(0, 65535))
      ->needs(image);
  app.set_help_flag("-h,--help", "this help");
}

// Rewrites a CLI11 message in plain words. The kind of error is found by its type, the details by
// searching its text; where the expected wording is missing, the original message is mostly kept,
// so a change of wording costs clarity, not the report.
std::string parse_error_words(const CLI::ParseError& e) {
  std::string what = e.what();
  std::string words;
  // The text behind the marker, or an empty string if the marker is not there.
  auto after = [&what](const std::string& marker) {
    const size_t at = what.find(marker);
    return at == std::string::npos ? std::string() : what.substr(at + marker.size());
  };
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    // CLI11 lists the leftovers last first.
    std::istringstream in(after(": "));
    std::vector<std::string> extra;
    // Inserting at the front turns the list round into the order typed. An argument containing
    // spaces is split into several words here.
    for (std::string w; in >> w;) extra.insert(extra.begin(), w);
    // An unknown option leaves its value behind as well, so the first word with a dash is the
    // better one to name: for `--foo 3` the message is about --foo, not 3.
    const auto option = std::find_if(extra.begin(), extra.end(), [](const std::string& w) { return w.starts_with("-"); });
    words = option != extra.end() ? "unknown option " + *option
                                  : "unexpected argument " + (extra.empty() ? what : extra.front()) +
                                        " (every value follows its option)";
  } else if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr) {
    const std::string rest = after("Could not convert: ");
    const size_t eq = rest.find(" = ");
    // "Could not convert: --start = abc" becomes "--start: abc is not a number"; the 3 skips " =
    // ".
    words = eq == std::string::npos ? what
                                    : rest.substr(0, eq) + ": " + rest.substr(eq + 3) + " is not a number";
  } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    const size_t colon = what.find(':');
    const std::string name = colon == std::string::npos ? what : what.substr(0, colon);
    // CLI11: "NAME: At Most 1 required but received 2" for an option given twice.
    const std::string received = after("but received ");
    // "--gpx: At Most 1 required but received 2" becomes "--gpx given twice (give it once)"; with
    // 3 it reads "given 3 times".
    if (what.find(": At Most ") != std::string::npos && !received.empty()) {
      words = name + (received == "2" ? " given twice" : " given " + received + " times") +
              " (give it once)";
    } else {
      // Other mismatches that name an option before a colon are worded as a missing value.
      words = colon == std::string::npos ? what : name + " needs a value";
    }
  } else {
    words = what;
  }
  // Keeps the report on a single line, even if CLI11's text had several.
  for (char& c : words)
    if (c == '\n') c = ' ';
  return words + "; see trekbox-sim --help";
}

namespace {

// A number as the user would write it.
std::string number(double v) {
  // A stream drops trailing zeros, so 2.5 prints as "2.5" where std::to_string would give
  // "2.500000". It keeps six significant digits.
  std::ostringstream ss;
  ss << v;
  return ss.str();
}

// Reads the log named `name` (- for standard input), each line into `take`.
nmea::LogCuts read_input(const std::string& name, const std::function<void(std::string_view)>& take) {
  // Set by read_log(); it is looked at after the read, when part of the lines may already have
  // gone to `take`. The throw then abandons the whole configuration.
  bool failed = false;
  if (name == "-") {
    const nmea::LogCuts cuts = nmea::read_log(std::cin, failed, take);
    if (failed) throw UsageError("cannot read the log from standard input");
    return cuts;
  }
  std::error_code ec;
  // On Linux a directory can be opened like a file and fails later, on reading, with a less
  // helpful message. With `ec` a missing path does not throw here; it is reported by the open
  // below.
  if (fs::is_directory(name, ec)) throw UsageError("cannot read " + name + ": it is a directory");
  // Binary mode keeps CR and LF as they are in the file, which matters because the log is sent
  // verbatim.
  std::ifstream in(name, std::ios::binary);
  if (!in) throw UsageError("cannot read " + name + ": " + std::strerror(errno));
  const nmea::LogCuts cuts = nmea::read_log(in, failed, take);
  if (failed) throw UsageError("cannot read " + name);
  return cuts;
}

}  // namespace

// Builds the configuration and sets `source` to the name of the log for messages. The log is read
// before most of the options are checked, so an unreadable log is reported ahead of, say, a bad
// --pace.
SessionConfig session_config(const Options& a, std::string& source) {
  // What the receiver sends: the log's lines grouped into epochs as they are
  // read (and re-rendered one by one with --reformat), so that the log is
  // held once, in its epochs.
  source = "demo route";
  replay::EpochLog epochs;
  replay::Reformatter reformat;
  // The callback holds references to `epochs` and `reformat`, so both are declared before the
  // grouper and stay in place until finish() has returned.
  replay::EpochGrouper grouper([&](replay::Epoch&& e) {
    if (!a.reformat) {
      epochs.push_back(std::move(e));
    } else if (std::optional<replay::Epoch> r = reformat(e)) {
      // An epoch the reformatter returns nothing for is left out of the replay.
      epochs.push_back(std::move(*r));
    }
  });
  const auto take = [&grouper](std::string_view line) { grouper.add(line); };
  nmea::LogCuts cuts;
  if (!a.nmea.empty()) {
    // Tested before anything is read: the log and the keys would otherwise compete for the same
    // input.
    if (a.live && a.nmea == "-") throw UsageError("--live reads keys from standard input; use --nmea FILE");
    cuts = read_input(a.nmea, take);
    source = a.nmea == "-" ? "standard input" : a.nmea;
  } else if (!a.gps_pty) {
    for (const std::string& line : nmea::split_lines(demo::route())) take(line);
  } else {
    // With --gps-pty and no --nmea there is no log: the epochs stay empty and the receiver's bytes
    // come from the port.
    source = "GPS pseudo-terminal";
  }
  // Lets the grouper hand over what it still holds; this must happen before `epochs` is moved into
  // the config.
  grouper.finish();
  const std::string most = std::to_string(static_cast<long long>(kMaxDeviceSeconds));
  // The range is written positively and then negated so that NaN, for which every comparison is
  // false, is refused too. The checks of --until, --fault-at and --pace below do the same.
  if (!(a.start >= 0 && a.start <= kMaxDeviceSeconds))
    throw UsageError("--start must be between 0 and " + most + " seconds of device time");
  if (a.until && !(*a.until > 0 && *a.until <= kMaxDeviceSeconds))
    throw UsageError("--until must be a positive number of seconds, at most " + most +
                     " (about eleven days of device time)");
  if (a.fault_at && !(*a.fault_at >= 0 && *a.fault_at <= kMaxDeviceSeconds))
    throw UsageError("--fault-at must be between 0 and " + most + " seconds of device time");
  // With the default start of 1.0, --until 0.5 is refused. A GPS port without a log has no first
  // epoch to miss, so it is exempt; an end equal to the start is accepted.
  if (a.until && *a.until < a.start && !(a.nmea.empty() && a.gps_pty))
    throw UsageError("--until " + number(*a.until) + " is before --start " + number(a.start) +
                     " (the first epoch): the run would end before the log begins");
  // Without --until the end is not known yet; run() makes the matching check once the session
  // exists.
  if (a.until && a.fault_at && *a.fault_at > *a.until)
    throw UsageError("--fault-at " + number(*a.fault_at) + " is after the run's end (--until " +
                     number(*a.until) + ")");
  if (a.pace && !(*a.pace > 0 && *a.pace <= kMaxPace))
    throw UsageError("--pace must be a positive factor, at most " + number(kMaxPace));
  // Without real time the pace would have no effect, so asking for it is an error rather than
  // silently ignored.
  if (a.pace && !a.realtime && !a.interactive())
    throw UsageError("--pace sets the pace of real time: it needs --realtime, --live, --gps-pty or --host-pty");
  // Keys come from standard input and the picture goes to standard output, so both must be
  // terminals.
  if (a.live && (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)))
    throw UsageError("--live needs a terminal on standard input and output");

  SessionConfig config;
  try {
    // An explicit --host wins, also in interactive use, and an empty one means a host that sends
    // nothing. Without it an interactive run starts with no commands, since they come from the
    // keys or the port, and any other run gets the default.
    config.host = host::parse_schedule(a.host ? *a.host
                                       : a.interactive() ? std::string_view{}
                                                         : host::kDefaultSchedule);
  } catch (const host::ScheduleError& e) {
    // The parser knows nothing of the command line, so the option's name is put in front of its
    // message here.
    throw UsageError(std::string("--host: ") + e.what());
  }
  // Overlong lines do not stop the run: one warning covers them all, with the number of the first
  // so that it can be found in the log.
  if (cuts.lines_cut > 0) {
    config.warnings.push_back(
        source + ": " + std::to_string(cuts.lines_cut) + (cuts.lines_cut == 1 ? " line" : " lines") +
        " longer than any receiver sends (from line " + std::to_string(cuts.first_cut) + "): each sent as its first " +
        std::to_string(nmea::kLongestLogLine) + " bytes, " + std::to_string(cuts.bytes_left_out) +
        " bytes left out");
  }
  // Moved, not copied, so that a long log is not held twice; `epochs` must not be used after this.
  config.epochs = std::move(epochs);
  config.start_s = a.start;
  config.until_s = a.until;
  config.open_ended = a.interactive();
  config.crystal = !a.no_crystal;
  // A person or program at the other end needs real time, so interactive use turns it on without
  // --realtime.
  config.realtime = a.realtime || a.interactive();
  config.pace = a.pace.value_or(1.0);
  config.record_frames = false;  // set by whoever writes the GIF
  config.fault_at_s = a.fault_at;
  config.skip_repeats = !a.exact;
  return config;
}

}  // namespace trekbox::sim
