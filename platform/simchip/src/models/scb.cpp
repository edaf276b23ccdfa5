// SCB model. Where it differs from the real chip:
// - CPUID, ICSR (VECTACTIVE, RETTOBASE, VECTPENDING, ISRPENDING and the
//   NMI/PendSV/SysTick set and clear bits), VTOR, AIRCR (key 0x05FA, PRIGROUP;
//   SYSRESETREQ and VECTRESET are ignored), SHP, SHCSR (enables and active
//   bits); SCR, CCR and the fault status registers are plain storage (the
//   cores never set a fault status bit).
// - VTOR is stored; the native core uses its host vector table whatever it
//   holds, the emulated core reads the vectors through it.
#include "scb.h"


namespace trekbox::simchip::detail {

Scb::Scb(const BlockInfo& info, Nvic& nvic) : Peripheral(info), nvic_(nvic) {}

void Scb::reset() {
  vtor_ = scr_ = ccr_ = 0;
  cfsr_ = hfsr_ = dfsr_ = mmfar_ = bfar_ = afsr_ = 0;
}

uint32_t Scb::read(unsigned offset, unsigned bytes) {
  if (offset >= 0x18 && offset < 0x24) {
    uint32_t v = 0;
    for (unsigned i = 0; i < bytes && offset - 0x18 + i < 12; ++i) {
      v |= static_cast<uint32_t>(nvic_.system_priority(static_cast<int>(offset - 0x18 + i))) << (8 * i);
    }
    return v;
  }
  switch (offset) {
    case 0x00: return 0x411FC231;
    case 0x04: {
      uint32_t v = static_cast<uint32_t>(nvic_.current()) & 0x1FF;
      if (nvic_.depth() <= 1) v |= 1u << 11;  // RETTOBASE
      v |= static_cast<uint32_t>(nvic_.vect_pending() & 0x3FF) << 12;
      if (nvic_.any_irq_pending()) v |= 1u << 22;
      if (nvic_.pending(kSysTick)) v |= 1u << 26;
      if (nvic_.pending(kPendSV)) v |= 1u << 28;
      if (nvic_.pending(kNmi)) v |= 1u << 31;
      return v;
    }
    case 0x08: return vtor_;
    case 0x0C: return 0xFA050000u | (nvic_.prigroup() << 8);
    case 0x10: return scr_;
    case 0x14: return ccr_;
    case 0x24: {
      uint32_t v = nvic_.fault_enables();
      if (nvic_.active(kMemManage)) v |= 1u << 0;
      if (nvic_.active(kBusFault)) v |= 1u << 1;
      if (nvic_.active(kUsageFault)) v |= 1u << 3;
      if (nvic_.active(kSvc)) v |= 1u << 7;
      if (nvic_.active(kDebugMon)) v |= 1u << 8;
      if (nvic_.active(kPendSV)) v |= 1u << 10;
      if (nvic_.active(kSysTick)) v |= 1u << 11;
      if (nvic_.pending(kUsageFault)) v |= 1u << 12;
      if (nvic_.pending(kMemManage)) v |= 1u << 13;
      if (nvic_.pending(kBusFault)) v |= 1u << 14;
      if (nvic_.pending(kSvc)) v |= 1u << 15;
      return v;
    }
    case 0x28: return cfsr_;
    case 0x2C: return hfsr_;
    case 0x30: return dfsr_;
    case 0x34: return mmfar_;
    case 0x38: return bfar_;
    case 0x3C: return afsr_;
    default: return 0;
  }
}

void Scb::write(unsigned offset, unsigned bytes, uint32_t value) {
  if (offset >= 0x18 && offset < 0x24) {
    for (unsigned i = 0; i < bytes && offset - 0x18 + i < 12; ++i) {
      nvic_.set_system_priority(static_cast<int>(offset - 0x18 + i),
                                static_cast<uint8_t>((value >> (8 * i)) & 0xF0));
    }
    return;
  }
  switch (offset) {
    case 0x04:
      if (value & (1u << 31)) nvic_.set_pending(kNmi, true);
      if (value & (1u << 28)) nvic_.set_pending(kPendSV, true);
      if (value & (1u << 27)) nvic_.set_pending(kPendSV, false);
      if (value & (1u << 26)) nvic_.set_pending(kSysTick, true);
      if (value & (1u << 25)) nvic_.set_pending(kSysTick, false);
      break;
    case 0x08: vtor_ = value & 0x3FFFFF80u; break;
    case 0x0C:
      if ((value >> 16) == 0x05FA) nvic_.set_prigroup((value >> 8) & 7);
      break;
    case 0x10: scr_ = value & 0x16u; break;
    case 0x14: ccr_ = value & 0x31Bu; break;
    case 0x24: nvic_.set_fault_enables(value); break;
    case 0x28: cfsr_ &= ~value; break;
    case 0x2C: hfsr_ &= ~value; break;
    case 0x30: dfsr_ &= ~value; break;
    case 0x34: mmfar_ = value; break;
    case 0x38: bfar_ = value; break;
    case 0x3C: afsr_ = value; break;
    default: break;
  }
}

}  // namespace trekbox::simchip::detail
