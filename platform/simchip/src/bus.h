// The chip's bus: the table of register blocks by address, their clock gates
// and their resets. Both cores reach the models through it: the native core's
// proxies with the address their proxy stands for, the emulated core's
// memory-mapped I/O with the address the instruction used.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "models/peripheral.h"
#include "models/ports.h"
#include "trekbox_target.h"

namespace trekbox::simchip::detail {

class Bus {
 public:
  // Registers a block; a later block takes the addresses it shares with an
  // earlier one. The table's order is also the order of power-on resets.
  void attach(Peripheral& block);
  const std::vector<Peripheral*>& blocks() const { return blocks_; }

  // The block answering `address`, or nullptr where the chip has none.
  Peripheral* at(uint32_t address) const {
    const uint32_t granule = granule_of(address);
    return granule < kGranules ? map_[granule] : nullptr;
  }
  bool clocked(const Peripheral& block) const { return clocked(block.info().gate); }
  bool clocked(const ClockGate& g) const { return gates_.clocked(g); }
  const ClockGates& gates() const { return gates_; }

  // An access to a block whose clock is off reads 0 and writes nothing, as on
  // the chip; so does an address without a block (the native core cannot make
  // one; the emulated core faults before it gets here).
  uint32_t read(uint32_t address, unsigned bytes) const {
    Peripheral* p = at(address);
    return p != nullptr && clocked(*p) ? p->read(address - p->info().base, bytes) : 0;
  }
  void write(uint32_t address, unsigned bytes, uint32_t value) const {
    Peripheral* p = at(address);
    if (p != nullptr && clocked(*p)) p->write(address - p->info().base, bytes, value);
  }

  // The RCC enable registers changed.
  void set_clock_enables(uint32_t ahbenr, uint32_t apb1enr, uint32_t apb2enr) {
    gates_.set(ahbenr, apb1enr, apb2enr);
  }
  // Bits of an RCC reset register that rose: their blocks go back to reset.
  void reset_rising(ClockBus bus, uint32_t rising) const;
  // Power-on: every block's power_on() and reset(), in table order.
  void power_on() const;

 private:
  static constexpr unsigned kGranuleBits = 8;
  static constexpr uint32_t kGranules = kProxySpaceSize >> kGranuleBits;
  static uint32_t granule_of(uint32_t address) {
    if (address - kPeriphSpanBase < kPeriphSpanSize) return (address - kPeriphSpanBase) >> kGranuleBits;
    if (address - kScsSpanBase < kScsSpanSize)
      return (kPeriphSpanSize + (address - kScsSpanBase)) >> kGranuleBits;
    return kGranules;
  }

  std::array<Peripheral*, kGranules> map_{};
  std::vector<Peripheral*> blocks_;
  ClockGates gates_;
};

}  // namespace trekbox::simchip::detail
