#include "pcd8544.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace trekbox::lcd {

namespace {

constexpr int Index(Line line) { return static_cast<int>(line); }

}  // namespace

int Glass::dark_pixels() const {
  int n = 0;
  for (const auto& row : rows_) {
    for (bool p : row) n += p ? 1 : 0;
  }
  return n;
}

Pcd8544::Pcd8544(Picos start, Levels levels) {
  for (int i = 0; i < 5; ++i) levels_ = static_cast<std::uint8_t>(levels_ | (levels[i] ? 1u << i : 0u));
  changed_.fill(start);
  res_low_seen_ = !levels[Index(Line::RES)];
}

void Pcd8544::reset_registers() {
  if (!pd_ || mode_ != DisplayMode::Blank) ++glass_changes_;  // the glass goes blank
  pd_ = true;
  v_ = false;
  h_ = false;
  mode_ = DisplayMode::Blank;
  x_ = y_ = tc_ = bias_ = vop_ = 0;
}

void Pcd8544::clear_interface() {
  bits_ = 0;
  shift_ = 0;
  last_rise_ = kNever;
  last_byte_rise_ = kNever;
  rise_this_frame_ = false;
  sclk_high_sampled_ = false;
  sce_rise_ = kNever;
}

// Measures one interval from an earlier event to t. A start of kNever means the event has not
// happened and nothing is measured. An interval equal to the limit passes.
void Pcd8544::measure(Check c, Picos from, Picos t) {
  if (from == kNever) return;
  const Picos measured = t - from;
  const std::size_t i = static_cast<std::size_t>(c);
  shortest_[i] = std::min(shortest_[i], measured);
  // An interval at least this long can neither lower the shortest one seen nor break the limit.
  unremarkable_[i] = std::max(shortest_[i], kLimits[i]);
  if (measured >= kLimits[i]) return;
  ++violation_count_;
  // The list is capped while the count above goes on, so the count can exceed the list's size.
  if (violations_.size() < kViolationsKept) violations_.push_back({kCheckNames[i], t, measured, kLimits[i]});
}

std::map<std::string, Picos> Pcd8544::shortest() const {
  std::map<std::string, Picos> by_name;
  for (std::size_t i = 0; i < kCheckCount; ++i) {
    if (shortest_[i] != kUnmeasured) by_name.emplace(kCheckNames[i], shortest_[i]);
  }
  return by_name;
}

void Pcd8544::edge(Line line, bool level, Picos t) {
  if (high(line) != level) take(line, level, t);
}

// SCLK changed while the interface is active (RES high, SCE low): the bit
// sampled on a rising edge, the high time checked on the falling one.
inline void Pcd8544::clock(bool level, Picos t) {
  const Picos previous = changed_[Index(Line::SCLK)];
  levels_ ^= bit(Line::SCLK);
  changed_[Index(Line::SCLK)] = t;
  if (!level) {
    if (sclk_high_sampled_) {
      check(kSampledFall, previous, t);
      sclk_high_sampled_ = false;
    }
    return;
  }
  if (!rise_this_frame_) {
    check(kFirstRise, previous, t);
  } else {
    check(kLaterRise, previous, t);
  }
  shift_ = static_cast<std::uint8_t>((shift_ << 1) | (high(Line::SDIN) ? 1 : 0));
  last_rise_ = t;
  rise_this_frame_ = true;
  sclk_high_sampled_ = true;
  if (++bits_ == 8) on_byte(t);
}

inline void Pcd8544::on_sce(bool level, Picos t) {
  if (level) {
    if (bits_ > 0) {
      ++dropped_;
      bits_ = 0;
      shift_ = 0;
    } else if (rise_this_frame_) {
      check(kSceRise, kNever, t);
    }
    sce_rise_ = t;
    rise_this_frame_ = false;
    sclk_high_sampled_ = false;
    return;
  }
  check(kSceFall, kNever, t);
  rise_this_frame_ = false;
}

