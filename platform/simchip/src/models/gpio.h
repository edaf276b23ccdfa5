// A GPIO port of the simulated chip.
#pragma once

#include <cstdint>

#include "peripheral.h"
#include "ports.h"
#include "simchip/chip.h"

namespace trekbox::simchip::detail {

class Gpio final : public WordPeripheral, public PinModes {
 public:
  // `watch` is told when a watched pin changes.
  Gpio(const BlockInfo& info, Port port, Timebase time, PinWatch& watch, Disturbances& outside);
  // The serial lines whose pins lie on this port, for the instantaneous levels.
  void connect_lines(const SerialLineLevels* first, const SerialLineLevels* second) {
    lines_[0] = first;
    lines_[1] = second;
  }
  void reset() override;
  // Power-on: no device drives any pin.
  void power_on() override;
  void state(std::vector<uint8_t>& out) const override {
    put_state(out, crl_, crh_, odr_, out_, af_, in_, pull_, ext_level_, ext_driven_, levels_);
  }

  bool is_input(int pin) const override { return (in_ >> pin) & 1; }
  bool is_af_output(int pin) const override { return (af_ >> pin) & 1; }
  bool level(int pin) const { return (instant_levels() >> pin) & 1; }
  // A device drives an input pin.
  void set_external(int pin, bool level);
  // Levels as observers see them (serial lines at their idle level).
  uint16_t levels() const { return levels_; }
  // Peripheral wiring: AF output pins driven by a peripheral, and input pins
  // driven by a serial line.
  void set_peripheral_pins(uint16_t af_driven, uint16_t line_driven) {
    af_driven_ = af_driven;
    line_driven_ = line_driven;
    hold_levels();
  }
  // The pins of this port someone watches (the chip's list of observers sets
  // it; kept here, beside the levels, for the check at every write).
  void set_observed(uint16_t pins) { observed_ = pins; }
  // Re-evaluate the levels and tell the watchers what changed, at `now` (the
  // chip's time, handed in by the caller that has it at hand).
  void refresh() { refresh(time_.now()); }
  void refresh(Picos now) {
    const uint16_t now_levels = static_levels();
    const uint16_t changed = now_levels ^ levels_;
    levels_ = now_levels;
    if (changed & observed_) watch_.pins_changed(port_, changed, now_levels, now);
  }
  // What decides the levels a series of writes to ODR, BSRR and BRR gives
  // and who is told of them: from equal outputs, equal writes give equal
  // levels.
  struct Outputs {
    uint16_t odr, follows_odr, held, observed;
    bool operator==(const Outputs&) const = default;
    // The levels with `with_odr` in the output register.
    uint16_t levels(uint16_t with_odr) const { return static_cast<uint16_t>((follows_odr & with_odr) | held); }
  };
  Outputs outputs() const { return Outputs{odr_, follows_odr_, held_, observed_}; }
  // The output register as a replayed stretch of such writes left it (its
  // watchers were handed the stretch's changes as a run).
  void replayed_odr(uint16_t odr) {
    odr_ = odr;
    levels_ = static_levels();
  }
  // A write to the register at word offset `offset`: the bus's way in, and
  // the cores' own for the ports' hot registers, at `now`.
  void write_register(unsigned offset, uint32_t value, Picos now) {
    switch (offset) {
      case 0x00: crl_ = value; decode_modes(); break;
      case 0x04: crh_ = value; decode_modes(); break;
      case 0x0C:
      case 0x10:
      case 0x14: odr_ = odr_after(odr_, offset, value); break;
      default: return;
    }
    refresh(now);
  }
  // The output register after a write of `value` to ODR (0x0C), BSRR (0x10)
  // or BRR (0x14); the replay works out its pins' runs by it too.
  static constexpr uint16_t odr_after(uint16_t odr, unsigned offset, uint32_t value) {
    switch (offset) {
      case 0x0C: return static_cast<uint16_t>(value);
      case 0x10: return static_cast<uint16_t>((odr & ~(value >> 16)) | (value & 0xFFFF));  // set wins over reset
      case 0x14: return static_cast<uint16_t>(odr & ~value);
      default: return odr;
    }
  }

 private:
  uint32_t read_word(unsigned offset) override;
  void write_word(unsigned offset, uint32_t value) override { write_register(offset, value, time_.now()); }
  void decode_modes();
  void hold_levels();
  uint16_t static_levels() const { return static_cast<uint16_t>((follows_odr_ & odr_) | held_); }
  uint16_t instant_levels() const;

  Port port_;
  Timebase time_;
  PinWatch& watch_;
  Disturbances& outside_;
  const SerialLineLevels* lines_[2] = {};
  uint32_t crl_ = 0x44444444, crh_ = 0x44444444;
  uint16_t odr_ = 0;
  uint16_t out_ = 0;   // general-purpose outputs
  uint16_t af_ = 0;    // alternate-function outputs
  uint16_t in_ = 0xFFFF;   // inputs
  uint16_t pull_ = 0;  // inputs with pull-up/down (ODR picks the direction)
  uint16_t ext_level_ = 0, ext_driven_ = 0;
  uint16_t af_driven_ = 0, line_driven_ = 0;
  uint16_t levels_ = 0;
  uint16_t observed_ = 0;
  // The static levels split by what sets them, for the writes to ODR, BSRR and
  // BRR: the pins that follow ODR (outputs, and inputs pulled by it that no
  // device or line drives), and the levels of the others.
  uint16_t follows_odr_ = 0;
  uint16_t held_ = 0;
};

}  // namespace trekbox::simchip::detail
