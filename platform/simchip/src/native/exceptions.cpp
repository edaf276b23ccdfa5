// The native core's exceptions and halt detection: handlers entered as nested
// calls at the points where the firmware touches the core, and an endless
// __NOP() loop seen as a halt.
//
// Where the core differs from a Cortex-M3:
// - Code between register accesses takes no time; each access costs
//   CoreCosts::kRegisterAccess cycles, standing for the access and the code
//   around it. Flash wait states and the prefetch buffer cost nothing.
// - Interrupts are taken only at register accesses, barriers, __enable_irq()
//   and long __NOP() runs; a handler runs as a nested call on the firmware's
//   context (no stacking, no stack limit but the host thread's).
// - Up to 127 NOPs in a row only take their cycles; from 256 on the core counts
//   as halted and the clock skips to the next event, so a finite delay loop of
//   that length would run long in virtual time (the firmware has none).
// - AFIO stores EVCR, MAPR and EXTICR but remaps nothing; there is no EXTI,
//   SysTick, DMA, timer or any block beyond RCC, FLASH, GPIOA/B, USART1/2,
//   NVIC and SCB (their windows do not exist).
#include "native/access_path.h"

namespace trekbox::simchip::detail {

void NativeCore::take_interrupts() {
  Nvic& nvic = k_.nvic;
  int e = nvic.select(primask_);
  uint32_t cost = CoreCosts::kExceptionEntry;
  while (e >= 0) {
    run_exception(e, cost);
    e = nvic.select(primask_);
    if (e >= 0) {
      cost = CoreCosts::kTailChain;
      continue;
    }
    step(k_, CoreCosts::kExceptionExit);
    e = nvic.select(primask_);
    cost = CoreCosts::kExceptionEntry;
  }
}

void NativeCore::run_exception(int e, uint32_t entry_cycles) {
  k_.nvic.activate(e);
  k_.count_entry(e);
  nops_ = 0;
  step(k_, entry_cycles);
  void (*handler)(void) = vector_table[e];
  if (handler != nullptr) {
    resume_firmware(k_);
    handler();
    settle_nops(k_);
  }
  nops_ = 0;
  k_.nvic.deactivate(e);
}

// ---- halt detection ----

void NativeCore::halt(const char* site) {
  k_.set_halt(site, k_.nvic.current());
  halt_depth_ = k_.nvic.depth();
}

void NativeCore::access_after_halt() {
  if (k_.nvic.depth() <= halt_depth_) k_.clear_halt();
}

void NativeCore::nop_spinning(const char* site) {
  const Nvic& nvic = k_.nvic;
  if (nops_ >= CoreCosts::kHaltNops && (!k_.halted() || halt_depth_ != nvic.depth())) halt(site);
  if (k_.halted() && halt_depth_ == nvic.depth()) {
    halted_point();
    return;
  }
  step(k_, CoreCosts::kNop);
  if (nvic.candidate()) take_interrupts();
}

void NativeCore::halted_point() {
  k_.disturb();
  // Skip the spinning: straight to the next event or the run's end.
  const Picos due = k_.scheduler().next();
  k_.skip_to(due < k_.target() ? due : k_.target());
  if (k_.now() >= k_.scheduler().next()) k_.fire_due();
  if (k_.now() >= k_.target()) yield_to_harness();
  if (k_.nvic.candidate()) take_interrupts();
}

void NativeCore::idle_forever(const char* site) {
  k_.nvic.drop_active();
  halt(site);
  for (;;) {
    halt_depth_ = k_.nvic.depth();
    k_.keep_halted();
    halted_point();
  }
}

}  // namespace trekbox::simchip::detail
