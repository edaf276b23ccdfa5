// The emulated core's exceptions: entry with the 8-word frame (and the
// alignment word), EXC_RETURN, tail chains, faults, lockup.
#include "core_impl.h"

namespace trekbox::simchip {

using namespace emulated;

void EmulatedCore::Impl::enter(int e) {
  // A handler taken during a pass being recorded: what the main loop reads
  // is kept, to see that it left it alone (else the pass's course was the
  // handler's too, and no replay of it would be the main loop's alone).
  if (recording.active && k.nvic.depth() == 0) view_bytes(recording.view, recording_handler_view);
  const uint32_t xpsr = reg(CoreReg::Xpsr);
  uint32_t sp = reg(CoreReg::Sp) - 32;
  const bool pad = (k.scb.ccr() & kCcrStkAlign) != 0 && (sp & 4) != 0;
  if (pad) sp -= 4;
  const uint32_t frame[8] = {reg(CoreReg::R0), reg(CoreReg::R1), reg(CoreReg::R2),
                             reg(CoreReg::R3), reg(CoreReg::R12), reg(CoreReg::Lr),
                             reg(CoreReg::Pc), xpsr | (pad ? kXpsrAlign : 0)};
  if (!write_stack(sp, frame, sizeof frame)) {
    lock_up("stacking outside SRAM");
    return;
  }
  set_reg(CoreReg::Sp, sp);
  dispatch(e, CoreCosts::kExceptionEntry);
}

void EmulatedCore::Impl::dispatch(int e, uint32_t cost) {
  set_reg(CoreReg::Lr, k.nvic.depth() == 0 ? 0xFFFFFFF9u : 0xFFFFFFF1u);
  set_reg(CoreReg::Xpsr,
          (reg(CoreReg::Xpsr) & ~(kXpsrIt | kXpsrIpsr)) | kXpsrThumb | static_cast<uint32_t>(e));
  set_reg(CoreReg::Pc, word(k.scb.vtor() + 4u * static_cast<uint32_t>(e)) & ~1u);
  next_in_line = reg(CoreReg::Pc);  // the entry's cycles include the handler's fetch
  k.nvic.activate(e);
  k.count_entry(e);
  advance(cost);
  if (observer != nullptr) observer->on_exception_entry(e);
}

void EmulatedCore::Impl::leave(uint32_t exc_return) {
  const int e = k.nvic.current();
  const uint32_t low = exc_return & 0xFu;
  if (e == 0 || (exc_return & kExcReturnMask) != kExcReturnMask) {
    fault(e == 0 ? detail::kMemManage : detail::kUsageFault);
    return;
  }
  if (k.nvic.depth() > 1 ? low != 0x0 : (low != 0x8 && low != 0xC)) {
    fault(detail::kUsageFault);
    return;
  }
  k.nvic.deactivate(e);
  if (observer != nullptr) observer->on_exception_return(e);
  if (interrupt_due()) {
    if (in_episode) inside_episode(k.nvic.select(primask()));
    dispatch(k.nvic.select(primask()), CoreCosts::kTailChain);
    return;
  }
  uint32_t sp = reg(CoreReg::Sp);
  uint32_t frame[8] = {};
  if (!read_memory(sp, frame, sizeof frame)) {
    lock_up("unstacking outside SRAM");
    return;
  }
  set_reg(CoreReg::R0, frame[0]);
  set_reg(CoreReg::R1, frame[1]);
  set_reg(CoreReg::R2, frame[2]);
  set_reg(CoreReg::R3, frame[3]);
  set_reg(CoreReg::R12, frame[4]);
  set_reg(CoreReg::Lr, frame[5]);
  set_reg(CoreReg::Pc, frame[6] & ~1u);
  next_in_line = frame[6] & ~1u;  // the return's cycles include the fetch
  set_reg(CoreReg::Xpsr, (frame[7] & ~kXpsrAlign) | kXpsrThumb);
  sp += 32 + ((frame[7] & kXpsrAlign) ? 4 : 0);
  set_reg(CoreReg::Sp, sp);
  advance(CoreCosts::kExceptionExit);
  if (recording.active && k.nvic.depth() == 0 && !view_holds(recording.view, recording_handler_view)) {
    recording.replayable = false;
  }
}

void EmulatedCore::Impl::fault(int e) {
  recording.replayable = false;
  if (k.nvic.active(detail::kHardFault) || k.nvic.active(detail::kNmi)) {
    lock_up("lockup");
    return;
  }
  k.nvic.raise(e);
}

void EmulatedCore::Impl::lock_up(const char* what) {
  locked_up = true;
  halted = true;
  halt_depth = k.nvic.depth();
  k.set_halt(function_at(reg(CoreReg::Pc)) + " (" + what + ")", k.nvic.current());
}

}  // namespace trekbox::simchip
