/*
 * Feeds pin edges to the display controller model, either through a batch or, for a replayed
 * recording, as one kept run. pins_run gathers a run's pieces in run_; once whole, the model takes
 * it in one step from an account learnt earlier, or the run is learnt and decoded change by
 * change. Looking at the model early decodes what is kept. The batch is empty while a run is kept,
 * so edges reach the model in order.
 */
#include "on_chip.h"

#include <algorithm>
#include <tuple>

namespace trekbox::lcd {

namespace {

template <typename... T>
void put(std::vector<std::uint8_t>& out, const T&... values) {
  (out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&values),
              reinterpret_cast<const std::uint8_t*>(&values) + sizeof values),
   ...);
}

}  // namespace

// The model starts from levels_now(), which reads chip_ and pins_, so those two must stay declared
// before model_.
LcdOnChip::LcdOnChip(simchip::Chip& chip, LcdPins pins)
    : chip_(chip), pins_(pins), mask_(pins.mask()), in_a_row_(pins.in_a_row()), model_(chip.now(), levels_now()) {
  observer_ = chip_.add_pin_sink(pins_.port, mask_, *this);
}

LcdOnChip::~LcdOnChip() { chip_.remove_pin_observer(observer_); }

Pcd8544::Levels LcdOnChip::levels_now() const {
  Pcd8544::Levels levels{};
  for (size_t i = 0; i < levels.size(); ++i) levels[i] = chip_.pin_level(pins_.port, pins_.pins[i]);
  return levels;
}

std::uint8_t LcdOnChip::lines_of_scattered(std::uint16_t bits) const {
  std::uint8_t out = 0;
  // Gathers pins that are not adjacent: with pins {1, 4, 6, 7, 9}, bits 0x0210 have pins 4 and 9
  // high and give 0b10010.
  for (size_t i = 0; i < pins_.pins.size(); ++i)
    out = static_cast<std::uint8_t>(out | ((bits >> pins_.pins[i]) & 1u) << i);
  return out;
}

void LcdOnChip::decode_batch() const {
  model_.decode({batch_.data(), pending_});
  pending_ = 0;
}

namespace {

constexpr unsigned __int128 kPicosPerSecond = 1'000'000'000'000u;

// Cycles as whole picoseconds and the rest in 1/hz ps.
std::pair<std::int64_t, std::int64_t> split(std::uint64_t cycles, std::uint64_t hz) {
  // The product outgrows 64 bits after about 18 million cycles, hence the 128-bit total. At 72 MHz
  // one cycle splits into 13888 ps and a rest of 64000000 out of 72000000.
  const unsigned __int128 total = static_cast<unsigned __int128>(cycles) * kPicosPerSecond;
  return {static_cast<std::int64_t>(total / hz), static_cast<std::int64_t>(total % hz)};
}

}  // namespace

