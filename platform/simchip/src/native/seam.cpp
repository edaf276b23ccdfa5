// The register seam's host side, the native core's way in: the proxies of
// trekbox_target.h call bus_read and bus_write, the intrinsics core_nop,
// core_barrier and the PRIMASK calls. The hot path (every register access of
// the native firmware) is a granule lookup, a clock step and a virtual call
// into the model; no allocation.
#include "kernel.h"

namespace trekbox::simchip {

alignas(4096) unsigned char periph_space[kProxySpaceSize];
constinit thread_local uint32_t nop_credit = 0;

namespace {

inline uint32_t address_of(const void* reg) {
  return chip_address(static_cast<size_t>(static_cast<const unsigned char*>(reg) - periph_space));
}

}  // namespace

uint32_t bus_read(const void* reg, unsigned bytes) {
  detail::Kernel& k = detail::kernel();
  const uint32_t address = address_of(reg);
  if (!k.on_firmware()) return k.bus.read(address, bytes);  // a debugger's read
  const void* site = __builtin_return_address(0);
  const void* frame = __builtin_frame_address(0);
  if (k.repeats.wants_probe(site, frame)) [[unlikely]] {
    return k.repeats.access(site, frame, address, bytes, 0, false);
  }
  k.settle_and_step(CoreCosts::kRegisterAccess);
  const uint32_t v = k.bus.read(address, bytes);
  k.after_access();
  k.resume_firmware();
  return v;
}

void bus_write(const void* reg, unsigned bytes, uint32_t value) {
  detail::Kernel& k = detail::kernel();
  const uint32_t address = address_of(reg);
  if (!k.on_firmware()) {
    k.bus.write(address, bytes, value);
    return;
  }
  const void* site = __builtin_return_address(0);
  const void* frame = __builtin_frame_address(0);
  if (k.repeats.wants_probe(site, frame)) [[unlikely]] {
    k.repeats.access(site, frame, address, bytes, value, true);
    return;
  }
  k.settle_and_step(CoreCosts::kRegisterAccess);
  k.write_register(address, bytes, value);
  k.after_access();
  k.resume_firmware();
}

void core_disable_irq() {
  detail::Kernel& k = detail::kernel();
  k.set_primask(true);
  if (!k.on_firmware()) return;
  if (k.repeats.hooked() && k.repeats.core_call(detail::PassEvent::kIrqOff)) [[unlikely]] return;
  k.settle_nops();
  k.step(CoreCosts::kIrqMask);
  k.resume_firmware();
}

void core_enable_irq() {
  detail::Kernel& k = detail::kernel();
  k.set_primask(false);
  if (!k.on_firmware()) return;
  if (k.repeats.hooked() && k.repeats.core_call(detail::PassEvent::kIrqOn)) [[unlikely]] return;
  k.settle_nops();
  k.step(CoreCosts::kIrqMask);
  k.after_access();
  k.resume_firmware();
}

void core_nop(const char* site) {
  detail::Kernel& k = detail::kernel();
  if (!k.on_firmware()) return;
  if (k.repeats.hooked() && k.repeats.core_call(detail::PassEvent::kNop)) [[unlikely]] return;
  k.nop(site);
}

void core_barrier() {
  detail::Kernel& k = detail::kernel();
  if (!k.on_firmware()) return;
  if (k.repeats.hooked() && k.repeats.core_call(detail::PassEvent::kBarrier)) [[unlikely]] return;
  k.settle_nops();
  k.step(CoreCosts::kBarrier);
  k.after_access();
  k.resume_firmware();
}

}  // namespace trekbox::simchip
