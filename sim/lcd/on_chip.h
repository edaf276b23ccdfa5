// The controller model wired to pins of the simulated chip (the Board's are
// PA4..PA8, board/wiring.h). Pin edges reach the model with their virtual
// times.
#pragma once

#include <simchip/chip.h>

#include <array>
#include <cstdint>

#include "pcd8544.h"

namespace trekbox::lcd {

// The controller's inputs on the chip: one port, a pin each in Line's order
// (RES, SCE, D/C, SDIN, SCLK).
struct LcdPins {
  simchip::Port port;
  std::array<int, 5> pins;
  constexpr std::uint16_t mask() const {
    std::uint16_t m = 0;
    for (int pin : pins) m = static_cast<std::uint16_t>(m | 1u << pin);
    return m;
  }
};

class LcdOnChip final : public simchip::PinSink {
 public:
  // Attaches to the chip with the lines at their present levels.
  LcdOnChip(simchip::Chip& chip, LcdPins pins);
  ~LcdOnChip();
  LcdOnChip(const LcdOnChip&) = delete;
  LcdOnChip& operator=(const LcdOnChip&) = delete;

  // A fresh controller (its power applied with the board's): call after the
  // chip's power_on.
  void power_on();

  Pcd8544& model() { return model_; }
  const Pcd8544& model() const { return model_; }

  // simchip::PinSink
  void pins_changed(simchip::Port port, std::uint16_t changed, std::uint16_t levels,
                    simchip::Picos t) override;
  bool repeatable() const override { return true; }
  void state(std::vector<std::uint8_t>& out, simchip::Picos now) const override {
    model_.state(out, now);
  }
  void repeat(std::uint64_t count, simchip::Picos period, simchip::Picos now) override {
    model_.repeat(count, period, now);
  }

 private:
  Pcd8544::Levels levels_now() const;
  // Bit i: the level of the pin of Line i in a port's `bits`.
  std::uint8_t lines_of(std::uint16_t bits) const;

  simchip::Chip& chip_;
  LcdPins pins_;
  Pcd8544 model_;
  int observer_ = -1;
};

}  // namespace trekbox::lcd
