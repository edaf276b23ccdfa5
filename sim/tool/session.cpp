#include "session.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

#include "nmea/nmea.h"

namespace trekbox {

namespace {

Picos picos(double s) { return static_cast<Picos>(std::llround(s * 1e12)); }
double secs(Picos p) { return static_cast<double>(p) / 1e12; }

// A whole line the receiver keeps: a $GPRMC or $GPVTG with a sound checksum,
// framed by CR LF.
bool kept_by_receiver(std::string_view line) {
  const std::string_view address = line.substr(0, 6);
  return (address == "$GPRMC" || address == "$GPVTG") && nmea::checksum_ok(line);
}

}  // namespace

HostLineCount count_host_line(std::string_view host) {
  HostLineCount c;
  std::set<std::string_view> points;
  constexpr std::string_view kOpen = "<trkpt", kClose = "</trkpt>";
  for (size_t at = host.find(kOpen); at != std::string_view::npos; at = host.find(kOpen, at + 1)) {
    const size_t end = host.find(kClose, at);
    if (end == std::string_view::npos) break;
    points.insert(host.substr(at, end + kClose.size() - at));
  }
  c.distinct_trackpoints = points.size();
  for (size_t at = host.find(kClose); at != std::string_view::npos; at = host.find(kClose, at + 1))
    ++c.trackpoints;
  for (size_t at = host.find("<?xml"); at != std::string_view::npos; at = host.find("<?xml", at + 1))
    ++c.documents;
  const size_t last = host.rfind("<?xml");
  c.last_complete = last != std::string_view::npos && host.find("</gpx>", last) != std::string_view::npos;
  return c;
}

Session::Session(SessionConfig config)
    : board_(sim::BoardOptions{.crystal = config.crystal}), config_(std::move(config)) {
  lines_ = replay::schedule(config_.epochs, replay::Timing{config_.start_s, board_.gps().baud()});
  const double log_end_s = lines_.empty() ? config_.start_s : secs(lines_.back().end);
  work_end_s_ = log_end_s;
  for (const auto& c : config_.host) {
    const double t = host::command_time(c, log_end_s);
    commands_.emplace_back(picos(t), c.bytes);
    work_end_s_ =
        std::max(work_end_s_, t + secs(replay::wire_time(c.bytes.size(), board_.host().baud())));
  }
  std::stable_sort(commands_.begin(), commands_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (config_.until_s) end_ = picos(*config_.until_s);
}

void Session::start() {
  board_.power_on();
  if (config_.fault_at_s) {
    // A processor fault as a failing bus would raise it: HardFault pending.
    simchip::Chip& chip = board_.chip();
    chip.schedule(picos(*config_.fault_at_s), [&chip] { chip.raise_exception(3); });
  }
  wall_start_ = std::chrono::steady_clock::now();
  observe();
}

void Session::feed(Picos until) {
  while (next_line_ < lines_.size() && lines_[next_line_].start < until) {
    board_.gps().send_at(lines_[next_line_].start, lines_[next_line_].bytes);
    ++next_line_;
  }
  while (next_command_ < commands_.size() && commands_[next_command_].first < until) {
    board_.host().send_at(commands_[next_command_].first, commands_[next_command_].second);
    ++next_command_;
  }
}

std::string Session::take_gps_sent() {
  std::string out;
  const Picos now = board_.now();
  for (; taken_line_ < next_line_ && lines_[taken_line_].start <= now; ++taken_line_)
    out += lines_[taken_line_].bytes;
  return out;
}

void Session::host_bytes_now(std::string_view bytes) { board_.host().send_at(board_.now(), bytes); }
void Session::gps_bytes_now(std::string_view bytes) {
  board_.gps().send_at(board_.now(), bytes);
  outside_gps_ += bytes;
}

void Session::observe() {
  if (config_.record_frames) {
    // A frame: the glass as it stands after a flush, not during one.
    const lcd::Glass g = board_.lcd().glass();
    const double t = secs(board_.now());
    if (!have_pending_ || !(g == pending_glass_)) {
      pending_glass_ = g;
      pending_since_ = t;
      have_pending_ = true;
    } else {
      animation_.observe(g, pending_since_);
    }
  }
}

bool Session::step() {
  if (finished_) return false;
  if (stopped_ || board_.firmware().halted || (end_ && board_.now() >= *end_)) {
    finished_ = true;
    wall_end_s_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
    return false;
  }
  Picos next = board_.now() + picos(kStep_s);
  if (end_) next = std::min(next, *end_);
  feed(next + picos(kStep_s));
  if (config_.realtime) {
    std::this_thread::sleep_until(wall_start_ + std::chrono::nanoseconds(next / 1000));
  }
  board_.run_until(next);
  observe();

  // The default end: once the log and the schedule are on the wire and the
  // host link has nothing left to send, a little longer; never much beyond.
  if (!end_ && !config_.open_ended && secs(board_.now()) >= work_end_s_) {
    using sim::LinkState;
    const LinkState link = board_.firmware().link;
    const bool sending = link == LinkState::SendingHeader || link == LinkState::SendingPoint ||
                         link == LinkState::FinishingPoint || link == LinkState::SendingFooter;
    const auto& host = board_.host().received();
    const bool quiet = host.empty() || board_.now() - host.back().time > picos(0.001);
    if ((!sending && quiet) || secs(board_.now()) >= work_end_s_ + kSettleBound_s)
      end_ = board_.now() + picos(kAfterDone_s);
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
  const Picos now = board_.now();
  s.epochs_total = config_.epochs.size();
  std::vector<bool> epoch_done(config_.epochs.size(), true);
  for (const auto& l : lines_) {
    if (l.end <= now) {
      ++s.lines_sent;
      s.sentences_stored += kept_by_receiver(l.bytes);
    } else {
      epoch_done[l.epoch] = false;
    }
  }
  for (const std::string& line : nmea::split_lines(outside_gps_)) {
    if (line.ends_with('\n')) {
      ++s.lines_sent;
      s.sentences_stored += kept_by_receiver(line);
    }
  }
  s.epochs_sent = static_cast<size_t>(std::count(epoch_done.begin(), epoch_done.end(), true));
  const HostLineCount host = count_host_line(board_.host().text());
  s.conversions = host.distinct_trackpoints;
  s.trackpoints_sent = host.trackpoints;
  s.documents = host.documents;
  s.document_complete = host.last_complete;
  s.device_time_s = secs(now);
  s.wall_time_s = finished_ ? wall_end_s_
                            : std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                            wall_start_).count();
  const sim::FirmwareState firmware = board_.firmware();
  s.halted = firmware.halted;
  s.halt_site = firmware.halt_site;
  s.chip_faults = board_.chip().chip_faults();
  s.core = board_.chip().core_name();
  s.gps_overruns = board_.gps().overruns();
  return s;
}

}  // namespace trekbox
