#include "on_chip.h"

namespace trekbox::lcd {

LcdOnChip::LcdOnChip(simchip::Chip& chip, LcdPins pins)
    : chip_(chip), pins_(pins), model_(chip.now(), levels_now()) {
  observer_ = chip_.add_pin_sink(pins_.port, pins_.mask(), *this);
}

LcdOnChip::~LcdOnChip() { chip_.remove_pin_observer(observer_); }

Pcd8544::Levels LcdOnChip::levels_now() const {
  Pcd8544::Levels levels{};
  for (size_t i = 0; i < levels.size(); ++i) levels[i] = chip_.pin_level(pins_.port, pins_.pins[i]);
  return levels;
}

std::uint8_t LcdOnChip::lines_of(std::uint16_t bits) const {
  std::uint8_t out = 0;
  for (size_t i = 0; i < pins_.pins.size(); ++i)
    out = static_cast<std::uint8_t>(out | ((bits >> pins_.pins[i]) & 1u) << i);
  return out;
}

void LcdOnChip::power_on() { model_ = Pcd8544(chip_.now(), levels_now()); }

void LcdOnChip::pins_changed(simchip::Port /*port*/, std::uint16_t changed, std::uint16_t levels,
                             simchip::Picos t) {
  model_.lines(lines_of(changed), lines_of(levels), t);
}

}  // namespace trekbox::lcd
