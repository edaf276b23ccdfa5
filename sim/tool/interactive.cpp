/*
 * Steps a started session to its end and serves whoever is watching in between. After a step that
 * leaves the run going, the loop passes on a requested end, carries bytes between the
 * pseudo-terminals and the session, lets the live view take keys and redraw, and updates the
 * progress bar. The signal handler and request_end() just set atomics, which the loop reads once a
 * pass, so the ending takes place on the loop's own thread. Nothing here clears those atomics: a
 * second run in the same process would be stopped at once.
 */
#include "interactive.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "live.h"

namespace trekbox::sim {

namespace {

// Set by the signal handler and request_end(); the loop polls them.
std::atomic<bool> g_interrupted{false};
std::atomic<int> g_signal{0};
// A handler may interrupt any instruction, even one inside a lock, so an atomic built on a lock
// could deadlock here.
static_assert(std::atomic<int>::is_always_lock_free);
extern "C" void on_interrupt(int signal) {
  // The number goes in before the flag: whoever sees the flag set by a signal also finds which
  // signal it was.
  g_signal = signal;
  g_interrupted = true;
}

class Progress {
 public:
  explicit Progress(bool on) : on_(on), begun_(std::chrono::steady_clock::now()) {}
  void update(double now_s, std::optional<double> end_s) {
    // Without a known end there is no fraction to show, and a run of under 20 s of device time
    // gets no bar.
    if (!on_ || !end_s || *end_s < 20.0) return;
    const auto wall = std::chrono::steady_clock::now();
    if (wall - last_ < std::chrono::milliseconds(200)) return;
    last_ = wall;
    // The cap matters when the run outlasts its expected end: past 1.0, width - filled would go
    // negative and turn into a huge size_t. At 45 s of 60 s, f is 0.75 and the bar has 22 '#' and
    // 8 '.'.
    const double f = std::min(1.0, now_s / *end_s);
    const int width = 30, filled = static_cast<int>(f * width);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), '.');
    // Time left at the pace so far; none until a second has gone by.
    const double spent = std::chrono::duration<double>(wall - begun_).count();
    std::string left;
    // The share left over the share done, times the wall time spent: 3 s spent at f = 0.25 gives 3
    // * 0.75 / 0.25 = 9 s. f > 0 keeps the division defined.
    if (spent >= 1.0 && f > 0) left = ", about " + duration(spent * (1 - f) / f) + " left";
    // "\x1b[K": a shorter line than the last leaves nothing of it behind.
    std::fprintf(stderr, "\r[%s] %3d%%  %s of %s device time%s\x1b[K", bar.c_str(),
                 static_cast<int>(f * 100), duration(now_s).c_str(), duration(*end_s).c_str(), left.c_str());
    shown_ = true;
  }
  void done() {
    if (shown_) std::fprintf(stderr, "\r\x1b[K");
  }

 private:
  bool on_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point begun_;
  std::chrono::steady_clock::time_point last_{};
};

// Between two trackpoints the firmware waits for the next fix: that is
// recording as the user sees it, unless the fix is lost.
const char* link_words(sim::LinkState link, bool fix) {
  switch (link) {
    case sim::LinkState::Idle: return "link idle";
    case sim::LinkState::SendingHeader: return "recording (header)";
    case sim::LinkState::SendingPoint: return "recording";
    case sim::LinkState::WaitingForFix: return fix ? "recording" : "recording, waiting for a fix";
    case sim::LinkState::Paused: return "PAUSED";
    case sim::LinkState::FinishingPoint: return "recording (finishing a point)";
    case sim::LinkState::SendingFooter: return "ending (footer)";
  }
  return "link ?";
}

// The live view's keys and picture, every 50 ms of wall time.
class LiveView {
 public:
  void take_keys(Session& session) {
    for (char k : terminal_.keys()) {
      if (k == 'q' || k == 'Q') session.stop();
      // strchr also matches the terminating NUL of its string, so a zero byte must be excluded by
      // itself.
      if (std::strchr("gGpPeE", k) && k != 0) session.host_bytes_now(std::string(1, k));
    }
  }
  void draw(const Session& session) {
    const auto wall = std::chrono::steady_clock::now();
    if (wall - last_draw_ <= std::chrono::milliseconds(50)) return;
    last_draw_ = wall;
    const sim::Board& board = session.board();
    const bool lamp_on[3] = {board.lamps().lit(sim::Lamp::Fix), board.lamps().lit(sim::Lamp::LinkActive),
                             board.lamps().lit(sim::Lamp::Recording)};
    const auto st = session.stats();
    // The link's state first: a paused recording must be seen at once.
    char status[200];
    // snprintf cuts a status longer than 199 characters instead of overrunning the array.
    std::snprintf(status, sizeof status,
                  "%s  device %.1f s  epochs %zu/%zu  host %zu bytes, %zu points  keys: g p e q",
                  link_words(board.firmware().link, lamp_on[0]), st.device_time_s, st.epochs_sent,
                  st.epochs_total, board.host().received().size(), st.trackpoints_sent);
    terminal_.draw(board.lcd().glass(), lamp_on, status);
  }

