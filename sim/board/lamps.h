// The three lamps (fix, link active, recording) on the pins the Board wires
// them to (board/wiring.h): the level history of each since power-on, all
// starting dark. They watch the pins from construction until they are
// destroyed.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "simchip/chip.h"

namespace trekbox::sim {

using simchip::Picos;

enum class Lamp { Fix, LinkActive, Recording };
inline constexpr std::array<Lamp, 3> kLamps = {Lamp::Fix, Lamp::LinkActive, Lamp::Recording};
// "fix", "link", "recording".
std::string_view lamp_name(Lamp lamp);

// The lamps' pins: one port, a pin each in kLamps' order.
using LampPins = simchip::PinGroup<3>;

struct LevelChange {
  Picos time;
  bool level;
};

class Lamps final : public simchip::PinSink {
 public:
  Lamps(simchip::Chip& chip, LampPins pins);
  ~Lamps();
  Lamps(const Lamps&) = delete;
  Lamps& operator=(const Lamps&) = delete;

  const std::vector<LevelChange>& history(Lamp lamp) const {
    return history_[static_cast<int>(lamp)];
  }
  bool lit(Lamp lamp) const;  // now
  bool lit_at(Lamp lamp, Picos t) const;

  // One lamp's change, for the changes of all three in time order.
  struct Change {
    Picos time;
    Lamp lamp;
    bool level;
  };
  // Every change of every lamp, by time (at the same time, in kLamps' order).
  std::vector<Change> changes() const;

  // The histories emptied for a fresh power-on.
  void power_on();

  // simchip::PinSink: each lamp's changes onto its history. Not repeatable:
  // a stretch in which a lamp changes is never skipped.
  void pins_changed(simchip::Port port, std::uint16_t changed, std::uint16_t levels, Picos t) override;
  void pins_run(const simchip::PinRun& run) override;

 private:
  simchip::Chip& chip_;
  LampPins pins_;
  std::array<std::vector<LevelChange>, 3> history_;
  int observer_ = -1;
};

}  // namespace trekbox::sim
