// The controller model wired to the simulated chip's PA4..PA8, as on the board:
// PA4 RES, PA5 SCE, PA6 D/C, PA7 SDIN, PA8 SCLK. Pin edges reach the model with
// their virtual times.
#pragma once

#include <simchip/chip.h>

#include "pcd8544.h"

namespace trekbox::lcd {

class LcdOnChip final : public simchip::PinSink {
 public:
  static constexpr std::uint16_t kPinMask = 0x01F0;  // PA4..PA8

  // Attaches to the chip with the lines at their present levels.
  explicit LcdOnChip(simchip::Chip& chip);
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

  simchip::Chip& chip_;
  Pcd8544 model_;
  int observer_ = -1;
};

}  // namespace trekbox::lcd
