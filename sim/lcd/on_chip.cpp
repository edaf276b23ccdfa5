#include "on_chip.h"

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

void LcdOnChip::power_on() {
  pending_ = 0;  // edges of the controller before, whose power went
  model_ = Pcd8544(chip_.now(), levels_now());
}

}  // namespace trekbox::lcd