const LcdOnChip::Recording* LcdOnChip::recording(std::uint64_t id) const {
  for (const Recording& r : recordings_) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

void LcdOnChip::keep(const simchip::PinRun& run) {
  // Earlier edges go in first: keeps_glass below is judged from the model's present state, and
  // that must be the state the run begins in.
  if (pending_ != 0) decode_batch();
  run_ = KeptRun{};
  run_.recording = run.recording;
  run_.serial = ++kept_runs_;
  run_.length = run.length;
  // A clock rate is kept only if there is a cycle count for every change of the run; 0 marks that
  // there is none.
  run_.hz = run.cycles.size() == run.length ? run.hz : 0;
  const auto known =
      std::find_if(accounts_.begin(), accounts_.end(), [&](const auto& a) { return a.first == run.recording; });
  run_.keeps_glass = known != accounts_.end() && model_.keeps_glass(known->second);
  if (run.clock == nullptr || run_.hz == 0) return;
  // The recording's cycles split once at its clock.
  auto r = std::find_if(recordings_.begin(), recordings_.end(), [&](const Recording& e) { return e.id == run.recording; });
  if (r == recordings_.end()) {
    // The oldest recording makes room for the ninth. Erasing or adding moves entries, which would
    // leave run_.at dangling, but run_ was reset above and gets its pointer only at the end.
    if (recordings_.size() == kAccountsKept) recordings_.erase(recordings_.begin());
    recordings_.push_back(Recording{run.recording, 0, {}, {}, {}});
    r = recordings_.end() - 1;
  }
  if (r->hz != run.hz) {
    r->hz = run.hz;
    r->whole.resize(run.length);
    r->part.resize(run.length);
    for (std::size_t i = 0; i < run.length; ++i) std::tie(r->whole[i], r->part[i]) = split(run.cycles[i], run.hz);
  }
  run_.clocked = true;
  run_.at = &*r;
}

// Adds the next stretch of the kept run. A clocked run stores only a base and an offset for each
// piece; if a piece arrives without a clock or at another rate, the whole run changes over to
// stored times.
void LcdOnChip::add_piece(const simchip::PinRun& run) {
  const std::size_t n = run.changes.size();
  if (run.hz != run_.hz || run.cycles.size() != run_.length) run_.hz = 0;
  if (run_.clocked) {
    const Recording* known = recording(run_.recording);
    if (run.clock == nullptr || known == nullptr || known->hz != run.hz) {
      // Must come before clocked and pieces are reset, since the times are worked out from them.
      run_.changes = kept_changes();  // from here on with their times
      run_.clocked = false;
      run_.pieces.clear();
    } else {
      Recording& r = recordings_[static_cast<std::size_t>(known - recordings_.data())];
      // Adds only changes the recording has not seen: with 10 held, a piece of 5 beginning at 8
      // adds its last three, numbers 10 to 12.
      for (std::size_t i = r.changes.size(); i < run.first + n; ++i) r.changes.push_back(run.changes[i - run.first]);
      const auto [whole0, part0] = split(run.clock->cycles, run.hz);
      // The clock's own cycle count is taken off once here, so a change's time later needs only
      // additions.
      run_.pieces.push_back(Piece{run.first, run.clock->now - whole0,
                                  static_cast<std::int64_t>(run.clock->phase) - part0});
      run_.size += n;
      return;
    }
  }
  if (run.clock != nullptr) {
    const std::vector<simchip::PinChange> timed = with_times(run);
    run_.changes.insert(run_.changes.end(), timed.begin(), timed.end());
  } else {
    run_.changes.insert(run_.changes.end(), run.changes.begin(), run.changes.end());
  }
  run_.size += n;
}

simchip::Picos LcdOnChip::kept_time(std::size_t i) const {
  if (!run_.clocked) return run_.changes[i].time;
  const Recording& r = *run_.at;
  // The piece the change came in: the last one beginning at or before it
  // (the model asks in order, mostly: the piece of the last one asked first).
  const std::vector<Piece>& pieces = run_.pieces;
  std::size_t& at = run_.last_piece;
  // Searches only if the remembered piece does not hold change i. With pieces beginning at 0, 100
  // and 250, change 120 makes upper_bound give index 2, and one less is piece 1.
  if (at >= pieces.size() || pieces[at].first > i || (at + 1 < pieces.size() && pieces[at + 1].first <= i)) {
    at = static_cast<std::size_t>(std::upper_bound(pieces.begin(), pieces.end(), i,
                                                   [](std::size_t c, const Piece& p) { return c < p.first; }) -
                                  pieces.begin()) -
         1;
  }
  const Piece* piece = &pieces[at];
  const std::int64_t hz = static_cast<std::int64_t>(r.hz);
  // The two fractions may carry or borrow one picosecond: at 72 MHz, 64000000 plus an offset of
  // 20000000 is 84000000, past hz, so the time gains 1 ps.
  const std::int64_t rest = r.part[i] + piece->offset;  // in (-hz, 2 hz)
  return piece->base + r.whole[i] + (rest >= hz ? 1 : 0) - (rest < 0 ? 1 : 0);
}

std::vector<simchip::PinChange> LcdOnChip::kept_changes() const {
  if (!run_.clocked) return {run_.changes.begin(), run_.changes.begin() + static_cast<std::ptrdiff_t>(run_.size)};
  const Recording& r = *run_.at;
  // Cut to run_.size because the recording may already hold later changes from an earlier replay.
  std::vector<simchip::PinChange> out(r.changes.begin(), r.changes.begin() + static_cast<std::ptrdiff_t>(run_.size));
  for (std::size_t i = 0; i < out.size(); ++i) out[i].time = kept_time(i);
  return out;
}

std::vector<simchip::PinChange> LcdOnChip::with_times(const simchip::PinRun& run) const {
  std::vector<simchip::PinChange> out(run.changes.begin(), run.changes.end());
  if (run.clock == nullptr) return out;
  const Recording* r = recording(run.recording);
  // The stored split serves only for the same rate and the same number of cycles; otherwise the
  // clock works out each time itself.
  if (r != nullptr && r->hz == run.hz && run.cycles.size() == r->whole.size()) {
    const auto [whole0, part0] = split(run.clock->cycles, run.hz);
    const std::int64_t hz = static_cast<std::int64_t>(run.hz);
    const simchip::Picos base = run.clock->now - whole0;
    const std::int64_t offset = static_cast<std::int64_t>(run.clock->phase) - part0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::int64_t rest = r->part[run.first + i] + offset;
      out[i].time = base + r->whole[run.first + i] + (rest >= hz ? 1 : 0) - (rest < 0 ? 1 : 0);
    }
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) out[i].time = run.clock->at(run.cycles[run.first + i]);
  }
  return out;
}

