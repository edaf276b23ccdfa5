// The register seam's host side: the proxies of trekbox_target.h call these.
// The hot path (every register access of the firmware) is a window lookup, a
// clock step and a switch into the model; no allocation, no lookup tables.
#include "kernel.h"

namespace simchip {

alignas(kWindowSize) unsigned char periph_space[kWindowCount * kWindowSize];

namespace {

inline void locate(const void* reg, unsigned& window, unsigned& offset) {
  const auto off = static_cast<size_t>(static_cast<const unsigned char*>(reg) - periph_space);
  window = static_cast<unsigned>(off / kWindowSize);
  offset = static_cast<unsigned>(off % kWindowSize);
}

}  // namespace

uint32_t bus_read(const void* reg, unsigned bytes) {
  detail::Kernel& k = detail::kernel();
  unsigned window, offset;
  locate(reg, window, offset);
  if (!k.on_firmware()) return k.bus_read(window, offset, bytes);  // a debugger's read
  k.step(CoreCosts::kRegisterAccess);
  const uint32_t v = k.bus_read(window, offset, bytes);
  k.after_access();
  return v;
}

void bus_write(const void* reg, unsigned bytes, uint32_t value) {
  detail::Kernel& k = detail::kernel();
  unsigned window, offset;
  locate(reg, window, offset);
  if (!k.on_firmware()) {
    k.bus_write(window, offset, bytes, value);
    return;
  }
  k.step(CoreCosts::kRegisterAccess);
  k.bus_write(window, offset, bytes, value);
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
