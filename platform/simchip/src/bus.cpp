// The bus: the blocks by address, clock gating, peripheral resets, power-on.
#include "bus.h"

#include <stdexcept>
#include <string>

namespace trekbox::simchip::detail {

void Bus::attach(Peripheral& block) {
  const BlockInfo& info = block.info();
  for (uint32_t a = info.base; a < info.base + info.size; a += 1u << kGranuleBits) {
    const uint32_t granule = granule_of(a);
    // The map holds one block per granule, so a base must start one; a size that ends inside a
    // granule still claims all of it.
    if (granule >= kGranules || (info.base & ((1u << kGranuleBits) - 1)) != 0) {
      throw std::logic_error(std::string("simchip: block outside the proxy span: ") + info.name);
    }
    map_[granule] = &block;
  }
  blocks_.push_back(&block);
}

void Bus::reset_rising(ClockBus bus, uint32_t rising) const {
  for (Peripheral* p : blocks_) {
    // A block's clock gate bit also picks its reset; a gate bit of 0 never matches.
    if (p->info().gate.bus == bus && (p->info().gate.bit & rising) != 0) p->reset();
  }
}

void Bus::power_on() const {
  for (Peripheral* p : blocks_) {
    // Each block finishes both steps before the next one, in attach order.
    p->power_on();
    p->reset();
  }
}

}  // namespace trekbox::simchip::detail
