// FLASH interface model. Where it differs from the real chip: only ACR has an
// effect (LATENCY checked against SYSCLK, PRFTBS follows PRFTBE at once, HLFCYA
// stored); KEYR, OPTKEYR, SR, CR, AR, OBR, WRPR are plain storage; no
// programming or erasing. Wait states cost no time on either core.
#include "flash.h"

#include <cstdio>

#include "chip_table.h"
#include "kernel.h"

namespace trekbox::simchip::detail {

Flash::Flash(Kernel& k) : WordPeripheral(board::kFlash), k_(k) {}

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
    k_.check_flash_wait_states();
  } else if (offset < 0x24) {
    other_[offset / 4] = value;
  }
}

void Kernel::check_flash_wait_states() {
  const uint32_t sys = rcc.sysclk_hz();
  const uint32_t needed = sys > 48'000'000 ? 2 : sys > 24'000'000 ? 1 : 0;
  const uint32_t have = flash.latency();
  if (have < needed) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "SYSCLK %s with %u flash wait states (needs %u)",
                  mhz(sys).c_str(), have, needed);
    chip_fault(buf);
  }
}

}  // namespace trekbox::simchip::detail
