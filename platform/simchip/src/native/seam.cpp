// The register seam's host side, the native core's way in: the proxies of
// trekbox_target.h call bus_read and bus_write, the intrinsics core_nop,
// core_barrier and the PRIMASK calls. The hot path (every register access of
// the native firmware) is a granule lookup, a clock step and a virtual call
// into the model; no allocation.
#include "native/access_path.h"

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
  k.native.settle_and_step(k, CoreCosts::kRegisterAccess);
  const uint32_t v = k.bus.read(address, bytes);
  k.native.after_access(k);
  k.native.resume_firmware(k);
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
  k.native.settle_and_step(k, CoreCosts::kRegisterAccess);
  k.write_register(address, bytes, value);
  k.native.after_access(k);
  k.native.resume_firmware(k);
}

void core_disable_irq() {
  detail::Kernel& k = detail::kernel();
  k.native.set_primask(true);
  if (!k.on_firmware()) return;
  if (k.repeats.hooked() && k.repeats.core_call(detail::PassEvent::kIrqOff)) [[unlikely]] return;
  k.native.settle_nops(k);
  k.native.step(k, CoreCosts::kIrqMask);
  k.native.resume_firmware(k);
}

void core_enable_irq() {
  detail::Kernel& k = detail::kernel();
  k.native.set_primask(false);
  if (!k.on_firmware()) return;
  if (k.repeats.hooked() && k.repeats.core_call(detail::PassEvent::kIrqOn)) [[unlikely]] return;
  k.native.settle_nops(k);
  k.native.step(k, CoreCosts::kIrqMask);
  k.native.after_access(k);
  k.native.resume_firmware(k);
}

void core_nop(const char* site) {
  detail::Kernel& k = detail::kernel();
  if (!k.on_firmware()) return;
  if (k.repeats.hooked() && k.repeats.core_call(detail::PassEvent::kNop)) [[unlikely]] return;
  k.native.nop(k, site);
}

void core_barrier() {
  detail::Kernel& k = detail::kernel();
  if (!k.on_firmware()) return;
  if (k.repeats.hooked() && k.repeats.core_call(detail::PassEvent::kBarrier)) [[unlikely]] return;
  k.native.settle_nops(k);
  k.native.step(k, CoreCosts::kBarrier);
  k.native.after_access(k);
  k.native.resume_firmware(k);
}

}  // namespace trekbox::simchip
