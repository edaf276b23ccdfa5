// The flash interface of the simulated chip (its ACR: wait states, prefetch).
#pragma once

#include <cstdint>

#include "peripheral.h"
#include "ports.h"

namespace trekbox::simchip::detail {

class Flash final : public WordPeripheral {
 public:
  // Its wait states are checked against SYSCLK from `clocks`.
  Flash(const BlockInfo& info, const ClockTree& clocks, ChipFaults& faults);
  void reset() override;
  void state(std::vector<uint8_t>& out) const override { put_state(out, acr_, other_); }
  uint32_t latency() const { return acr_ & 7u; }
  // Too few wait states for SYSCLK now: a chip fault.
  void check_wait_states();

 private:
  uint32_t read_word(unsigned offset) override;
  void write_word(unsigned offset, uint32_t value) override;

  const ClockTree& clocks_;
  ChipFaults& faults_;
  uint32_t acr_ = 0x30;
  uint32_t other_[9] = {};
};

}  // namespace trekbox::simchip::detail
