// trekbox-rec: records a track from a trekbox board over its host cable into
// a GPX file you can trust.
#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "recorder.h"
#include "serial_port.h"
#include "track_file.h"

namespace {

using namespace trekbox::rec;

// Formats whole seconds as hours, minutes and seconds: 3725 gives "1:02:05". Hours are neither
// padded nor wrapped at a day, so 90000 gives "25:00:00".
std::string duration_text(int64_t s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return buf;
}

// Prints one document to standard output, times from its TrackSummary and numbers from its
// Figures. The first, last, page and left-out lines appear only when there is something to put in
// them.
void print_summary(const SavedDocument& d) {
  const TrackSummary& s = d.summary;
  const trekbox::track::Figures& f = d.figures;
  std::printf("%s (%s)\n", d.file.c_str(),
              d.recovered ? (d.complete ? "recovered, complete" : "recovered, closed by the recorder")
              : d.complete ? "complete"
                           : "closed by the recorder");
  std::printf("  points      %d\n", f.points);
  if (s.points() > 0) {
    std::printf("  first       %s\n", s.first_time().c_str());
    std::printf("  last        %s\n", s.last_time().c_str());
  }
  std::printf("  segments    %d\n", f.segments);
  std::printf("  duration    %s\n", duration_text(f.duration_s).c_str());
  std::printf("  moving      %s\n", duration_text(f.moving_s).c_str());
  std::printf("  distance    %.0f m\n", f.distance_m);
  // The factor 3.6 turns metres per second into km/h: 10 m/s prints as 36.0 km/h.
  std::printf("  top speed   %.2f m/s (%.1f km/h)\n", f.top_speed_mps, f.top_speed_mps * 3.6);
  std::printf("  mean speed  %.2f m/s (%.1f km/h)\n", f.average_speed_mps, f.average_speed_mps * 3.6);
  std::printf("  moving mean %.2f m/s (%.1f km/h)\n", f.moving_average_speed_mps,
              f.moving_average_speed_mps * 3.6);
  if (!d.page.empty()) std::printf("  page        %s\n", d.page.c_str());
  if (d.left_out_bytes > 0)
    std::printf("  left out    %llu bytes\n", static_cast<unsigned long long>(d.left_out_bytes));
}

// A number of seconds above 0 (or from 0 with `zero`) up to a day: the
// recorder counts its waits in milliseconds, and a larger value, an infinity
// or a NaN would not fit them.
CLI::Validator seconds_up_to_a_day(bool zero) {
  constexpr double kDay = 86400;
  // CLI11 takes an empty string from the check as acceptance and any other text as the error,
  // which reaches main() as a ParseError.
  return CLI::Validator(
      [zero](std::string& text) -> std::string {
        double v = 0;
        const char* end = text.data() + text.size();
        const auto r = std::from_chars(text.data(), end, v);
        // from_chars stops at the first character it can't use, so "5s" parses as 5 and is refused
        // only because r.ptr falls short of end. It also accepts "inf" and "nan", hence isfinite.
        // "0" passes only with `zero`; 86400 itself is allowed.
        if (r.ec == std::errc() && r.ptr == end && std::isfinite(v) && (zero ? v >= 0 : v > 0) && v <= kDay)
          return {};
        return text + " is not a number of seconds " + (zero ? "from 0" : "above 0") + " up to a day (86400)";
      },
      "SECONDS");
}

// Builds the --json object, with one entry per saved document in the order of `saved`. Missing
// times or a missing page become null instead of being dropped, so every entry has the same keys.
nlohmann::json summary_json(const std::vector<SavedDocument>& saved, int status) {
  nlohmann::json docs = nlohmann::json::array();
  for (const auto& d : saved) {
    const TrackSummary& s = d.summary;
    const trekbox::track::Figures& f = d.figures;
    // Distance is rounded to 0.1 m and the two means to 0.01 m/s by scaling, rounding and scaling
    // back: 1234.56 becomes 12345.6, then 12346, then 1234.6. The top speed goes out unrounded.
    docs.push_back({{"file", d.file.string()},
                    {"complete", d.complete},
                    {"points", f.points},
                    {"segments", f.segments},
                    {"first_time", s.points() ? nlohmann::json(s.first_time()) : nlohmann::json()},
                    {"last_time", s.points() ? nlohmann::json(s.last_time()) : nlohmann::json()},
                    {"duration_s", f.duration_s},
                    {"moving_s", f.moving_s},
                    {"distance_m", std::round(f.distance_m * 10) / 10},
                    {"top_speed_mps", f.top_speed_mps},
                    {"mean_speed_mps", std::round(f.average_speed_mps * 100) / 100},
                    {"moving_mean_speed_mps", std::round(f.moving_average_speed_mps * 100) / 100},
                    {"page", d.page.empty() ? nlohmann::json() : nlohmann::json(d.page.string())},
                    {"left_out_bytes", d.left_out_bytes},
                    {"recovered", d.recovered}});
  }
  return {{"exit_status", status}, {"documents", docs}};
}

}  // namespace