 private:
  LiveTerminal terminal_;
  std::chrono::steady_clock::time_point last_draw_{};
  size_t times_behind_ = 0;
  std::chrono::steady_clock::time_point behind_at_{};
};

}  // namespace

// g_signal stays 0 on this path, which lets ending_signal() tell a requested end from a signal.
void request_end() { g_interrupted = true; }
bool end_requested() { return g_interrupted; }
int ending_signal() { return g_signal; }

// From a minute on the fraction is dropped, not rounded: 119.9 gives "1m59s". Hours are not split
// off, so 3700 gives "61m40s".
std::string duration(double s) {
  char buf[32];
  if (s >= 60) {
    std::snprintf(buf, sizeof buf, "%dm%02ds", static_cast<int>(s) / 60, static_cast<int>(s) % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f s", s);
  }
  return buf;
}

PseudoTerminals::PseudoTerminals(const Options& a) {
  if (a.gps_pty) gps = std::make_unique<Pty>(9600);
  if (a.host_pty) host = std::make_unique<Pty>(115200);
  if (gps) std::printf("GPS port:  %s (9600 baud)\n", gps->path().c_str());
  if (host) std::printf("host port: %s (115200 baud)\n", host->path().c_str());
  if (gps) {
    std::printf("  what is written to the GPS port goes to the firmware as the receiver's output: "
                "run gpsd read-only on it (gpsd -b) so that its probes are not taken for receiver data\n");
  }
  // Standard output is buffered when it is a pipe; without the flush a script waiting for the port
  // paths might not see them until the run is over.
  std::fflush(stdout);
}

void run_to_end(Session& session, const Options& a, PseudoTerminals& ptys) {
  // Each ends the run as its end would: the outputs are written, no temporary
  // file is left.
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);
  std::signal(SIGHUP, on_interrupt);
  Progress progress(!a.quiet && !a.live && ::isatty(STDERR_FILENO));
  std::unique_ptr<LiveView> live;
  if (a.live) live = std::make_unique<LiveView>();
  size_t host_forwarded = 0;
  bool warned_slow = false;
  while (session.step()) {
    // The loop is not left here: the session is told to stop, and the run ends when step() returns
    // false.
    if (g_interrupted) session.stop();
    if (ptys.gps) {
      const std::string in = ptys.gps->read_available();
      if (!in.empty()) session.gps_bytes_now(in);
      const std::string sent = session.take_gps_sent();
      if (!sent.empty()) ptys.gps->write(sent);
    }
    if (ptys.host) {
      const std::string in = ptys.host->read_available();
      if (!in.empty()) session.host_bytes_now(in);
      const auto& rx = session.board().host().received();
      std::string out;
      // received() keeps the bytes already passed on, so host_forwarded marks where the new ones
      // begin.
      for (; host_forwarded < rx.size(); ++host_forwarded) out += static_cast<char>(rx[host_forwarded].byte);
      if (!out.empty()) ptys.host->write(out);
    }
    if (live) {
      live->take_keys(session);
      live->draw(session);
    }
    // now() counts picoseconds; 1e12 of them make a second.
    progress.update(static_cast<double>(session.now()) / 1e12, session.expected_end_s());
    if (!live && !a.gdb && !warned_slow && session.times_behind() > 0) {
      // A debugger's hold is no slowness; anything else is the core.
      std::fprintf(stderr,
                   "trekbox-sim: the %s core runs slower than the wall clock: device time falls behind "
                   "(at %s of device time)\n",
                   session.board().chip().core_name(),
                   duration(static_cast<double>(session.now()) / 1e12).c_str());
      warned_slow = true;
    }
  }
  // Destroying the view gives the terminal back, so what the caller prints next lands on the
  // normal screen.
  live.reset();
  progress.done();
}

}  // namespace trekbox::sim
