// FLASH interface model. Where it differs from the real chip: only ACR has an
// effect (LATENCY checked against SYSCLK, PRFTBS follows PRFTBE at once, HLFCYA
// stored); KEYR, OPTKEYR, SR, CR, AR, OBR, WRPR are plain storage; no
// programming or erasing. Wait states cost no time on either core.
#include "flash.h"

#include <cstdio>


namespace trekbox::simchip::detail {

Flash::Flash(const BlockInfo& info, const ClockTree& clocks, ChipFaults& faults)
    : WordPeripheral(info), clocks_(clocks), faults_(faults) {}

void Flash::reset() {
  acr_ = 0x30;
  for (uint32_t& r : other_) r = 0;
}

uint32_t Flash::read_word(unsigned offset) {
  if (offset == 0) return acr_;
  if (offset < 0x24) return other_[offset / 4];
  return 0;
}

void Flash::write_word(unsigned offset, uint32_t value) {
  if (offset == 0) {
    acr_ = value & 0x1F;
    if (acr_ & 0x10) acr_ |= 0x20;  // the prefetch buffer's status follows its enable
    check_wait_states();
  } else if (offset < 0x24) {
    other_[offset / 4] = value;
  }
}

void Flash::check_wait_states() {
  const uint32_t sys = clocks_.sysclk_hz();
  const uint32_t needed = sys > 48'000'000 ? 2 : sys > 24'000'000 ? 1 : 0;
  const uint32_t have = latency();
  if (have < needed) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "SYSCLK %s with %u flash wait states (needs %u)",
                  mhz(sys).c_str(), have, needed);
    faults_.chip_fault(buf);
  }
}

}  // namespace trekbox::simchip::detail
