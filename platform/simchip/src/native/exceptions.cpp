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
#include "kernel.h"

namespace trekbox::simchip::detail {

void Kernel::take_interrupts() {
  int e = nvic.select(primask_);
  uint32_t cost = CoreCosts::kExceptionEntry;
  while (e >= 0) {
    run_exception(e, cost);
    e = nvic.select(primask_);
    if (e >= 0) {
      cost = CoreCosts::kTailChain;
      continue;
    }
    step(CoreCosts::kExceptionExit);
    e = nvic.select(primask_);
    cost = CoreCosts::kExceptionEntry;
  }
}

void Kernel::run_exception(int e, uint32_t entry_cycles) {
  nvic.activate(e);
  ++entries_[e];
  disturb();
  nops_ = 0;
  step(entry_cycles);
  void (*handler)(void) = vector_table[e];
  if (handler != nullptr) {
    resume_firmware();
    handler();
    settle_nops();
  }
  nops_ = 0;
  nvic.deactivate(e);
}

// ---- halt detection ----

void Kernel::halt(const char* site) {
  disturb();
  halted_ = true;
  halt_site_ = site;
  halt_exception_ = nvic.current();
  halt_depth_ = nvic.depth();
}

void Kernel::access_after_halt() {
  if (nvic.depth() <= halt_depth_) halted_ = false;
}

void Kernel::nop_spinning(const char* site) {
  if (nops_ >= CoreCosts::kHaltNops && (!halted_ || halt_depth_ != nvic.depth())) halt(site);
  if (halted_ && halt_depth_ == nvic.depth()) {
    halted_point();
    return;
  }
  step(CoreCosts::kNop);
  if (nvic.candidate()) take_interrupts();
}

void Kernel::halted_point() {
  disturb();
  // Skip the spinning: straight to the next event or the run's end.
  const Picos next = sched_.next() < target_ ? sched_.next() : target_;
  if (next > now_) {
    now_ = next;
    rem_ = 0;
  }
  if (now_ >= sched_.next()) fire_due();
  if (now_ >= target_) yield_to_harness();
  if (nvic.candidate()) take_interrupts();
}

void Kernel::idle_forever(const char* site) {
  nvic.drop_active();
  halt(site);
  for (;;) {
    halt_depth_ = nvic.depth();
    halted_ = true;
    halted_point();
  }
}

}  // namespace trekbox::simchip::detail