inline void Pcd8544::take(Line line, bool level, Picos t) {
  if (line == Line::SCLK) {
    if (high(Line::RES) && !high(Line::SCE)) {
      clock(level, t);
      return;
    }
  }
  const int i = Index(line);
  const Picos previous = changed_[i];
  levels_ ^= bit(line);
  changed_[i] = t;

  if (line == Line::RES) {
    on_res(level, previous, t);
    return;
  }
  if (!high(Line::RES)) return;  // held in reset: the interface ignores everything

  switch (line) {
    case Line::SDIN:
      check(kSdinEdge, previous, t);
      break;
    case Line::SCE:
      on_sce(level, t);
      break;
    case Line::DC:
      check(kDcEdge, previous, t);
      break;
    case Line::SCLK:  // while SCE is high: no clock for the interface
    case Line::RES:
      break;
  }
}

void Pcd8544::decode(std::span<const Change> batch) {
  constexpr std::uint8_t kActiveMask = bit(Line::RES) | bit(Line::SCE), kActive = bit(Line::RES);
  for (const Change& c : batch) {
    // The lines that change level, in Line's order.
    unsigned edges = (c.levels ^ levels_) & c.changed & 0x1Fu;
    // Most edges are the clock's alone while a byte is sent.
    if (edges == bit(Line::SCLK) && (levels_ & kActiveMask) == kActive) [[likely]] {
      clock((c.levels & bit(Line::SCLK)) != 0, c.time);
      continue;
    }
    while (edges != 0) {
      const int i = __builtin_ctz(edges);
      edges &= edges - 1;
      take(static_cast<Line>(i), ((c.levels >> i) & 1u) != 0, c.time);
    }
  }
}

