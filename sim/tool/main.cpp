// trekbox-sim: the firmware on the simulated board against a GPS log and the
// host's commands, writing what the real device would have produced.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "demo_route.h"
#include "desk.h"
#include "host_schedule.h"
#include "lcd/render.h"
#include "live.h"
#include "nmea.h"
#include "output_file.h"
#include "pty.h"
#include "replay.h"
#include "session.h"

namespace fs = std::filesystem;
using namespace trekbox;

namespace {

// A problem with what the user asked for: one line, exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::atomic<bool> g_interrupted{false};
extern "C" void on_interrupt(int) { g_interrupted = true; }

struct Args {
  std::string nmea;
  bool reformat = false;
  std::optional<std::string> host;
  std::optional<double> until;
  std::optional<double> fault_at;
  double start = 1.0;
  bool no_crystal = false;
  std::string gpx, screen, screens, lamps, summary;
  bool realtime = false, gps_pty = false, host_pty = false, live = false, quiet = false;
};

std::string read_input(const std::string& name) {
  std::ostringstream ss;
  if (name == "-") {
    ss << std::cin.rdbuf();
    if (std::cin.bad()) throw UsageError("cannot read the log from standard input");
    return ss.str();
  }
  std::error_code ec;
  if (fs::is_directory(name, ec)) throw UsageError("cannot read " + name + ": it is a directory");
  std::ifstream in(name, std::ios::binary);
  if (!in) throw UsageError("cannot read " + name + ": " + std::strerror(errno));
  ss << in.rdbuf();
  if (in.bad()) throw UsageError("cannot read " + name);
  return ss.str();
}

bool ends_with(const std::string& s, const char* ext) {
  const size_t n = std::strlen(ext);
  return s.size() >= n && s.compare(s.size() - n, n, ext) == 0;
}

std::string duration(double s) {
  char buf[32];
  if (s >= 60) {
    std::snprintf(buf, sizeof buf, "%dm%02ds", static_cast<int>(s) / 60, static_cast<int>(s) % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f s", s);
  }
  return buf;
}

std::string lamps_csv(const std::vector<LampEdge>& edges) {
  std::string out = "time,lamp,level\n";
  char line[64];
  for (const auto& e : edges) {
    std::snprintf(line, sizeof line, "%.6f,%s,%d\n", static_cast<double>(e.time) / 1e12,
                  kLampNames[e.lamp], e.level ? 1 : 0);
    out += line;
  }
  return out;
}

nlohmann::ordered_json summary_json(const SessionStats& s, const Args& a, const std::string& source) {
  nlohmann::ordered_json j;
  j["log"] = source;
  j["reformat"] = a.reformat;
  j["crystal"] = !a.no_crystal;
  j["epochs_total"] = s.epochs_total;
  j["epochs_sent"] = s.epochs_sent;
  j["lines_sent"] = s.lines_sent;
  j["sentences_stored"] = s.sentences_stored;
  j["sentences_dropped"] = s.lines_sent >= s.sentences_stored ? s.lines_sent - s.sentences_stored : 0;
  j["conversions"] = s.conversions;
  j["trackpoints_sent"] = s.trackpoints_sent;
  j["documents"] = s.documents;
  j["document_complete"] = s.document_complete;
  j["device_time_s"] = s.device_time_s;
  j["wall_time_s"] = s.wall_time_s;
  j["halted"] = s.halted;
  j["halt_site"] = s.halted ? nlohmann::ordered_json(s.halt_site) : nlohmann::ordered_json(nullptr);
  j["chip_faults"] = s.chip_faults;
  j["gps_overruns"] = s.gps_overruns;
  return j;
}

// One output the run will write: where, and (after the run) what.
struct Output {
  std::unique_ptr<PendingFile> file;
  std::string data;
};

class Progress {
 public:
  explicit Progress(bool on) : on_(on) {}
  void update(double now_s, std::optional<double> end_s) {
    if (!on_ || !end_s || *end_s < 20.0) return;
    const auto wall = std::chrono::steady_clock::now();
    if (wall - last_ < std::chrono::milliseconds(200)) return;
    last_ = wall;
    const double f = std::min(1.0, now_s / *end_s);
    const int width = 30, filled = static_cast<int>(f * width);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), '.');
    std::fprintf(stderr, "\r[%s] %3d%%  %s of %s device time", bar.c_str(),
                 static_cast<int>(f * 100), duration(now_s).c_str(), duration(*end_s).c_str());
    shown_ = true;
  }
  void done() {
    if (shown_) std::fprintf(stderr, "\r\x1b[K");
  }

