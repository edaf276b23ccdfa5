// GPIO port model. Where it differs from the real chip:
// - Output speed is stored but has no effect; open-drain outputs drive their
//   ODR level like push-pull ones (nothing on the board pulls them).
// - A floating input that no device drives reads low; a pulled input that no
//   device drives reads its pull (ODR); analog inputs read low.
// - An alternate-function output carries the level of the peripheral mapped to
//   it (the USART transmit pins); one with no peripheral behind it drives low.
// - Observers see mode and output-level changes. The bits of serial frames are
//   not reported as edges: observers see the USART pins at their idle level,
//   while pin_level() and IDR give the instantaneous line level.
// - LCKR reads 0 and locks nothing; no EXTI, no remapping through AFIO.
#include "gpio.h"

namespace trekbox::simchip::detail {

Gpio::Gpio(const BlockInfo& info, Port port, Timebase time, PinWatch& watch, Disturbances& outside)
    : WordPeripheral(info), port_(port), time_(time), watch_(watch), outside_(outside) {}

void Gpio::power_on() {
  ext_driven_ = 0;
  ext_level_ = 0;
  hold_levels();
}

void Gpio::reset() {
  crl_ = crh_ = 0x44444444;
  odr_ = 0;
  decode_modes();
  refresh();
}

void Gpio::decode_modes() {
  out_ = af_ = in_ = pull_ = 0;
  for (int pin = 0; pin < 16; ++pin) {
    const uint32_t nib = ((pin < 8 ? crl_ : crh_) >> ((pin & 7) * 4)) & 0xF;
    const uint32_t mode = nib & 3, cnf = nib >> 2;
    const uint16_t b = static_cast<uint16_t>(1u << pin);
    if (mode == 0) {
      in_ |= b;
      if (cnf == 2) pull_ |= b;
    } else if (cnf & 2) {
      af_ |= b;
    } else {
      out_ |= b;
    }
  }
  hold_levels();
}

void Gpio::hold_levels() {
  // An input reads the device driving it, else its serial line's level, else
  // its pull (ODR picks the direction); an AF output its peripheral's level.
  follows_odr_ = static_cast<uint16_t>(out_ | (pull_ & ~ext_driven_ & ~line_driven_));
  const uint16_t inputs = static_cast<uint16_t>((ext_driven_ & ext_level_) | (line_driven_ & ~ext_driven_));
  held_ = static_cast<uint16_t>((af_ & af_driven_) | (in_ & inputs));
}

uint16_t Gpio::instant_levels() const {
  uint16_t v = static_levels();
  if (lines_[0] == nullptr && lines_[1] == nullptr) return v;
  const Picos t = time_.now();
  for (const SerialLineLevels* u : lines_) {
    if (u == nullptr) continue;
    const uint16_t tx = static_cast<uint16_t>(1u << u->tx_pin());
    const uint16_t rx = static_cast<uint16_t>(1u << u->rx_pin());
    if ((af_ & tx) && !u->tx_level(t)) v &= static_cast<uint16_t>(~tx);
    if ((in_ & rx & ~ext_driven_) && !u->rx_level(t)) v &= static_cast<uint16_t>(~rx);
  }
  return v;
}

uint32_t Gpio::read_word(unsigned offset) {
  switch (offset) {
    case 0x00: return crl_;
    case 0x04: return crh_;
    case 0x08:
      // The serial lines' levels follow their frames in time, not by events.
      if (lines_[0] != nullptr || lines_[1] != nullptr) outside_.disturb();
      return instant_levels();
    case 0x0C: return odr_;
    default: return 0;
  }
}

void Gpio::set_external(int pin, bool level) {
  const uint16_t b = static_cast<uint16_t>(1u << pin);
  ext_driven_ |= b;
  ext_level_ = level ? (ext_level_ | b) : (ext_level_ & ~b);
  hold_levels();
  refresh();
}

}  // namespace trekbox::simchip::detail
