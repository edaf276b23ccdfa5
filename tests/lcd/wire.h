// Drives the controller model's inputs directly, as a bit-banging host would,
// one edge every `step` of virtual time.
#pragma once

#include <lcd/pcd8544.h>

#include <cstdint>

namespace trekbox::test {

using lcd::Line;
using lcd::Picos;

class Wire {
 public:
  explicit Wire(lcd::Pcd8544& model, Picos step = 200'000) : m_(model), step_(step) {}

  Picos now() const { return t_; }
  void wait(Picos d) { t_ += d; }
  void set(Line line, bool level) {
    t_ += step_;
    m_.edge(line, level, t_);
  }
  // RES released and the interface idle: SCE high, SCLK low.
  void power_up() {
    set(Line::SCE, true);
    set(Line::RES, true);
  }
  void bit(bool b) {
    set(Line::SDIN, b);
    set(Line::SCLK, true);
    set(Line::SCLK, false);
  }
  void bits(std::uint8_t value, int n) {
    for (int i = 0; i < n; ++i) bit(((value << i) & 0x80) != 0);
  }
  // One byte in its own SCE frame.
  void byte(bool data, std::uint8_t value) {
    set(Line::SCE, false);
    set(Line::DC, data);
    bits(value, 8);
    set(Line::SCE, true);
  }
  void cmd(std::uint8_t c) { byte(false, c); }
  void data(std::uint8_t d) { byte(true, d); }

 private:
  lcd::Pcd8544& m_;
  Picos step_;
  Picos t_ = 0;
};

}  // namespace trekbox::test
