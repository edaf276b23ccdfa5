#include "on_chip.h"

#include <algorithm>

namespace trekbox::lcd {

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
  for (size_t i = 0; i < pins_.pins.size(); ++i)
    out = static_cast<std::uint8_t>(out | ((bits >> pins_.pins[i]) & 1u) << i);
  return out;
}

void LcdOnChip::decode_batch() const {
  model_.decode({batch_.data(), pending_});
  pending_ = 0;
}

void LcdOnChip::pins_run(const simchip::PinRun& run) {
  const bool continues = run_.recording != 0 && run.recording == run_.recording && run.first == run_.changes.size();
  if (!continues) {
    if (run_.recording != 0) decode_run();
    if (run.recording != 0 && run.first == 0) {
      if (pending_ != 0) decode_batch();
      run_.recording = run.recording;
      run_.length = run.length;
      run_.changes.clear();
    }
  }
  if (run_.recording == 0) {
    take_changes(run.changes);
    return;
  }
  run_.changes.insert(run_.changes.end(), run.changes.begin(), run.changes.end());
  if (run_.changes.size() < run_.length) return;
  // Whole: taken at once by what this run was seen to do from this state;
  // learnt again where it was seen from another state.
  auto known = std::find_if(accounts_.begin(), accounts_.end(), [&](const auto& a) { return a.first == run_.recording; });
  const Pcd8544::RunTimes times{&run_.changes.front().time, sizeof(simchip::PinChange), run_.changes.size()};
  const Pcd8544::Taken taken =
      known != accounts_.end() ? model_.take(known->second, times) : Pcd8544::Taken::OtherState;
  if (taken == Pcd8544::Taken::Yes) ++runs_taken_;
  if (taken != Pcd8544::Taken::Yes) {
    if (taken == Pcd8544::Taken::OtherState) {
      if (known == accounts_.end()) {
        if (accounts_.size() == kAccountsKept) accounts_.erase(accounts_.begin());
        accounts_.emplace_back(run_.recording, Pcd8544::RunAccount{});
        known = accounts_.end() - 1;
      }
      model_.learn(known->second, run_changes());
    }
    take_changes(run_.changes);
  }
  run_.recording = 0;
  run_.changes.clear();
}

void LcdOnChip::decode_run() const {
  const KeptRun run = std::move(run_);
  run_ = KeptRun{};
  take_changes(run.changes);
}

std::vector<Pcd8544::Change> LcdOnChip::run_changes() const {
  std::vector<Pcd8544::Change> out;
  out.reserve(run_.changes.size());
  for (const simchip::PinChange& c : run_.changes) out.push_back({c.time, lines_of(c.changed), lines_of(c.levels)});
  return out;
}

void LcdOnChip::power_on() {
  pending_ = 0;  // edges of the controller before, whose power went
  run_ = KeptRun{};
  accounts_.clear();
  model_ = Pcd8544(chip_.now(), levels_now());
}

}  // namespace trekbox::lcd
