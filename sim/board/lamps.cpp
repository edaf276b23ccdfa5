/*
 * Records each lamp's level changes as the chip reports them and answers questions from those
 * histories. A lamp's place in kLamps, in the pin list and in history_ is the same number, which
 * ties the three together; without a recorded change a lamp counts as dark.
 */
#include "lamps.h"

#include <algorithm>

namespace trekbox::sim {

std::string_view lamp_name(Lamp lamp) {
  switch (lamp) {
    case Lamp::Fix: return "fix";
    case Lamp::LinkActive: return "link";
    case Lamp::Recording: return "recording";
  }
  return "";
}

Lamps::Lamps(simchip::Chip& chip, LampPins pins) : chip_(chip), pins_(pins) {
  observer_ = chip_.add_pin_sink(pins_.port, pins_.mask(), *this);
}

void Lamps::pins_changed(simchip::Port /*port*/, std::uint16_t changed, std::uint16_t levels, Picos t) {
  for (size_t i = 0; i < pins_.pins.size(); ++i) {
    // With pins 8, 9 and 10, changed 0x0200 and levels 0x0300 add one lit entry to history_[1]
    // alone; pin 8 is high but did not change.
    if ((changed >> pins_.pins[i]) & 1u) history_[i].push_back(LevelChange{t, ((levels >> pins_.pins[i]) & 1u) != 0});
  }
}

void Lamps::pins_run(const simchip::PinRun& run) {
  for (const simchip::PinChange& c : run.changes) pins_changed(run.port, c.changed, c.levels, c.time);
}

Lamps::~Lamps() { chip_.remove_pin_observer(observer_); }

bool Lamps::lit(Lamp lamp) const {
  const auto& h = history(lamp);
  return !h.empty() && h.back().level;
}

bool Lamps::lit_at(Lamp lamp, Picos t) const {
  bool level = false;
  for (const LevelChange& c : history(lamp)) {
    // A change at exactly t already counts; the break relies on each history being in time order.
    if (c.time > t) break;
    level = c.level;
  }
  return level;
}

std::vector<Lamps::Change> Lamps::changes() const {
  std::vector<Change> out;
  for (Lamp lamp : kLamps) {
    for (const LevelChange& c : history(lamp)) out.push_back({c.time, lamp, c.level});
  }
  // Stability keeps one lamp's changes at the same instant in the order they came.
  std::stable_sort(out.begin(), out.end(), [](const Change& a, const Change& b) {
    return a.time != b.time ? a.time < b.time : a.lamp < b.lamp;
  });
  return out;
}

void Lamps::power_on() {
  for (auto& h : history_) h.clear();
}

}  // namespace trekbox::sim
