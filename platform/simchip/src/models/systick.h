// The Cortex-M3's SysTick timer as a debugger and the firmware see it: its four
// registers at their reset values. trekbox does not use it.
// Where it differs from the real chip: the counter does not count (VAL stays
// where it was written: a write clears it), COUNTFLAG never sets and no
// SysTick exception is raised; LOAD and VAL, unknown at reset on the chip,
// reset to 0 here.
#pragma once

#include <cstdint>

#include "peripheral.h"

namespace trekbox::simchip::detail {

class SysTick final : public WordPeripheral {
 public:
  // CALIB: no reference clock note, TENMS 9000 (1 ms at 72 MHz / 8).
  static constexpr uint32_t kCalib = 0x00002328;

  explicit SysTick(const BlockInfo& info);
  void reset() override { ctrl_ = load_ = val_ = 0; }
  void state(std::vector<uint8_t>& out) const override { put_state(out, ctrl_, load_, val_); }

 private:
  uint32_t read_word(unsigned offset) override;
  void write_word(unsigned offset, uint32_t value) override;

  uint32_t ctrl_ = 0, load_ = 0, val_ = 0;
};

}  // namespace trekbox::simchip::detail