namespace {

template <typename T>
void put(std::vector<std::uint8_t>& out, const T& v) {
  static_assert(std::is_trivially_copyable_v<T>);
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

}  // namespace

void Pcd8544::state(std::vector<std::uint8_t>& out, Picos now) const {
  // The times are only ever the start of a checked interval. One at least as
  // long ago as every check's minimum and every shortest interval seen can
  // change no check's outcome: all such times are alike. (With a check not
  // measured yet, its first measurement is kept, so every time counts.)
  Picos alike = 0;
  for (std::size_t c = 0; c < kCheckCount; ++c) alike = std::max({alike, shortest_[c], kLimits[c]});
  auto rel = [now, alike](Picos t) { return t == kNever ? kNever : std::min(now - t, alike); };
  for (int i = 0; i < 5; ++i) {
    put(out, high(static_cast<Line>(i)));
    put(out, rel(changed_[i]));
  }
  put(out, bits_);
  put(out, shift_);
  put(out, rel(last_rise_));
  put(out, rel(last_byte_rise_));
  put(out, rise_this_frame_);
  put(out, sclk_high_sampled_);
  put(out, rel(sce_rise_));
  put(out, res_low_seen_);
  put(out, pd_);
  put(out, v_);
  put(out, h_);
  put(out, mode_);
  for (int r : {x_, y_, tc_, bias_, vop_}) put(out, r);
  put(out, ram_);
  // The glass changed within a stretch that ends where it began: no repeat
  // for one who looks at the glass in between.
  for (std::uint64_t c : {dropped_, resets_, ignored_count_, violation_count_, glass_changes_}) put(out, c);
  put(out, shortest_);
}

void Pcd8544::logic_state(std::vector<std::uint8_t>& out) {
  out.clear();
  put(out, levels_);
  for (Picos* t : time_fields()) put(out, *t == kNever);
  put(out, bits_);
  put(out, shift_);
  put(out, rise_this_frame_);
  put(out, sclk_high_sampled_);
  put(out, res_low_seen_);
  put(out, pd_);
  put(out, v_);
  put(out, h_);
  put(out, mode_);
  for (int r : {x_, y_, tc_, bias_, vop_}) put(out, r);
  put(out, ram_);
  for (std::uint64_t c : {dropped_, resets_, ignored_count_, violation_count_, glass_changes_}) put(out, c);
}

void Pcd8544::repeat(std::uint64_t count, Picos period, Picos now) {
  // The bytes of one repeat: the log's entries after now - period.
  std::size_t n = 0;
  while (n < bytes_.size() && bytes_[bytes_.size() - 1 - n].time > now - period) ++n;
  const std::vector<Byte> once(bytes_.end() - static_cast<std::ptrdiff_t>(n), bytes_.end());
  const std::uint64_t added = count * n;
  bytes_received_ += added;
  bytes_repeated_ += added;
  if (added > 0) {
    // The log as the one-by-one appends would leave it: full, it drops its
    // older half before the next append.
    const std::uint64_t limit = kByteLogLimit, half = kByteLogLimit / 2;
    const std::uint64_t size = bytes_.size();
    std::uint64_t final_size = size + added;
    if (final_size > limit) {
      const std::uint64_t after_full = added - (limit - size);
      const std::uint64_t rest = after_full % half;
      final_size = rest == 0 ? limit : half + rest;
    }
    const std::uint64_t fresh = std::min(final_size, added);
    std::vector<Byte> log;
    log.reserve(final_size);
    log.insert(log.end(), bytes_.end() - static_cast<std::ptrdiff_t>(final_size - fresh), bytes_.end());
    for (std::uint64_t k = added - fresh; k < added; ++k) {
      Byte b = once[k % n];
      b.time += static_cast<Picos>(k / n + 1) * period;
      log.push_back(b);
    }
    bytes_ = std::move(log);
  }
  // A time set within the stretch is set again in every repeat; an older one
  // stays as it is.
  const Picos shift = static_cast<Picos>(count) * period;
  auto move_on = [shift, now, period](Picos& t) {
    if (t != kNever && now - t < period) t += shift;
  };
  for (Picos& t : changed_) move_on(t);
  move_on(last_rise_);
  move_on(last_byte_rise_);
  move_on(sce_rise_);
}

// ---- runs taken at once ----
// Decoding takes no decision on a time: times only start and end the checked
// intervals, are kept as the latest of a kind, and stamp the logs. So a run
// learnt once, from one state, with times of its own (each change one
// picosecond after the one before, far after every time the state keeps, so
// that a time names the change it came from) tells what the run does from
// that state with any times: which checks it makes between which changes (or
// from which time before it), the bytes it completes at which change, and
// which change each kept time ends at. Taking it with other times is then
// exact if every one of those checks is unremarkable on them, as decoding
// would find it: a check that is neither a violation nor a new shortest
// changes nothing.

struct Pcd8544::RunAccount::Within {
  std::uint32_t end, from;
  Check check;
};
struct Pcd8544::RunAccount::Before {
  std::uint32_t end;
  std::uint8_t field;  // the kept time it starts at (time_fields())
  Check check;
};
struct Pcd8544::RunAccount::Completed {
  bool data;
  std::uint8_t value;
  std::uint32_t change;
};

Pcd8544::RunAccount::RunAccount() = default;
Pcd8544::RunAccount::~RunAccount() = default;
Pcd8544::RunAccount::RunAccount(RunAccount&&) noexcept = default;
Pcd8544::RunAccount& Pcd8544::RunAccount::operator=(RunAccount&&) noexcept = default;

namespace {

// RunAccount::times: the time of a change of the run, kept as it was, or none.
constexpr std::int64_t kKept = -1, kCleared = -2;
// RunAccount::within_cycles: not known; one less: no check of the kind.
constexpr std::uint64_t kNoCycles = UINT64_MAX;
constexpr Picos kLearnAfter = Picos{1} << 40;

}  // namespace

void Pcd8544::learn(RunAccount& a, std::span<const Change> run, std::span<const std::uint64_t> cycles) {
  a = RunAccount{};
  a.length = run.size();
  if (run.empty()) return;
  logic_state(a.start);
  // The learning copy, without the logs (moved aside meanwhile).
  std::vector<Byte> bytes = std::move(bytes_);
  std::vector<IgnoredCommand> ignored = std::move(ignored_);
  std::vector<Violation> violations = std::move(violations_);
  bytes_.clear();
  ignored_.clear();
  violations_.clear();
  auto copy = std::make_unique<Pcd8544>(*this);
  bytes_ = std::move(bytes);
  ignored_ = std::move(ignored);
  violations_ = std::move(violations);

  // Its times of its own: each kept time one that names it, each change of
  // the run one that names the change.
  const Picos base = run.front().time + kLearnAfter;
  const auto fields = copy->time_fields();
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (*fields[f] != kNever) *fields[f] = base - 1 - static_cast<Picos>(f);
  }
  std::vector<Traced> trace;
  trace.reserve(run.size() * 3);
  copy->trace_ = &trace;
  std::vector<Change> own(run.begin(), run.end());
  for (std::size_t i = 0; i < own.size(); ++i) own[i].time = base + static_cast<Picos>(i);
  copy->decode(own);
  copy->trace_ = nullptr;
  if (copy->ignored_count_ != ignored_count_) return;  // an ignored command keeps its time: decode such runs

