#include "on_chip.h"

namespace trekbox::lcd {

LcdOnChip::LcdOnChip(simchip::Chip& chip) : chip_(chip), model_(chip.now(), levels_now()) {
  observer_ = chip_.add_pin_sink(simchip::Port::A, kPinMask, *this);
}

LcdOnChip::~LcdOnChip() { chip_.remove_pin_observer(observer_); }

Pcd8544::Levels LcdOnChip::levels_now() const {
  Pcd8544::Levels levels{};
  for (int i = 0; i < 5; ++i) levels[i] = chip_.pin_level(simchip::Port::A, kFirstPin + i);
  return levels;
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
