#include "systick.h"


namespace trekbox::simchip::detail {

SysTick::SysTick(const BlockInfo& info) : WordPeripheral(info) {}

// Offsets from 0xE000E000: SysTick's CTRL, LOAD, VAL and CALIB at 0x10 to 0x1C;
// the rest of the granule (ICTR, ACTLR) reads 0.
uint32_t SysTick::read_word(unsigned offset) {
  switch (offset) {
    case 0x10: return ctrl_;
    case 0x14: return load_;
    case 0x18: return val_;
    case 0x1C: return kCalib;
    default: return 0;
  }
}

void SysTick::write_word(unsigned offset, uint32_t value) {
  switch (offset) {
    case 0x10: ctrl_ = value & 0x7u; break;  // ENABLE, TICKINT, CLKSOURCE
    case 0x14: load_ = value & 0x00FFFFFFu; break;
    case 0x18: val_ = 0; break;  // any write clears the counter
    default: break;
  }
}

}  // namespace trekbox::simchip::detail