  const bool bounded = cycles.size() == run.size();
  a.within_cycles.assign(kCheckCount, bounded ? kNoCycles - 1 : kNoCycles);
  for (const Traced& t : trace) {
    if (t.from == kNever) continue;
    const auto end = static_cast<std::uint32_t>(t.t - base);
    if (t.from >= base) {
      const auto from = static_cast<std::uint32_t>(t.from - base);
      a.within.push_back({end, from, t.check});
      if (bounded) {
        std::uint64_t& fewest = a.within_cycles[static_cast<std::size_t>(t.check)];
        fewest = std::min(fewest, cycles[end] - cycles[from]);
      }
    } else {
      a.before.push_back({end, static_cast<std::uint8_t>(base - 1 - t.from), t.check});
    }
  }
  for (const Byte& b : copy->bytes_) a.bytes.push_back({b.data, b.value, static_cast<std::uint32_t>(b.time - base)});
  for (std::size_t f = 0; f < fields.size(); ++f) {
    const Picos t = *fields[f];
    a.times[f] = t >= base ? t - base : t == kNever ? kCleared : kKept;
  }
  // glass_changes_ counts every change of what the glass shows from.
  a.keeps_glass = copy->glass_changes_ == glass_changes_;
  copy->bytes_.clear();
  copy->violations_.clear();
  a.end = std::move(copy);
  a.usable = true;
}

bool Pcd8544::keeps_glass(const RunAccount& a) {
  if (!a.usable || !a.keeps_glass) return false;
  std::vector<std::uint8_t> now;
  logic_state(now);
  return now == a.start;
}

