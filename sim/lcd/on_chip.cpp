/*
 * Passes the chip's port A edges to the display controller model as line numbers with their times.
 * The model starts from the pins' levels at that moment, both at construction and at each
 * power-on.
 */
#include "on_chip.h"

namespace trekbox::lcd {

namespace {

constexpr int kFirstPin = 4;  // PA4 is RES; the lines follow in Line's order

}  // namespace

// levels_now reads chip_, so chip_ must stay declared before model_.
LcdOnChip::LcdOnChip(simchip::Chip& chip) : chip_(chip), model_(chip.now(), levels_now()) {
  observer_ = chip_.add_pin_sink(simchip::Port::A, kPinMask, *this);
}

LcdOnChip::~LcdOnChip() { chip_.remove_pin_observer(observer_); }

Pcd8544::Levels LcdOnChip::levels_now() const {
  Pcd8544::Levels levels{};
  for (int i = 0; i < 5; ++i) levels[i] = chip_.pin_level(simchip::Port::A, kFirstPin + i);
  return levels;
}

void LcdOnChip::power_on() { model_ = Pcd8544(chip_.now(), levels_now()); }

void LcdOnChip::pins_changed(simchip::Port /*port*/, std::uint16_t changed, std::uint16_t levels,
                             simchip::Picos t) {
  model_.lines(static_cast<std::uint8_t>((changed & kPinMask) >> kFirstPin),
               static_cast<std::uint8_t>((levels & kPinMask) >> kFirstPin), t);
}

}  // namespace trekbox::lcd
