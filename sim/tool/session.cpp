#include "session.h"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <thread>

#include "nmea/nmea.h"
#include "nmea_line.h"  // the longest line the receiver keeps

namespace trekbox::sim {

namespace {

Picos picos(double s) { return static_cast<Picos>(std::llround(s * 1e12)); }
double secs(Picos p) { return static_cast<double>(p) / 1e12; }

// A whole line the receiver keeps: a $GPRMC or $GPVTG with a sound checksum,
// framed by CR LF.
bool kept_by_receiver(std::string_view line) {
  const std::string_view address = line.substr(0, 6);
  return (address == "$GPRMC" || address == "$GPVTG") && nmea::checksum_ok(line);
}

// The longest line the receiver keeps: a longer one is dropped.
constexpr size_t kLongestLine = static_cast<size_t>(kRxLineMax);

enum class Kept { Stored, Ignored, Dropped };

Kept classify(std::string_view line) {
  if (line.size() > kLongestLine || !nmea::checksum_ok(line)) return Kept::Dropped;
  return kept_by_receiver(line) ? Kept::Stored : Kept::Ignored;
}

// The fields of the fixed-width $GPRMC the firmware reads, by name.
constexpr const char* kRmcFields[] = {"time", "status", "latitude", "N/S", "longitude", "E/W",
                                      "speed", "course", "date"};

// The first field of `line` (a $GPRMC) that does not stand where the layout
// puts it, as the receiver that writes the layout would render the same fix;
// empty if all do.
std::string misfit_field(std::string_view line) {
  const auto fix = nmea::parse_rmc(line);
  if (!fix) return {};
  const std::string layout = nmea::render_rmc(*fix);
  const auto have = nmea::fields(line), want = nmea::fields(layout);
  size_t at_have = 0, at_want = 0;
  for (size_t i = 1; i < std::min(have.size(), want.size()) && i <= std::size(kRmcFields); ++i) {
    at_have += have[i - 1].size() + 1;
    at_want += want[i - 1].size() + 1;
    if (at_have != at_want || have[i].size() != want[i].size()) {
      char words[160];
      std::snprintf(words, sizeof words,
                    "its %s field \"%.*s\" is %zu characters from character %zu, the layout's %zu "
                    "from %zu",
                    kRmcFields[i - 1], static_cast<int>(have[i].size()), have[i].data(), have[i].size(),
                    at_have, want[i].size(), at_want);
      return words;
    }
  }
  return {};
}

// Why a run whose host asked for trackpoints got none, from the lines the
// receiver sent; `epochs` is how many the whole log holds.
std::string why_no_trackpoint(const std::vector<std::string_view>& lines, const SessionStats& s,
                              size_t epochs) {
  if (lines.empty()) return "no trackpoint: the receiver sent no line";
  if (s.sentences_stored == 0) {
    // Lines that begin as a sentence does ("$", a talker and a type, ","),
    // whatever their end.
    const auto sentence = [](std::string_view l) { return !nmea::sentence_type(l).empty(); };
    const size_t sentences = static_cast<size_t>(std::count_if(lines.begin(), lines.end(), sentence));
    if (sentences == 0)
      return "no sentence stored: no NMEA sentence was found in the log (no line begins with \"$\", a "
             "talker and a sentence type, like \"$GPRMC,\")";
    const size_t lf_only = static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](std::string_view l) {
      return sentence(l) && l.ends_with('\n') && !l.ends_with("\r\n");
    }));
    if (lf_only * 2 > sentences)
      return "no sentence stored: the log's lines end in LF only, and the firmware takes a sentence "
             "only with CR LF; --reformat sends the fixes with CR LF";
    const bool any_rmc = std::any_of(lines.begin(), lines.end(), [](std::string_view l) {
      return nmea::sentence_type(l) == "RMC";
    });
    if (!any_rmc) return "no sentence stored: the log has no RMC sentence";
    return "no sentence stored: the firmware keeps only $GPRMC and $GPVTG with a sound checksum; "
           "--reformat renders the log's RMC and VTG of any talker as those";
  }
  std::string_view first_valid;
  for (std::string_view l : lines) {
    if (classify(l) != Kept::Stored || !l.starts_with("$GPRMC")) continue;
    const auto fix = nmea::parse_rmc(l);
    if (!fix || !fix->valid) continue;
    const std::string misfit = misfit_field(l);
    if (misfit.empty()) return {};  // a fitting fix: the firmware's own reasons
    if (first_valid.empty()) first_valid = l;
  }
  if (first_valid.empty() && s.epochs_sent < epochs) {
    return "no trackpoint: the part of the log replayed (" + std::to_string(s.epochs_sent) + " of " +
           std::to_string(epochs) + " epochs) has no valid fix (no $GPRMC with status A); a later --until replays more";
  }
  if (first_valid.empty()) return "no trackpoint: the log has no valid fix (no $GPRMC with status A)";
  return "no trackpoint: no $GPRMC fits the fixed-width layout the firmware reads; in the first, " +
         misfit_field(first_valid) + "; --reformat re-renders the log into that layout";
}

}  // namespace

