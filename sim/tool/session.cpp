#include "session.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace trekbox {

namespace {

Picos picos(double s) { return static_cast<Picos>(std::llround(s * 1e12)); }
double secs(Picos p) { return static_cast<double>(p) / 1e12; }

constexpr double kHostBaud = 115200;

GlassDots dots_of(const lcd::Glass& g) {
  GlassDots d{};
  for (int y = 0; y < kGlassHeight; ++y)
    for (int x = 0; x < kGlassWidth; ++x) d[y * kGlassWidth + x] = g.pixel(x, y) ? 1 : 0;
  return d;
}

size_t count(const std::string& hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

Session::Session(Desk& desk, SessionConfig config) : desk_(desk), config_(std::move(config)) {
  lines_ = replay::schedule(config_.epochs, replay::Timing{config_.start_s, 9600});
  log_end_s_ = lines_.empty() ? config_.start_s : secs(lines_.back().end);
  work_end_s_ = log_end_s_;
  for (const auto& c : config_.host) {
    const double t = host::command_time(c, log_end_s_);
    commands_.emplace_back(picos(t), c.bytes);
    work_end_s_ = std::max(work_end_s_, t + secs(replay::wire_time(c.bytes.size(), kHostBaud)));
  }
  std::stable_sort(commands_.begin(), commands_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (config_.until_s) end_ = picos(*config_.until_s);
}

void Session::start() {
  desk_.power_on(config_.crystal);
  if (config_.fault_at_s) desk_.fault_at(picos(*config_.fault_at_s));
  wall_start_ = std::chrono::steady_clock::now();
  last_point_ = counted_point_ = desk_.trackpoint_template();
  observe();
}

void Session::feed(Picos until) {
  while (next_line_ < lines_.size() && lines_[next_line_].start < until) {
    desk_.gps_send(lines_[next_line_].bytes, lines_[next_line_].start);
    ++next_line_;
  }
  while (next_command_ < commands_.size() && commands_[next_command_].first < until) {
    desk_.host_send(commands_[next_command_].second, commands_[next_command_].first);
    ++next_command_;
  }
}

std::string Session::take_gps_sent() {
  std::string out;
  const Picos now = desk_.now();
  for (; taken_line_ < next_line_ && lines_[taken_line_].start <= now; ++taken_line_)
    out += lines_[taken_line_].bytes;
  return out;
}

void Session::host_bytes_now(std::string_view bytes) { desk_.host_send(bytes, desk_.now()); }
void Session::gps_bytes_now(std::string_view bytes) {
  desk_.gps_send(bytes, desk_.now());
  for (char c : bytes) extra_lines_ += c == '\n';
}

void Session::observe() {
  // A conversion rewrites the trackpoint; count a new text once it has stood
  // still for a step, so that a rewrite caught half-way counts once.
  const std::string point = desk_.trackpoint_template();
  if (point == last_point_ && point != counted_point_) {
    ++conversions_;
    counted_point_ = point;
  }
  last_point_ = point;

  if (config_.record_frames) {
    // Likewise a frame: the glass as it stands after a flush, not during one.
    const lcd::Glass g = desk_.glass();
    const double t = secs(desk_.now());
    if (!have_pending_ || !(g == pending_glass_)) {
      pending_glass_ = g;
      pending_since_ = t;
      have_pending_ = true;
    } else {
      animation_.observe(dots_of(g), pending_since_);
    }
  }
}

bool Session::step() {
  if (finished_) return false;
  if (stopped_ || desk_.halted() || (end_ && desk_.now() >= *end_)) {
    finished_ = true;
    wall_end_s_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
    return false;
  }
  Picos next = desk_.now() + picos(kStep_s);
  if (end_) next = std::min(next, *end_);
  feed(next + picos(kStep_s));
  if (config_.realtime) {
    std::this_thread::sleep_until(wall_start_ + std::chrono::nanoseconds(next / 1000));
  }
  desk_.run_until(next);
  observe();

  // The default end: once the log and the schedule are on the wire and the
  // host link has nothing left to send, a little longer; never much beyond.
  if (!end_ && !config_.open_ended && secs(desk_.now()) >= work_end_s_) {
    const int state = desk_.link_state();
    const bool sending = state == 1 || state == 2 || state == 5 || state == 6;
    const auto& host = desk_.host_received();
    const bool quiet = host.empty() || desk_.now() - host.back().time > picos(0.001);
    if ((!sending && quiet) || secs(desk_.now()) >= work_end_s_ + kSettleBound_s)
      end_ = desk_.now() + picos(kAfterDone_s);
  }
  return true;
}

std::optional<double> Session::expected_end_s() const {
  if (end_) return secs(*end_);
  if (config_.open_ended) return std::nullopt;
  return work_end_s_ + kAfterDone_s;
}

SessionStats Session::stats() const {
  SessionStats s;
  const Picos now = desk_.now();
  s.epochs_total = config_.epochs.size();
  std::vector<bool> epoch_done(config_.epochs.size(), true);
  for (const auto& l : lines_) {
    if (l.end <= now) {
      ++s.lines_sent;
    } else {
      epoch_done[l.epoch] = false;
    }
  }
  s.lines_sent += extra_lines_;
  s.epochs_sent = static_cast<size_t>(std::count(epoch_done.begin(), epoch_done.end(), true));
  s.sentences_stored = desk_.sentences_stored();
  s.conversions = conversions_;
  std::string host;
  for (const auto& b : desk_.host_received()) host += static_cast<char>(b.byte);
  s.trackpoints_sent = count(host, "</trkpt>");
  s.documents = count(host, "<?xml");
  const size_t last = host.rfind("<?xml");
  s.document_complete = last != std::string::npos && host.find("</gpx>", last) != std::string::npos;
  s.device_time_s = secs(now);
  s.wall_time_s = finished_ ? wall_end_s_
                            : std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                            wall_start_).count();
  s.halted = desk_.halted();
  if (s.halted) s.halt_site = desk_.halt_site();
  s.chip_faults = desk_.chip_faults();
  s.gps_overruns = desk_.gps_overruns();
  return s;
}

}  // namespace trekbox