Pcd8544::Taken Pcd8544::take(const RunAccount& a, RunTimes run) {
  if (!a.usable || run.size != a.length || run.size == 0) return Taken::OtherState;
  std::vector<std::uint8_t> now;
  logic_state(now);
  if (now != a.start) return Taken::OtherState;
  // Each interval within the run is at least its cycles' whole picoseconds
  // at the run's clock: where that bound of the shortest of a kind is
  // unremarkable, all of the kind are.
  bool bounded = run.hz != 0;
  for (std::size_t c = 0; c < kCheckCount && bounded; ++c) {
    const std::uint64_t fewest = a.within_cycles[c];
    if (fewest == kNoCycles) {
      bounded = false;
    } else if (fewest != kNoCycles - 1) {
      const auto picos = static_cast<unsigned __int128>(fewest) * 1'000'000'000'000u / run.hz;
      bounded = picos >= static_cast<unsigned __int128>(unremarkable_[c]);
    }
  }
  if (!bounded) {
    for (const RunAccount::Within& w : a.within) {
      if (run[w.end] - run[w.from] < unremarkable_[static_cast<std::size_t>(w.check)]) return Taken::Remarkable;
    }
  }
  const auto fields = time_fields();
  for (const RunAccount::Before& b : a.before) {
    if (run[b.end] - *fields[b.field] < unremarkable_[static_cast<std::size_t>(b.check)]) return Taken::Remarkable;
  }
  // The end state, but for what the run leaves as it is here: the logs, the
  // checks' record, the times kept from before it.
  std::vector<Byte> bytes = std::move(bytes_);
  std::vector<IgnoredCommand> ignored = std::move(ignored_);
  std::vector<Violation> violations = std::move(violations_);
  const std::uint64_t received = bytes_received_, repeated = bytes_repeated_, violation_count = violation_count_;
  const auto shortest = shortest_, unremarkable = unremarkable_;
  std::array<Picos, 8> kept{};
  for (std::size_t f = 0; f < fields.size(); ++f) kept[f] = *fields[f];
  *this = *a.end;
  bytes_ = std::move(bytes);
  ignored_ = std::move(ignored);
  violations_ = std::move(violations);
  bytes_received_ = received + a.bytes.size();
  bytes_repeated_ = repeated;
  violation_count_ = violation_count;
  shortest_ = shortest;
  unremarkable_ = unremarkable;
  const auto mine = time_fields();
  for (std::size_t f = 0; f < mine.size(); ++f) {
    const std::int64_t t = a.times[f];
    *mine[f] = t == kKept ? kept[f] : t == kCleared ? kNever : run[static_cast<std::size_t>(t)];
  }
  for (const RunAccount::Completed& b : a.bytes) log_byte({b.data, b.value, run[b.change]});
  return Taken::Yes;
}

void Pcd8544::on_res(bool level, Picos previous, Picos t) {
  if (!level) {
    ++resets_;
    res_low_seen_ = true;
    if (bits_ > 0) ++dropped_;
    clear_interface();
    reset_registers();
    return;
  }
  if (res_low_seen_) check(kResRise, previous, t);
}

void Pcd8544::on_byte(Picos t) {
  check(kEighthRise, kNever, t);
  const bool data = high(Line::DC);
  const std::uint8_t value = shift_;
  bits_ = 0;
  shift_ = 0;
  last_byte_rise_ = t;
  log_byte({data, value, t});
  ++bytes_received_;
  execute(data, value, t);
}

void Pcd8544::log_byte(const Byte& b) {
  if (bytes_.size() >= kByteLogLimit) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(kByteLogLimit / 2));
  }
  bytes_.push_back(b);
}

void Pcd8544::execute(bool data, std::uint8_t value, Picos t) {
  if (data) {
    write_ram(value);
  } else {
    command(value, t);
  }
}

// Stores eight dots and advances the address, wrapping at the end of the RAM. From column 83 of
// bank 0, horizontal mode goes to column 0 of bank 1; from bank 5 of column 10, vertical mode goes
// to bank 0 of column 11. A changed value counts as a glass change even while the display is
// blank.
void Pcd8544::write_ram(std::uint8_t value) {
  if (ram_[y_][x_] != value) ++glass_changes_;
  ram_[y_][x_] = value;
  if (!v_) {
    if (++x_ == kColumns) {
      x_ = 0;
      if (++y_ == kBanks) y_ = 0;
    }
  } else {
    if (++y_ == kBanks) {
      y_ = 0;
      if (++x_ == kColumns) x_ = 0;
    }
  }
}

// h_ is kept with the byte because the same value means different things in the two command sets.
void Pcd8544::ignore(std::uint8_t c, Picos t) {
  ++ignored_count_;
  if (ignored_.size() < kIgnoredKept) ignored_.push_back({c, h_, t});
}