 private:
  bool on_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

int run(const Args& a, bool no_options) {
  // What the receiver sends.
  std::string source = "demo route";
  std::string log_text;
  if (!a.nmea.empty()) {
    if (a.live && a.nmea == "-") throw UsageError("--live reads keys from standard input; use --nmea FILE");
    log_text = read_input(a.nmea);
    source = a.nmea == "-" ? "standard input" : a.nmea;
  } else if (!a.gps_pty) {
    log_text = demo::route();
  } else {
    source = "GPS pseudo-terminal";
  }
  if (a.start < 0) throw UsageError("--start must not be negative");
  if (a.until && *a.until <= 0) throw UsageError("--until must be a positive number of seconds");

  const bool interactive = a.live || a.gps_pty || a.host_pty;
  std::vector<host::Command> commands;
  try {
    commands = host::parse_schedule(a.host ? *a.host
                                    : interactive ? std::string_view{}
                                                  : host::kDefaultSchedule);
  } catch (const host::ScheduleError& e) {
    throw UsageError(std::string("--host: ") + e.what());
  }

  // The outputs, each opened now so that an unwritable one is found before the run.
  Args out = a;
  const bool any_output = !a.gpx.empty() || !a.screen.empty() || !a.screens.empty() ||
                          !a.lamps.empty() || !a.summary.empty();
  std::string out_dir;
  if (!any_output && !interactive) {
    out_dir = "trekbox-out";
    std::error_code ec;
    fs::create_directories(out_dir, ec);
    if (ec) throw OutputError("cannot create " + out_dir + ": " + ec.message());
    out.gpx = out_dir + "/track.gpx";
    out.screen = out_dir + "/screen.png";
    out.screens = out_dir + "/screens.gif";
    out.lamps = out_dir + "/lamps.csv";
    out.summary = out_dir + "/summary.json";
  }
  if (!out.screen.empty() && !ends_with(out.screen, ".png") && !ends_with(out.screen, ".pbm"))
    throw UsageError("--screen " + out.screen + ": the name must end in .png or .pbm");
  if (!out.screens.empty() && !ends_with(out.screens, ".gif"))
    throw UsageError("--screens " + out.screens + ": the name must end in .gif");
  Output gpx, screen, screens, lamps, summary;
  for (auto [name, o] : {std::pair{&out.gpx, &gpx}, {&out.screen, &screen}, {&out.screens, &screens},
                         {&out.lamps, &lamps}, {&out.summary, &summary}}) {
    if (!name->empty()) o->file = std::make_unique<PendingFile>(*name);
  }

  std::unique_ptr<Pty> gps_pty, host_pty;
  if (a.gps_pty) gps_pty = std::make_unique<Pty>(9600);
  if (a.host_pty) host_pty = std::make_unique<Pty>(115200);
  if (gps_pty) std::printf("GPS port:  %s (9600 baud)\n", gps_pty->path().c_str());
  if (host_pty) std::printf("host port: %s (115200 baud)\n", host_pty->path().c_str());
  std::fflush(stdout);

  SessionConfig config;
  auto epochs = replay::group_epochs(nmea::split_lines(log_text));
  config.epochs = a.reformat ? replay::reformat(epochs) : std::move(epochs);
  config.start_s = a.start;
  config.host = std::move(commands);
  config.until_s = a.until;
  config.open_ended = interactive;
  config.crystal = !a.no_crystal;
  config.realtime = a.realtime || interactive;
  config.record_frames = screens.file != nullptr;
  config.fault_at_s = a.fault_at;

  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);

  Desk desk;
  Session session(desk, config);
  session.start();
  Progress progress(!a.quiet && !a.live && ::isatty(STDERR_FILENO));
  std::unique_ptr<LiveTerminal> live;
  if (a.live) live = std::make_unique<LiveTerminal>();
  size_t host_forwarded = 0;
  auto last_draw = std::chrono::steady_clock::time_point{};
  while (session.step()) {
    if (g_interrupted) session.stop();
    if (gps_pty) {
      const std::string in = gps_pty->read_available();
      if (!in.empty()) session.gps_bytes_now(in);
      const std::string sent = session.take_gps_sent();
      if (!sent.empty()) gps_pty->write(sent);
    }
    if (host_pty) {
      const std::string in = host_pty->read_available();
      if (!in.empty()) session.host_bytes_now(in);
      const auto& rx = desk.host_received();
      std::string outb;
      for (; host_forwarded < rx.size(); ++host_forwarded) outb += static_cast<char>(rx[host_forwarded].byte);
      if (!outb.empty()) host_pty->write(outb);
    }
    if (live) {
      for (char k : live->keys()) {
        if (k == 'q' || k == 'Q') session.stop();
        if (std::strchr("gGpPeE", k) && k != 0) session.host_bytes_now(std::string(1, k));
      }
      const auto wall = std::chrono::steady_clock::now();
      if (wall - last_draw > std::chrono::milliseconds(50)) {
        last_draw = wall;
        const bool lamp_on[3] = {desk.lamp(0), desk.lamp(1), desk.lamp(2)};
        const auto st = session.stats();
        char status[200];
        std::snprintf(status, sizeof status,
                      "device %.1f s   epochs %zu/%zu   host received %zu bytes, %zu trackpoints   "
                      "keys: g start/resume  p pause  e end  q quit",
                      st.device_time_s, st.epochs_sent, st.epochs_total, desk.host_received().size(),
                      st.trackpoints_sent);
        live->draw(desk.glass(), lamp_on, status);
      }
    }
    progress.update(static_cast<double>(session.now()) / 1e12, session.expected_end_s());
  }
  live.reset();
  progress.done();

