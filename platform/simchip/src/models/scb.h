// The system control block of the simulated chip: identification, the
// interrupt control and state register, the vector table offset, priority
// grouping, the system handlers' priorities and states, over the exception
// state that Nvic keeps.
#pragma once

#include <cstdint>

#include "nvic.h"

namespace trekbox::simchip::detail {

class Scb final : public Peripheral {
 public:
  Scb(const BlockInfo& info, Nvic& nvic);
  uint32_t read(unsigned offset, unsigned bytes) override;
  void write(unsigned offset, unsigned bytes, uint32_t value) override;
  void reset() override;
  void state(std::vector<uint8_t>& out) const override {
    put_state(out, vtor_, scr_, ccr_, cfsr_, hfsr_, dfsr_, mmfar_, bfar_, afsr_);
  }
  uint32_t vtor() const { return vtor_; }
  uint32_t ccr() const { return ccr_; }

 private:
  Nvic& nvic_;
  uint32_t vtor_ = 0, scr_ = 0, ccr_ = 0;
  uint32_t cfsr_ = 0, hfsr_ = 0, dfsr_ = 0, mmfar_ = 0, bfar_ = 0, afsr_ = 0;
};

}  // namespace trekbox::simchip::detail