void LcdOnChip::pins_run(const simchip::PinRun& run) {
  // A piece continues the kept run only if it has the same recording and begins where the last one
  // ended. After a gap or a switch, the kept part is decoded first, and a new run is kept only
  // from its change 0; a piece from the middle goes straight to the batch.
  const bool continues = run_.recording != 0 && run.recording == run_.recording && run.first == run_.size;
  if (!continues) {
    if (run_.recording != 0) decode_run();
    if (run.recording != 0 && run.first == 0) keep(run);
  }
  if (run_.recording == 0) {
    if (run.clock != nullptr) {
      const std::vector<simchip::PinChange> timed = with_times(run);
      take_changes(timed);
    } else {
      take_changes(run.changes);
    }
    return;
  }
  add_piece(run);
  if (run_.size < run_.length) return;
  // Whole: taken at once by what this run was seen to do from this state;
  // learnt again where it was seen from another state.
  auto known = std::find_if(accounts_.begin(), accounts_.end(), [&](const auto& a) { return a.first == run_.recording; });
  // The model gets a way to ask for times rather than a list: a callback for a clocked run, so
  // only the times it wants are computed, or a stride through the stored changes.
  Pcd8544::RunTimes times{nullptr, 0, run_.size, run_.hz};
  if (run_.clocked) {
    times.at = &kept_time_at;
    times.context = this;
  } else {
    times.first = &run_.changes.front().time;
    times.stride = sizeof(simchip::PinChange);
  }
  const Pcd8544::Taken taken =
      known != accounts_.end() ? model_.take(known->second, times) : Pcd8544::Taken::OtherState;
  if (taken == Pcd8544::Taken::Yes) ++runs_taken_;
  if (taken != Pcd8544::Taken::Yes) {
    const std::vector<simchip::PinChange> changes = kept_changes();
    // Only a run with no account, or one seen from another state, is learnt; any other refusal is
    // just decoded.
    if (taken == Pcd8544::Taken::OtherState) {
      if (known == accounts_.end()) {
        if (accounts_.size() == kAccountsKept) accounts_.erase(accounts_.begin());
        accounts_.emplace_back(run_.recording, Pcd8544::RunAccount{});
        known = accounts_.end() - 1;
      }
      std::vector<Pcd8544::Change> learnt;
      learnt.reserve(changes.size());
      for (const simchip::PinChange& c : changes) learnt.push_back({c.time, lines_of(c.changed), lines_of(c.levels)});
      // Learning comes before take_changes, while the model has not yet decoded this run. Cycles
      // are passed only if one clock rate held for all pieces.
      model_.learn(known->second, learnt, run_.hz != 0 ? run.cycles : std::span<const std::uint64_t>{});
    }
    take_changes(changes);
  }
  run_ = KeptRun{};
}

void LcdOnChip::state(std::vector<std::uint8_t>& out, simchip::Picos now) const {
  if (run_.recording == 0) {
    model().state(out, now);
    return;
  }
  // No change waits in the batch while a run is kept. The kept run is named
  // by its serial number, which no other kept run has: with the changes kept
  // so far and the first one's time, that is every change and its time
  // (never equal to a state with another run kept, which is only too
  // careful).
  model_.state(out, now);
  // Time is stored relative to now, so the same situation at a later moment gives the same value.
  const simchip::Picos since = run_.size == 0 ? 0 : now - kept_time(0);
  put(out, run_.serial, run_.size, since);
}

Glass LcdOnChip::glass() const {
  // A kept run known to leave the glass alone can wait, as the model's glass is already the right
  // answer; otherwise everything is decoded first.
  if (run_.recording == 0 || !run_.keeps_glass) settle();
  return model_.glass();
}

std::uint64_t LcdOnChip::glass_changes() const {
  if (run_.recording == 0 || !run_.keeps_glass) settle();
  return model_.glass_changes();
}

void LcdOnChip::decode_run() const {
  // Copied out before run_ is reset, since the changes are built from it.
  const std::vector<simchip::PinChange> changes = kept_changes();
  run_ = KeptRun{};
  take_changes(changes);
}

// Learnt accounts and recordings go too, so runs are learnt afresh. kept_runs_ carries on
// counting, which keeps serial numbers in state() from repeating across power-ons.
void LcdOnChip::power_on() {
  pending_ = 0;  // edges of the controller before, whose power went
  run_ = KeptRun{};
  accounts_.clear();
  recordings_.clear();
  model_ = Pcd8544(chip_.now(), levels_now());
}

}  // namespace trekbox::lcd