void Pcd8544::command(std::uint8_t c, Picos t) {
  if (c == 0x00) return;  // NOP in both sets
  // Function set is decoded before h_ is looked at, as it is the way in and out of the extended
  // set. 0x21 powers up, selects horizontal addressing and turns to the extended set.
  if ((c & 0xF8) == 0x20) {
    if (pd_ != ((c & 0x04) != 0)) ++glass_changes_;
    pd_ = (c & 0x04) != 0;
    v_ = (c & 0x02) != 0;
    h_ = (c & 0x01) != 0;
    return;
  }
  if (!h_) {
    // The mask leaves out the D and E bits, so 0x08, 0x09, 0x0C and 0x0D match; 0x0C has D set and
    // E clear, which is Normal.
    if ((c & 0xFA) == 0x08) {
      const bool d = (c & 0x04) != 0, e = (c & 0x01) != 0;
      const DisplayMode mode = d ? (e ? DisplayMode::Inverse : DisplayMode::Normal)
                                 : (e ? DisplayMode::AllOn : DisplayMode::Blank);
      if (mode != mode_) ++glass_changes_;
      mode_ = mode;
    } else if ((c & 0xF8) == 0x40 && (c & 0x07) < kBanks) {
      y_ = c & 0x07;
    } else if ((c & 0x80) != 0 && (c & 0x7F) < kColumns) {
      x_ = c & 0x7F;
    } else {
      ignore(c, t);
    }
    return;
  }
  if ((c & 0xFC) == 0x04) {
    tc_ = c & 0x03;
  } else if ((c & 0xF8) == 0x10) {
    bias_ = c & 0x07;
  } else if ((c & 0x80) != 0) {
    vop_ = c & 0x7F;
  } else {
    ignore(c, t);
  }
}

Glass Pcd8544::ram_image() const {
  Glass g;
  for (int y = 0; y < kRows; ++y) {
    // Bit 0 is the top dot of a bank: row 13 is bit 5 of bank 1.
    for (int x = 0; x < kColumns; ++x) g.set(x, y, ((ram_[y / 8][x] >> (y % 8)) & 1) != 0);
  }
  return g;
}

Glass Pcd8544::glass() const {
  Glass g;
  if (pd_ || mode_ == DisplayMode::Blank) return g;
  const Glass ram = ram_image();
  for (int y = 0; y < kRows; ++y) {
    for (int x = 0; x < kColumns; ++x) {
      // Stays true for AllOn, which does not look at the RAM.
      bool dark = true;
      if (mode_ == DisplayMode::Normal) dark = ram.pixel(x, y);
      if (mode_ == DisplayMode::Inverse) dark = !ram.pixel(x, y);
      g.set(x, y, dark);
    }
  }
  return g;
}

// Times are in picoseconds, so 50000 prints as 50.0 ns. The closing dots tell that more violations
// were counted than kept.
std::string Pcd8544::timing_report() const {
  std::string out = std::to_string(violation_count_) + " serial timing violation(s)";
  for (const Violation& v : violations_) {
    char line[160];
    std::snprintf(line, sizeof line, "\n  %s %.1f ns < %.1f ns at %.9f s", v.what.c_str(),
                  static_cast<double>(v.measured) / 1000.0, static_cast<double>(v.limit) / 1000.0,
                  static_cast<double>(v.time) / 1e12);
    out += line;
  }
  if (violation_count_ > violations_.size()) out += "\n  ...";
  return out;
}

const char* to_string(Line line) {
  switch (line) {
    case Line::RES: return "RES";
    case Line::SCE: return "SCE";
    case Line::DC: return "D/C";
    case Line::SDIN: return "SDIN";
    case Line::SCLK: return "SCLK";
  }
  return "?";
}

const char* to_string(DisplayMode mode) {
  switch (mode) {
    case DisplayMode::Blank: return "blank";
    case DisplayMode::Normal: return "normal";
    case DisplayMode::AllOn: return "all on";
    case DisplayMode::Inverse: return "inverse";
  }
  return "?";
}

}  // namespace trekbox::lcd
