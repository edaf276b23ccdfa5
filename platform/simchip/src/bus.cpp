// The bus, and the register seam's host side: the proxies of trekbox_target.h
// call bus_read and bus_write. The hot path (every register access of the
// native firmware) is a granule lookup, a clock step and a virtual call into
// the model; no allocation.
#include "bus.h"

#include <stdexcept>
#include <string>

#include "kernel.h"

namespace simchip {

alignas(4096) unsigned char periph_space[kProxySpaceSize];

namespace detail {

void Bus::attach(Peripheral& block) {
  const BlockInfo& info = block.info();
  for (uint32_t a = info.base; a < info.base + info.size; a += 1u << kGranuleBits) {
    const uint32_t granule = granule_of(a);
    if (granule >= kGranules || (info.base & ((1u << kGranuleBits) - 1)) != 0) {
      throw std::logic_error(std::string("simchip: block outside the proxy span: ") + info.name);
    }
    map_[granule] = &block;
  }
  blocks_.push_back(&block);
}

bool Bus::clocked(const Peripheral& block) const {
  const ClockGate& g = block.info().gate;
  return g.bus == ClockBus::Always || (enables_[static_cast<int>(g.bus)] & g.bit) != 0;
}

void Bus::set_clock_enables(uint32_t ahbenr, uint32_t apb1enr, uint32_t apb2enr) {
  enables_[static_cast<int>(ClockBus::Ahb)] = ahbenr;
  enables_[static_cast<int>(ClockBus::Apb1)] = apb1enr;
  enables_[static_cast<int>(ClockBus::Apb2)] = apb2enr;
}

void Bus::reset_rising(ClockBus bus, uint32_t rising) const {
  for (Peripheral* p : blocks_) {
    if (p->info().gate.bus == bus && (p->info().gate.bit & rising) != 0) p->reset();
  }
}

void Bus::power_on() const {
  for (Peripheral* p : blocks_) {
    p->power_on();
    p->reset();
  }
}

}  // namespace detail

namespace {

inline uint32_t address_of(const void* reg) {
  return chip_address(static_cast<size_t>(static_cast<const unsigned char*>(reg) - periph_space));
}

}  // namespace

uint32_t bus_read(const void* reg, unsigned bytes) {
  detail::Kernel& k = detail::kernel();
  const uint32_t address = address_of(reg);
  if (!k.on_firmware()) return k.bus.read(address, bytes);  // a debugger's read
  k.step(CoreCosts::kRegisterAccess);
  const uint32_t v = k.bus.read(address, bytes);
  k.after_access();
  return v;
}

void bus_write(const void* reg, unsigned bytes, uint32_t value) {
  detail::Kernel& k = detail::kernel();
  const uint32_t address = address_of(reg);
  if (!k.on_firmware()) {
    k.bus.write(address, bytes, value);
    return;
  }
  k.step(CoreCosts::kRegisterAccess);
  k.bus.write(address, bytes, value);
  k.after_access();
}

void core_disable_irq() {
  detail::Kernel& k = detail::kernel();
  k.set_primask(true);
  if (k.on_firmware()) k.step(CoreCosts::kIrqMask);
}

void core_enable_irq() {
  detail::Kernel& k = detail::kernel();
  k.set_primask(false);
  if (!k.on_firmware()) return;
  k.step(CoreCosts::kIrqMask);
  k.after_access();
}

void core_nop(const char* site) {
  detail::Kernel& k = detail::kernel();
  if (k.on_firmware()) k.nop(site);
}

void core_barrier() {
  detail::Kernel& k = detail::kernel();
  if (!k.on_firmware()) return;
  k.step(CoreCosts::kBarrier);
  k.after_access();
}

}  // namespace simchip
