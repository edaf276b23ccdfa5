// The flash interface of the simulated chip (its ACR: wait states, prefetch).
#pragma once

#include <cstdint>

#include "peripheral.h"

namespace trekbox::simchip::detail {

class Kernel;

class Flash final : public WordPeripheral {
 public:
  explicit Flash(Kernel& k);
  void reset() override;
  void state(std::vector<uint8_t>& out) const override { put_state(out, acr_, other_); }
  uint32_t latency() const { return acr_ & 7u; }

 private:
  uint32_t read_word(unsigned offset) override;
  void write_word(unsigned offset, uint32_t value) override;

  Kernel& k_;
  uint32_t acr_ = 0x30;
  uint32_t other_[9] = {};
};

}  // namespace trekbox::simchip::detail