// Parses the options into `o`, lets record() do the work and fill `saved`, then reports from
// `saved` as text, JSON or both. The exit status is record()'s unless parsing, an exception or the
// JSON file decides otherwise.
int main(int argc, char** argv) {
  CLI::App app{
      "trekbox-rec: records a track from a trekbox board over its host cable (the USB serial\n"
      "adapter on PA9/PA10, 115200 baud) into a GPX file: one file per document, checked as it\n"
      "arrives, synced at every trackpoint and named when the document ends.\n\n"
      "Keys while recording: p pause, g resume, e or q end (Ctrl-C, Ctrl-\\, SIGTERM, SIGHUP end\n"
      "too; Ctrl-Z stops the recorder with the terminal as it was).\n"
      "Exit status: 0 complete document(s) saved, 1 nothing saved (the port or the device failed,\n"
      "or no trackpoint came), 2 bad usage or an unwritable output, 3 a document stopped midway\n"
      "(the board reset or stopped answering) and the recorder closed its file.",
      "trekbox-rec"};
  Options o;
  std::string json;
  app.add_option("PORT", o.port,
                 "the host cable's serial port (default: the only USB serial adapter present)");
  auto* out = app.add_option("-o,--output", o.file, "the file for the document");
  auto* dir = app.add_option("-d,--dir", o.folder,
                             "the folder for documents named track-YYYYMMDD-HHMMSS.gpx after the "
                             "first trackpoint's UTC time (default: the current folder)");
  // Giving both -o and -d is a parse error, so the two never reach record() together.
  out->excludes(dir);
  app.add_flag("--force", o.force, "replace a file that exists");
  app.add_flag("--raw", o.raw,
               "keep every byte as received, the device's own GPX (its <speed> is GPX 1.0's): misfit "
               "blocks and the zero header time stay in");
  app.add_option("--name", o.name, "the track's name in the file (default: its start's date and time)");
  app.add_option("--split-gap", o.split_gap_s,
                 "a new segment after a gap in the fix longer than SECONDS (default 5; 0: one segment)")
      ->option_text("SECONDS")
      ->check(seconds_up_to_a_day(true));
  app.add_option("--html", o.html,
                 "write the page with the ride (route, speed over time, summary) to this HTML file; "
                 "further documents to FILE-2.html ...")
      ->option_text("FILE");
  app.add_flag("--summary", o.summary,
               "print what was recorded: points, segments, times, distance and speeds (on WGS84)");
  app.add_option("--json", json, "write what was recorded to this JSON file");
  app.add_option("--timeout", o.timeout_s,
                 "seconds the device may take to answer \"g\" with a document or \"e\" with its end "
                 "(default 3)")
      ->option_text("SECONDS")
      ->check(seconds_up_to_a_day(false));
  app.add_flag("--keep-empty", o.keep_empty,
               "save a document that holds no trackpoint too (the board had no fix)");
  bool no_recover = false;
  app.add_flag("--no-recover", no_recover,
               "leave the temporary files of a recorder that was killed as they are (by default "
               "each is made a well-formed file of the whole trackpoints it holds)");
  app.set_version_flag("--version", std::string("trekbox-rec ") + TREKBOX_VERSION);
  // The help and version exceptions derive from ParseError, so their handlers must come first;
  // placed after it, a plain --help would be reported as bad usage.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "trekbox-rec: %s (trekbox-rec --help lists the options)\n", e.what());
    // Returned in place of CLI11's own error numbers, which do not follow the exit statuses listed
    // in the help.
    return kBadUsage;
  }
  o.json = json;
  o.recover = !no_recover;
  o.creator = std::string("trekbox-rec ") + TREKBOX_VERSION;

  // A FIFO or pipe whose reader has gone is a write that fails (EPIPE) and is
  // reported like any other, not a signal that ends the recorder unannounced.
  std::signal(SIGPIPE, SIG_IGN);

  // When record() throws, the handlers below return at once: neither the summary nor the JSON file
  // is written, whatever `saved` holds by then.
  std::vector<SavedDocument> saved;
  int status;
  try {
    status = record(o, saved);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "trekbox-rec: %s\n", e.what());
    return kBadUsage;
  } catch (const PortChoiceError& e) {
    std::fprintf(stderr, "trekbox-rec: %s\n", e.what());
    return kBadUsage;
  } catch (const PortError& e) {
    std::fprintf(stderr, "trekbox-rec: %s\n", e.what());
    return kDeviceFailed;
  } catch (const SystemError& e) {
    std::fprintf(stderr, "trekbox-rec: %s\n", e.what());
    return kDeviceFailed;
  }

  if (o.summary) {
    for (const auto& d : saved) print_summary(d);
    // Standard output is usually buffered when it is not a terminal; flushing here puts the
    // summary ahead of the messages that may follow on standard error.
    std::fflush(stdout);
  }
  if (!o.json.empty()) {
    try {
      // The text is collected in a TrackFile and gets its destination name only in save(), after
      // append() has taken all of it. A warning from save() is printed but leaves the status
      // alone, unlike a FileError.
      TrackFile f(temporary_folder(destination_of(o.json)), "the summary");
      f.append(summary_json(saved, status).dump(2) + "\n", false);
      if (const auto warning = f.save(o.json, o.force, false).warning)
        std::fprintf(stderr, "trekbox-rec: %s\n", warning->c_str());
    } catch (const FileError& e) {
      std::fprintf(stderr, "trekbox-rec: %s\n", e.what());
      // Only a successful status is replaced, so a JSON file that cannot be written does not hide
      // that the recording itself ended with another code.
      if (status == kSaved) status = kBadUsage;
    }
  }
  return status;
}
