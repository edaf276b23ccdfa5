// trekbox-sim: the firmware on the simulated board against a GPS log and the
// host's commands, writing what the real device would have produced.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <optional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "gdb/debug_session.h"
#include "demo_route.h"
#include "figures.h"
#include "page.h"
#include "track.h"
#include "interactive.h"
#include "options.h"
#include "output_file.h"
#include "outputs.h"
#include "session.h"
#include "simchip/chip.h"

using namespace trekbox::sim;

namespace {

// Prints the closing summary to `out`. `host` is the text the host received; the track figures are
// worked out from it, while the counts come from `st`.
void report(std::FILE* out, const SessionStats& st, const std::string& source, const std::string& host,
            const Outputs& outputs, const std::vector<std::string>& written, bool no_options) {
  // A run too short for the clock to measure would divide by zero; it reports a speed of 0.
  const double speed = st.wall_time_s > 0 ? st.device_time_s / st.wall_time_s : 0;
  std::fprintf(out, "trekbox-sim: %s, %zu of %zu epochs sent in %s of device time (%.1f s wall, %.1fx)\n",
               source.c_str(), st.epochs_sent, st.epochs_total, duration(st.device_time_s).c_str(),
               st.wall_time_s, speed);
  std::fprintf(out,
               "  receiver: %zu lines sent: %zu sentences stored, %zu ignored (other sentence types), "
               "%zu dropped (checksum, length)\n",
               st.lines_sent, st.sentences_stored, st.sentences_ignored, st.sentences_dropped);
  // What the firmware made of new fixes and what it sent again: together
  // they are what the host received.
  std::string resent;
  if (st.trackpoints_resent > 0)
    resent = ", " + std::to_string(st.trackpoints_resent) + " resent (\"g\" after a pause)";
  std::fprintf(out, "  firmware: %zu fixes converted%s; host received %zu trackpoint%s in %zu document%s%s\n",
               st.conversions, resent.c_str(), st.trackpoints_sent, st.trackpoints_sent == 1 ? "" : "s",
               st.documents, st.documents == 1 ? "" : "s",
               st.documents == 0 ? "" : st.document_complete ? ", complete" : ", not complete");
  if (st.trackpoints_sent > 0) {
    namespace track = trekbox::track;
    // Reading the received text back makes these figures describe what reached the host, not the
    // log that was replayed.
    const track::Figures f = track::figures_of(track::read_track(host));
    // Metres per second to km/h: 10 m/s prints as 36.0.
    std::fprintf(out, "  track: %.0f m in %s (moving %s), %d segment%s, top speed %.1f km/h\n", f.distance_m,
                 track::clock_duration(f.duration_s).c_str(), track::clock_duration(f.moving_s).c_str(), f.segments,
                 f.segments == 1 ? "" : "s", f.top_speed_mps * 3.6);
  }
  std::fprintf(out, "  core: %s\n", st.core.c_str());
  if (!st.why_nothing.empty()) std::fprintf(out, "  %s\n", st.why_nothing.c_str());
  if (no_options || !outputs.default_folder().empty()) {
    std::fprintf(out,
                 "  outputs in %s/: track.gpx kept.gpx track.html screen.png screens.gif lamps.csv summary.json\n",
                 outputs.default_folder().c_str());
  } else if (!written.empty()) {
    std::fprintf(out, "  outputs:");
    for (const auto& w : written) std::fprintf(out, " %s", w == "-" ? "standard output" : w.c_str());
    std::fprintf(out, "\n");
  }
  std::fflush(out);
}

// --write-demo: the demo route as a log file.
int write_demo(const std::string& target) {
  // Nothing is committed unless write() has returned; an exception from it skips commit() and
  // reaches main, which exits with 2.
  PendingFile file(target);
  file.write(demo::route());
  file.commit();
  return 0;
}

// One run from checked options to exit status: 0 done, 3 the core halted, 128 + n ended by signal
// n. Bad options or outputs leave by exception, which main turns into 2.
int run(const Options& options, bool no_options) {
  std::string source;
  SessionConfig config = session_config(options, source);
  for (const auto& w : config.warnings) std::fprintf(stderr, "trekbox-sim: %s\n", w.c_str());
  Outputs outputs(options);
  PseudoTerminals ptys(options);
  // Must be set before config is moved into the session below.
  config.record_frames = outputs.wants_frames();

  // The chip is one shared instance, so the image is chosen on it before the session is built.
  trekbox::simchip::Chip::instance().set_image(options.image);
  Session session(std::move(config));
  // The latest possible end is known once the session exists, so this check cannot sit with the
  // others in session_config(), which covers the case where --until is given.
  if (options.fault_at && !options.until && *options.fault_at > session.latest_end_s()) {
    char line[160];
    std::snprintf(line, sizeof line, "--fault-at %g is after the run's end (at most %.1f s of device time)",
                  *options.fault_at, session.latest_end_s());
    throw UsageError(line);
  }
  session.start();
  std::optional<trekbox::simchip::gdb::DebugSession> gdb;
  if (options.gdb) {
    // The emulated core is dereferenced unchecked: --gdb is accepted just together with --image,
    // which runs on that core.
    gdb.emplace(*trekbox::simchip::Chip::instance().emulated_core(), *options.gdb);
    std::fprintf(stderr, "trekbox-sim: waiting for GDB on port %u (target remote :%u)\n", gdb->port(),
                 gdb->port());
  }
  {
    // The debugger holds the core on the run's own thread: a signal ends the
    // run through it (the debugger hears the program exited), and GDB's
    // `kill` ends the run.
    std::jthread watch;
    if (gdb) {
      // The thread uses *gdb by reference. Leaving the block requests its stop and joins it,
      // within about one 20 ms sleep, so it is gone before gdb is finished and reset below.
      watch = std::jthread([&debug = *gdb](std::stop_token done) {
        while (!done.stop_requested()) {
          if (end_requested()) debug.finished(0);
          if (debug.killed()) request_end();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    }
    run_to_end(session, options, ptys);
  }

  const SessionStats st = session.stats();
  // Time spent stopped in the debugger would count as falling behind, so nothing is said after a
  // GDB run.
  if (session.times_behind() > 0 && !gdb) {
    std::fprintf(stderr, "trekbox-sim: device time fell behind the wall clock by %s in all (%zu time%s)\n",
                 duration(session.behind_s()).c_str(), session.times_behind(),
                 session.times_behind() == 1 ? "" : "s");
  }
  if (gdb) {
    // GDB is told the same status for a halt, 3, that this function returns.
    gdb->finished(st.halted ? 3 : 0);
    gdb.reset();
  }
  // Outputs are written before the exit status is chosen, so an interrupted or halted run leaves
  // them too.
  const std::vector<std::string> written = outputs.write(session, st, options, source);
  // If an output goes to standard output, the report moves to standard error so that the two do
  // not mix.
  if (!options.quiet)
    report(outputs.writes_stdout() ? stderr : stdout, st, source, session.board().host().text(), outputs, written,
           no_options);
  for (const auto& f : st.chip_faults) std::fprintf(stderr, "trekbox-sim: chip fault: %s\n", f.c_str());
  if (const int signal = ending_signal()) {
    // The outputs hold what the run had made by then; the exit status is the
    // one shells expect of a program a signal ended.
    std::fprintf(stderr, "trekbox-sim: interrupted at %s of device time\n", duration(st.device_time_s).c_str());
    // Ctrl-C (SIGINT, 2) gives 130 and SIGTERM (15) gives 143. A signal is tested before a halt
    // and wins over it; GDB's `kill` sets no signal and falls through to the tests below.
    return 128 + signal;
  }
  if (st.halted) {
    std::fprintf(stderr, "trekbox-sim: the core halted in %s at %.6f s device time\n",
                 st.halt_site.c_str(), st.device_time_s);
    return 3;
  }
  return 0;
}

}  // namespace

// CLI11 reports --help and --version by exceptions that derive from ParseError, so their handlers
// must stand before the general one, or both would exit with 2.
int main(int argc, char** argv) {
  CLI::App app;
  Options options;
  describe(app, options);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::cout << app.version() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "trekbox-sim: %s\n", parse_error_words(e).c_str());
    return 2;
  }
  try {
    // Writing the demo ends the program here, whatever other options were given.
    if (!options.write_demo.empty()) return write_demo(options.write_demo);
    // argc == 1 means not a single argument was given.
    return run(options, argc == 1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trekbox-sim: %s\n", e.what());
  }
  return 2;
}