HostLineCount count_host_line(std::string_view host) {
  HostLineCount c;
  constexpr std::string_view kOpen = "<trkpt", kClose = "</trkpt>", kHeader = "<?xml";
  std::string_view previous;  // the last whole trackpoint of the document
  size_t next_header = host.find(kHeader);
  for (size_t at = host.find(kOpen); at != std::string_view::npos; at = host.find(kOpen, at + 1)) {
    const size_t end = host.find(kClose, at);
    if (end == std::string_view::npos) break;
    // A new document: its first point is new whatever the last one was.
    for (; next_header != std::string_view::npos && next_header < at;
         next_header = host.find(kHeader, next_header + 1))
      previous = {};
    const std::string_view point = host.substr(at, end + kClose.size() - at);
    if (point == previous) ++c.resent_trackpoints;
    previous = point;
  }
  for (size_t at = host.find(kClose); at != std::string_view::npos; at = host.find(kClose, at + 1))
    ++c.trackpoints;
  for (size_t at = host.find(kHeader); at != std::string_view::npos; at = host.find(kHeader, at + 1))
    ++c.documents;
  const size_t last = host.rfind(kHeader);
  c.last_complete = last != std::string_view::npos && host.find("</gpx>", last) != std::string_view::npos;
  return c;
}

Session::Session(SessionConfig config)
    : board_(sim::BoardOptions{.crystal = config.crystal}), config_(std::move(config)) {
  epochs_ = std::move(config_.epochs);
  config_.epochs.clear();
  baud_ = board_.gps().baud();
  starts_ = replay::epoch_starts(epochs_, replay::Timing{config_.start_s, baud_});
  skip_empty(next_line_);
  skip_empty(taken_line_);
  double log_end_s = config_.start_s;
  if (!epochs_.empty())
    log_end_s = secs(starts_.back() + replay::wire_time(epochs_.lines(epochs_.size() - 1).bytes(), baud_));
  work_end_s_ = log_end_s;
  for (const auto& c : config_.host) {
    const double t = host::command_time(c, log_end_s);
    if (t > replay::kMaxDeviceSeconds) {
      char words[200];
      std::snprintf(words, sizeof words,
                    "--host: a command at end+%g would be sent at %.0f s of device time, past the %.0f s "
                    "(about eleven days) a run may last",
                    c.seconds, t, replay::kMaxDeviceSeconds);
      throw replay::TimeError(words);
    }
    commands_.emplace_back(picos(t), c.bytes);
    work_end_s_ =
        std::max(work_end_s_, t + secs(replay::wire_time(c.bytes.size(), board_.host().baud())));
  }
  std::stable_sort(commands_.begin(), commands_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (config_.until_s) end_ = picos(*config_.until_s);
}

void Session::skip_empty(Cursor& c) const {
  while (!at_end(c) && c.sent >= epochs_.lines(c.epoch).bytes()) {
    ++c.epoch;
    c.sent = 0;
  }
}

void Session::advance(Cursor& c) const {
  c.sent += line_at(c).size();
  skip_empty(c);
}

void Session::start() {
  board_.chip().set_skipping(config_.skip_repeats);
  board_.power_on();
  if (config_.fault_at_s) {
    // A processor fault as a failing bus would raise it: HardFault pending.
    simchip::Chip& chip = board_.chip();
    chip.schedule(picos(*config_.fault_at_s), [&chip] { chip.raise_exception(3); });
  }
  wall_start_ = std::chrono::steady_clock::now();
  pace_origin_ = wall_start_;
  observe();
}

void Session::feed(Picos until) {
  while (!at_end(next_line_) && line_start(next_line_) < until) {
    board_.gps().send_at(line_start(next_line_), line_at(next_line_));
    advance(next_line_);
  }
  while (next_command_ < commands_.size() && commands_[next_command_].first < until) {
    board_.host().send_at(commands_[next_command_].first, commands_[next_command_].second);
    ++next_command_;
  }
}

std::string Session::take_gps_sent() {
  std::string out;
  const Picos now = board_.now();
  for (; taken_line_ < next_line_ && line_start(taken_line_) <= now; advance(taken_line_))
    out += line_at(taken_line_);
  return out;
}

void Session::host_bytes_now(std::string_view bytes) { board_.host().send_at(board_.now(), bytes); }
void Session::gps_bytes_now(std::string_view bytes) {
  board_.gps().send_at(board_.now(), bytes);
  outside_gps_ += bytes;
}

// While the chip only repeats itself, each step up to its next input would see
// what this one sees (the same glass, no byte on either line): the run goes on
// over as many whole steps as lie before the next input, and stops at the
// first step from which the default end is looked for, as the steps one by
// one would have.
Picos Session::quiet_step(Picos next) const {
  const Picos step = picos(kStep_s), now = next - step;
  Picos quiet = board_.chip().quiet_until();
  if (!at_end(next_line_)) quiet = std::min(quiet, line_start(next_line_));
  if (next_command_ < commands_.size()) quiet = std::min(quiet, commands_[next_command_].first);
  if (quiet - now <= 2 * step) return next;
  Picos steps = (quiet - now - step) / step;
  const Picos work_end = picos(work_end_s_);
  if (now >= work_end) return next;
  steps = std::min(steps, (work_end - now + step - 1) / step);
  return steps > 1 ? now + steps * step : next;
}

void Session::observe() {
  if (config_.record_frames) {
    // The glass as the last look found it, and that look already gave it to
    // the animation: this one would do nothing.
    const uint64_t changes = board_.glass_changes();
    if (pending_taken_ && changes == pending_changes_) return;
    // A frame: the glass as it stands after a flush, not during one.
    const lcd::Glass g = board_.glass();
    const double t = secs(board_.now());
    pending_changes_ = changes;
    if (!have_pending_ || !(g == pending_glass_)) {
      pending_glass_ = g;
      pending_since_ = t;
      have_pending_ = true;
      pending_taken_ = false;
    } else {
      animation_.observe(g, pending_since_);
      pending_taken_ = true;
    }
  }
}

bool Session::step() {
  if (finished_) return false;
  if (stopped_ || board_.chip().halted() || (end_ && board_.now() >= *end_)) {
    finished_ = true;
    wall_end_s_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
    return false;
  }
  // Steps on a fixed grid: where one ends does not depend on how far past its
  // end the firmware's last access went.
  Picos next = grid_ + picos(kStep_s);
  if (!config_.realtime && !config_.open_ended) next = quiet_step(next);
  if (end_) next = std::min(next, *end_);
  grid_ = next;
  feed(next + picos(kStep_s));
  if (config_.realtime) {
    // A run held up for longer than a moment (a debugger holding the core, a
    // busy machine) goes on in step with the wall clock from where it is,
    // instead of running flat out to make up the time it stood still.
    const auto due = pace_origin_ + std::chrono::nanoseconds(static_cast<int64_t>(
                                        static_cast<double>(next) / 1000.0 / config_.pace));
    const auto late = std::chrono::steady_clock::now() - due;
    if (late > kMaxLag) {
      pace_origin_ += late;
      behind_s_ += std::chrono::duration<double>(late).count();
      ++times_behind_;
    } else {
      std::this_thread::sleep_until(due);
    }
  }
  // Until the default end is looked for (which reads the firmware's link
  // state) and before the run's last turn, a turn looks only at the wires and
  // the glass: a replayed pass may go on across it.
  const bool last_turn = end_ && next >= *end_;
  board_.chip().set_wire_only_turns(!config_.realtime && !config_.open_ended && !last_turn &&
                                    next + 2 * picos(kStep_s) <= picos(work_end_s_));
  board_.run_until(next);
  observe();

  // The default end: once the log and the schedule are on the wire and the
  // host link has nothing left to send, a little longer; never much beyond.
  if (!end_ && !config_.open_ended && secs(board_.now()) >= work_end_s_) {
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
  s.epochs_total = epochs_.size();
  // Epochs begin in order, so the first that has not begun ends the sent part.
  std::vector<std::string_view> sent;
  for (size_t k = 0; k < epochs_.size(); ++k) {
    if (starts_[k] > now) {
      for (; k < epochs_.size(); ++k) s.epochs_sent += epochs_.lines(k).empty() ? 1 : 0;
      break;
    }
    size_t bytes = 0;  // of the epoch, up to the line's end
    bool done = true;
    for (std::string_view l : epochs_.lines(k)) {
      bytes += l.size();
      if (starts_[k] + replay::wire_time(bytes, baud_) <= now) {
        sent.push_back(l);
      } else {
        done = false;
      }
    }
    s.epochs_sent += done ? 1 : 0;
  }
  const std::vector<std::string> outside = nmea::split_lines(outside_gps_);
  for (const std::string& line : outside) {
    if (line.ends_with('\n')) sent.push_back(line);
  }
  s.lines_sent = sent.size();
  for (std::string_view l : sent) {
    switch (classify(l)) {
      case Kept::Stored: ++s.sentences_stored; break;
      case Kept::Ignored: ++s.sentences_ignored; break;
      case Kept::Dropped: ++s.sentences_dropped; break;
    }
  }
  const HostLineCount host = count_host_line(board_.host().text());
  s.trackpoints_resent = host.resent_trackpoints;
  s.conversions = host.trackpoints - host.resent_trackpoints;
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
  if (s.documents > 0 && s.trackpoints_sent == 0) s.why_nothing = why_no_trackpoint(sent, s, epochs_.size());
  return s;
}

}  // namespace trekbox::sim