  // Everything is rendered before anything is written; each file is whole.
  const SessionStats st = session.stats();
  if (gpx.file) {
    for (const auto& b : desk.host_received()) gpx.data += static_cast<char>(b.byte);
  }
  if (screen.file) {
    const lcd::Glass g = desk.glass();
    if (ends_with(out.screen, ".png")) {
      const auto png = lcd::encode_png(lcd::render(g));
      screen.data.assign(png.begin(), png.end());
    } else {
      screen.data = lcd::to_pbm(g);
    }
  }
  if (screens.file) screens.data = session.animation().encode(st.device_time_s);
  if (lamps.file) lamps.data = lamps_csv(desk.lamp_edges());
  if (summary.file) summary.data = summary_json(st, a, source).dump(2) + "\n";
  std::vector<std::string> written;
  for (Output* o : {&gpx, &screen, &screens, &lamps, &summary}) {
    if (o->file) o->file->write(o->data);
  }
  for (Output* o : {&gpx, &screen, &screens, &lamps, &summary}) {
    if (o->file) {
      o->file->commit();
      written.push_back(o->file->target().string());
    }
  }

  if (!a.quiet) {
    const double speed = st.wall_time_s > 0 ? st.device_time_s / st.wall_time_s : 0;
    std::printf("trekbox-sim: %s, %zu of %zu epochs sent in %s of device time (%.1f s wall, %.1fx)\n",
                source.c_str(), st.epochs_sent, st.epochs_total, duration(st.device_time_s).c_str(),
                st.wall_time_s, speed);
    std::printf("  receiver: %zu lines sent, %u sentences stored, %zu dropped\n", st.lines_sent,
                st.sentences_stored,
                st.lines_sent >= st.sentences_stored ? st.lines_sent - st.sentences_stored : 0);
    std::printf("  firmware: %llu fixes converted; host received %zu trackpoints in %zu document%s%s\n",
                static_cast<unsigned long long>(st.conversions), st.trackpoints_sent, st.documents,
                st.documents == 1 ? "" : "s",
                st.documents == 0 ? "" : st.document_complete ? ", complete" : ", not complete");
    if (no_options || !out_dir.empty()) {
      std::printf("  outputs in %s/: track.gpx screen.png screens.gif lamps.csv summary.json\n",
                  out_dir.c_str());
    } else if (!written.empty()) {
      std::printf("  outputs:");
      for (const auto& w : written) std::printf(" %s", w.c_str());
      std::printf("\n");
    }
    std::fflush(stdout);
  }
  for (const auto& f : st.chip_faults) std::fprintf(stderr, "trekbox-sim: chip fault: %s\n", f.c_str());
  if (st.halted) {
    std::fprintf(stderr, "trekbox-sim: the core halted in %s at %.6f s device time\n",
                 st.halt_site.c_str(), st.device_time_s);
    return 3;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "trekbox-sim: runs the trekbox firmware on the simulated board against a GPS log and the\n"
      "host's commands, and writes what the real device would have produced.\n"
      "With no options: replays the built-in demo route and writes track.gpx, screen.png,\n"
      "screens.gif, lamps.csv and summary.json into ./trekbox-out/ (also whenever no output\n"
      "option is given, except with --live or a pseudo-terminal).\n"
      "Exit status: 0 done, 2 a bad input, output, schedule or option, 3 the core halted.",
      "trekbox-sim"};
  Args a;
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
  app.add_option("--gpx", a.gpx, "every byte the host received, in order")->option_text("FILE");
  app.add_option("--screen", a.screen,
                 "the glass at the end: .png an upscaled picture, .pbm the raw 84 x 48 dots")
      ->option_text("FILE");
  app.add_option("--screens", a.screens, "the glass over time, one frame per change (animated GIF)")
      ->option_text("FILE.gif");
  app.add_option("--lamps", a.lamps, "time,lamp,level for every lamp change")->option_text("FILE.csv");
  app.add_option("--summary", a.summary, "what the run did, as JSON")->option_text("FILE.json");
  app.add_flag("--realtime", a.realtime, "device time follows the wall clock");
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
  app.add_flag("-q,--quiet", a.quiet, "no progress bar and no summary on the terminal");
  app.set_help_flag("-h,--help", "this help");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    for (char& c : what)
      if (c == '\n') c = ' ';
    std::fprintf(stderr, "trekbox-sim: %s\n", what.c_str());
    return 2;
  }
  try {
    return run(a, argc == 1);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "trekbox-sim: %s\n", e.what());
  } catch (const OutputError& e) {
    std::fprintf(stderr, "trekbox-sim: %s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trekbox-sim: %s\n", e.what());
  }
  return 2;
}
