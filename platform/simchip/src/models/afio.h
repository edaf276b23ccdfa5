// The alternate-function I/O block of the simulated chip: storage only.
#pragma once

#include <cstdint>

#include "peripheral.h"

namespace trekbox::simchip::detail {

// EVCR, MAPR and EXTICR1..4 are stored and read back; nothing is remapped and
// there is no EXTI behind them.
class Afio final : public WordPeripheral {
 public:
  explicit Afio(const BlockInfo& info) : WordPeripheral(info) {}
  void reset() override {
    for (uint32_t& r : regs_) r = 0;
  }
  void state(std::vector<uint8_t>& out) const override { put_state(out, regs_); }

 private:
  uint32_t read_word(unsigned offset) override { return offset < sizeof regs_ ? regs_[offset / 4] : 0; }
  void write_word(unsigned offset, uint32_t value) override {
    if (offset < sizeof regs_) regs_[offset / 4] = value;
  }

  uint32_t regs_[6] = {};
};

}  // namespace trekbox::simchip::detail
