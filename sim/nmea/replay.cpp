#include "replay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "nmea.h"

namespace trekbox::sim::replay {

namespace {

// The sentence the firmware reads from a line: it starts a new line at every
// "$", so noise or a cut line before the last "$" is dropped.
std::string_view from_last_dollar(std::string_view line) {
  const size_t at = line.rfind('$');
  return at == std::string_view::npos ? line : line.substr(at);
}

}  // namespace

Lines::Lines(std::initializer_list<std::string_view> lines) {
  for (std::string_view l : lines) push_back(l);
}

void Lines::push_back(std::string_view line) {
  if (line.empty()) throw std::invalid_argument("an epoch's line is empty");
  if (!text_.empty() && text_.back() != '\n')
    throw std::invalid_argument("an epoch's line follows one without its line end");
  text_ += line;
}

size_t LinesView::size() const {
  size_t n = static_cast<size_t>(std::count(text_.begin(), text_.end(), '\n'));
  return n + (!text_.empty() && text_.back() != '\n' ? 1 : 0);
}

std::string_view LinesView::operator[](size_t i) const {
  iterator it = begin();
  for (; i > 0 && it != end(); --i) ++it;
  if (it == end()) throw std::out_of_range("an epoch's line past its last");
  return *it;
}

EpochGrouper::EpochGrouper(std::function<void(Epoch&&)> done, std::string_view first)
    : done_(std::move(done)), first_(first) {}

void EpochGrouper::hand_over() {
  done_(std::move(open_));
  open_ = Epoch{};
  is_open_ = false;
}

void EpochGrouper::add(std::string_view whole) {
  const std::string_view line = from_last_dollar(whole);
  const std::string_view type = nmea::sentence_type(line);
  const bool opens = type == first_;
  if (is_open_ && opens && seen_first_) hand_over();
  is_open_ = true;
  if (opens) seen_first_ = true;
  Epoch& e = open_;
  if (type == "RMC") {
    const auto f = nmea::fields(line);
    e.time_of_day = nmea::time_of_day(f.size() > 1 ? f[1] : std::string_view{});
    if (f.size() > 9 && !f[9].empty()) e.date = std::string(f[9]);
  }
  e.lines.push_back(whole);
}

void EpochGrouper::finish() {
  if (is_open_) hand_over();
}

std::vector<Epoch> group_epochs(const std::vector<std::string>& lines, std::string_view first) {
  std::vector<Epoch> epochs;
  EpochGrouper grouper(
      [&epochs](Epoch&& e) {
        // Small epochs give back the room their appends left; a large one (a
        // log without the opening sentence) stays as it is rather than be copied.
        constexpr size_t kShrinkBelow = 1 << 16;
        if (e.lines.bytes() < kShrinkBelow) e.lines.shrink_to_fit();
        epochs.push_back(std::move(e));
      },
      first);
  for (const std::string& line : lines) grouper.add(line);
  grouper.finish();
  return epochs;
}

EpochLog::EpochLog(const std::vector<Epoch>& epochs) {
  for (const Epoch& e : epochs) push_back(e);
}

void EpochLog::take(EpochLog& o) {
  blocks_ = std::move(o.blocks_);
  o.blocks_.clear();
  free_ = std::exchange(o.free_, nullptr);
  free_left_ = std::exchange(o.free_left_, 0);
  epochs_ = std::move(o.epochs_);
  o.epochs_.clear();
  dates_ = std::move(o.dates_);
  o.dates_.clear();
}

char* EpochLog::room_for(size_t bytes) {
  if (bytes > kBlock / 16) {
    // A block of its own; the shared block goes on being filled.
    blocks_.push_back({std::make_unique_for_overwrite<char[]>(bytes), bytes});
    return blocks_.back().bytes.get();
  }
  if (bytes > free_left_) {
    blocks_.push_back({std::make_unique_for_overwrite<char[]>(kBlock), kBlock});
    free_ = blocks_.back().bytes.get();
    free_left_ = kBlock;
  }
  char* at = free_;
  free_ += bytes;
  free_left_ -= bytes;
  return at;
}

void EpochLog::push_back(const Epoch& e) {
  const std::string_view text = e.lines.text();
  Record r{};
  if (!text.empty()) {
    char* at = room_for(text.size());
    std::copy(text.begin(), text.end(), at);
    r.text = at;
  }
  r.bytes = text.size();
  r.has_time_of_day = e.time_of_day.has_value();
  r.time_of_day = e.time_of_day.value_or(0.0);
  if (e.date) {
    // Dates change once a day: a date like the last one is the same entry.
    if (dates_.empty() || dates_.back() != *e.date) {
      if (dates_.size() >= UINT32_MAX) throw std::length_error("a log with more dates than can be counted");
      dates_.push_back(*e.date);
    }
    r.date = static_cast<uint32_t>(dates_.size());
  }
  epochs_.push_back(r);
}

std::optional<double> EpochLog::time_of_day(size_t k) const {
  const Record& r = epochs_[k];
  return r.has_time_of_day ? std::optional<double>(r.time_of_day) : std::nullopt;
}

std::optional<std::string_view> EpochLog::date(size_t k) const {
  const Record& r = epochs_[k];
  return r.date == 0 ? std::nullopt : std::optional<std::string_view>(dates_[r.date - 1]);
}

Epoch EpochLog::epoch(size_t k) const {
  Epoch e;
  for (std::string_view line : lines(k)) e.lines.push_back(line);
  e.time_of_day = time_of_day(k);
  if (const auto d = date(k)) e.date = std::string(*d);
  return e;
}

size_t EpochLog::bytes_held() const {
  size_t held = blocks_.capacity() * sizeof(Block) + epochs_.size() * sizeof(Record) +
                dates_.capacity() * sizeof(std::string);
  for (const Block& b : blocks_) held += b.size;
  for (const std::string& d : dates_) held += d.size();
  return held;
}

Picos wire_time(size_t bytes, double baud) {
  // Held below what the clock can count (a few days' worth beyond any run).
  const double t = std::min(static_cast<double>(bytes) * 10.0 * 1e12 / baud, 4 * kMaxDeviceSeconds * 1e12);
  return static_cast<Picos>(std::llround(t));
}

namespace {

constexpr double kDay = 86400.0;

Picos picos(double s) { return static_cast<Picos>(std::llround(s * 1e12)); }

// The start times of `n` epochs, the k-th read through `facts(k)`: its time
// of day, its date and its bytes. One rule for both ways an epoch is held.
template <typename Facts>
std::vector<Picos> starts_of(size_t n, const Timing& timing, Facts facts) {
  std::vector<Picos> starts;
  starts.reserve(n);
  double last = 1.0;  // the last interval, seconds
  // The latest epoch whose time could be read: its time of day, its start and
  // its index. Times are measured from it, so an unreadable time in between
  // does not shift the epochs after it.
  std::optional<double> anchor_tod;
  std::optional<std::string_view> anchor_date;
  Picos anchor_start = 0;
  size_t anchor_index = 0;
  Picos prev_end = 0;
  for (size_t k = 0; k < n; ++k) {
    const auto [tod, date, bytes] = facts(k);
    Picos start;
    if (k == 0) {
      start = picos(timing.start_s);
    } else {
      start = starts.back() + picos(last);
      const bool new_date = date && anchor_date && *date != *anchor_date;
      if (tod && anchor_tod && !(new_date && *tod < *anchor_tod)) {
        double d = *tod - *anchor_tod;
        if (d < -kDay / 2) d += kDay;  // past midnight
        const Picos at = anchor_start + picos(d);
        if (d > 0 && at > starts.back()) {
          // A later time: the receiver's own interval. Repeated or going back
          // keeps the last interval.
          start = at;
          if (anchor_index + 1 == k) last = d;
        }
      }
      if (start < prev_end) start = prev_end;  // the line is still busy
    }
    // Each step adds less than a day (or one epoch's bytes) to a time within
    // the bound, so none of the sums above can overflow the clock.
    const Picos end = start + wire_time(bytes, timing.baud);
    if (end > picos(kMaxDeviceSeconds)) {
      char words[200];
      std::snprintf(words, sizeof words,
                    "the log's epoch %zu would be on the wire until %.0f s of device time, past the "
                    "%.0f s (about eleven days) a run may last: its times leap ahead",
                    k + 1, static_cast<double>(end) / 1e12, kMaxDeviceSeconds);
      throw TimeError(words);
    }
    if (tod) {
      anchor_tod = tod;
      if (date) anchor_date = date;
      anchor_start = start;
      anchor_index = k;
    }
    starts.push_back(start);
    prev_end = end;
  }
  return starts;
}

struct EpochFacts {
  std::optional<double> time_of_day;
  std::optional<std::string_view> date;
  size_t bytes;
};

}  // namespace

std::vector<Picos> epoch_starts(const std::vector<Epoch>& epochs, const Timing& timing) {
  return starts_of(epochs.size(), timing, [&epochs](size_t k) {
    const Epoch& e = epochs[k];
    return EpochFacts{e.time_of_day, e.date ? std::optional<std::string_view>(*e.date) : std::nullopt,
                      e.lines.bytes()};
  });
}

std::vector<Picos> epoch_starts(const EpochLog& epochs, const Timing& timing) {
  return starts_of(epochs.size(), timing, [&epochs](size_t k) {
    return EpochFacts{epochs.time_of_day(k), epochs.date(k), epochs.lines(k).bytes()};
  });
}

std::vector<TimedLine> schedule(const std::vector<Epoch>& epochs, const Timing& timing) {
  const auto starts = epoch_starts(epochs, timing);
  std::vector<TimedLine> out;
  size_t lines = 0;
  for (const auto& e : epochs) lines += e.lines.size();
  out.reserve(lines);
  for (size_t k = 0; k < epochs.size(); ++k) {
    size_t sent = 0;  // bytes of this epoch before the line, so rounding never drifts
    for (const auto& line : epochs[k].lines) {
      TimedLine t;
      t.start = starts[k] + wire_time(sent, timing.baud);
      sent += line.size();
      t.end = starts[k] + wire_time(sent, timing.baud);
      t.epoch = k;
      t.bytes = std::string(line);
      out.push_back(std::move(t));
    }
  }
  return out;
}

std::vector<Epoch> reformat(const std::vector<Epoch>& epochs) {
  std::vector<Epoch> out;
  Reformatter one;
  for (const auto& e : epochs) {
    if (std::optional<Epoch> r = one(e)) out.push_back(std::move(*r));
  }
  return out;
}

std::optional<Epoch> Reformatter::operator()(const Epoch& e) {
  std::optional<nmea::Fix> fix;
  for (std::string_view whole : e.lines) {
    const std::string_view line = from_last_dollar(whole);
    if (!fix) {
      fix = nmea::parse_rmc(line);
    } else {
      nmea::merge_vtg(line, *fix);
    }
  }
  if (!fix) return std::nullopt;
  // Time: the sentence's own, else continued from the last by the last
  // interval. Only times read from sentences measure the interval, and only
  // they time the epoch.
  const std::optional<double> read_time = fix->time_of_day;
  if (read_time) {
    if (last_read_ && last_time_) {
      double d = *read_time - *last_time_;
      if (d < -kDay / 2) d += kDay;
      if (d > 0) last_interval_ = d;
    }
  } else {
    fix->time_of_day = last_time_ ? std::fmod(*last_time_ + last_interval_, kDay) : 0.0;
  }
  last_time_ = fix->time_of_day;
  last_read_ = read_time.has_value();
  if (fix->date) {
    last_date_ = fix->date;
  } else {
    fix->date = last_date_;
  }
  if (fix->valid) {
    last_lat_ = fix->lat_deg;
    last_lon_ = fix->lon_deg;
  } else {
    // A void fix carries the last position, as receivers of this layout do.
    fix->lat_deg = last_lat_;
    fix->lon_deg = last_lon_;
    fix->speed_knots = 0.0;
    fix->speed_kmh = 0.0;
    fix->course_deg = 0.0;
  }
  Epoch r;
  r.time_of_day = read_time;
  r.lines.push_back(nmea::render_rmc(*fix));
  r.lines.push_back(nmea::render_vtg(*fix));
  return r;
}

}  // namespace trekbox::sim::replay
