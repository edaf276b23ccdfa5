// RCC model. Where it differs from the real chip:
// - HSE start-up and PLL lock are fixed delays (PowerOnOptions); HSERDY and
//   PLLRDY drop at once when their oscillator is switched off (the chip takes a
//   few clock cycles). HSEBYP is stored but changes nothing: the crystal option
//   alone decides whether HSE ever gets ready.
// - A pending clock switch (SW written while the source is not ready) completes
//   when the source gets ready; the switch itself takes no time.
// - No clock security system, no clock interrupts (CIR stores its enables,
//   never raises a flag), no MCO output, no USB or ADC clocks, no backup domain
//   or LSI/LSE (BDCR and CSR are plain storage).
// - A peripheral reset bit (APB1RSTR/APB2RSTR) puts the modelled peripheral
//   back to its reset state when set; clearing it does nothing.
// - Limits the real chip would not survive are reported as chip faults and
//   otherwise ignored: SYSCLK above 72 MHz, PCLK1 above 36 MHz, too few flash
//   wait states for SYSCLK. The core keeps running.
#include "rcc.h"

#include <cstdio>


namespace trekbox::simchip::detail {
namespace {

constexpr uint32_t kHsiHz = 8'000'000;
constexpr uint32_t kHseHz = 8'000'000;
constexpr uint32_t kCrReset = 0x00005C83;  // HSION, HSIRDY, trim 16, calibration 0x5C

constexpr uint32_t HSION = 1u << 0, HSIRDY = 1u << 1, HSITRIM = 0x1Fu << 3;
constexpr uint32_t HSEON = 1u << 16, HSERDY = 1u << 17, HSEBYP = 1u << 18, CSSON = 1u << 19;
constexpr uint32_t PLLON = 1u << 24, PLLRDY = 1u << 25;
constexpr uint32_t SW = 3u, SWS = 3u << 2;
constexpr uint32_t PLL_CONFIG = (1u << 16) | (1u << 17) | (0xFu << 18);  // PLLSRC, XTPRE, MUL
constexpr uint32_t PLLSRC = 1u << 16, PLLXTPRE = 1u << 17;

}  // namespace

namespace {

uint32_t ahb_divider(uint32_t hpre) {
  static constexpr uint32_t kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
  return (hpre & 8) ? kDiv[hpre & 7] : 1;
}

uint32_t apb_divider(uint32_t ppre) { return (ppre & 4) ? (2u << (ppre & 3)) : 1; }

}  // namespace

Rcc::Rcc(const BlockInfo& info, Timebase time, ClockControl& control, ChipFaults& faults)
    : WordPeripheral(info), time_(time), control_(control), faults_(faults) {}

void Rcc::fit(const PowerOnOptions& options) {
  crystal_ = options.crystal;
  hse_startup_ = options.hse_startup;
  pll_lock_ = options.pll_lock;
}

void Rcc::reset() {
  cr_ = kCrReset;
  cfgr_ = 0;
  cir_ = 0;
  apb2rstr_ = apb1rstr_ = 0;
  ahbenr_ = 0x14;
  apb2enr_ = apb1enr_ = 0;
  bdcr_ = 0;
  csr_ = 0x0C000000;  // PINRSTF, PORRSTF
  ++hse_gen_;
  ++pll_gen_;
  pll_lock_pending_ = false;
  control_.clock_gates_changed(ahbenr_, apb1enr_, apb2enr_);
  update_clocks();
}

uint32_t Rcc::read_word(unsigned offset) {
  switch (offset) {
    case 0x00: return cr_;
    case 0x04: return cfgr_;
    case 0x08: return cir_;
    case 0x0C: return apb2rstr_;
    case 0x10: return apb1rstr_;
    case 0x14: return ahbenr_;
    case 0x18: return apb2enr_;
    case 0x1C: return apb1enr_;
    case 0x20: return bdcr_;
    case 0x24: return csr_;
    default: return 0;
  }
}

void Rcc::write_word(unsigned offset, uint32_t value) {
  switch (offset) {
    case 0x00: write_cr(value); break;
    case 0x04: write_cfgr(value); break;
    case 0x08: cir_ = value & 0x1F00u; break;  // enables only; flags never set
    case 0x0C: {
      const uint32_t rising = value & ~apb2rstr_;
      apb2rstr_ = value;
      control_.reset_rising(ClockBus::Apb2, rising);
      break;
    }
    case 0x10: {
      const uint32_t rising = value & ~apb1rstr_;
      apb1rstr_ = value;
      control_.reset_rising(ClockBus::Apb1, rising);
      break;
    }
    case 0x14: ahbenr_ = value; control_.clock_gates_changed(ahbenr_, apb1enr_, apb2enr_); break;
    case 0x18: apb2enr_ = value; control_.clock_gates_changed(ahbenr_, apb1enr_, apb2enr_); break;
    case 0x1C: apb1enr_ = value; control_.clock_gates_changed(ahbenr_, apb1enr_, apb2enr_); break;
    case 0x20: bdcr_ = value; break;
    case 0x24:  // LSION stored; RMVF clears the reset flags
      csr_ = (csr_ & 0xFC000000u) | (value & 1u);
      if (value & (1u << 24)) csr_ &= 0x03FFFFFFu;
      break;
    default: break;
  }
}

bool Rcc::source_ready(uint32_t sw) const {
  switch (sw) {
    case 0: return cr_ & HSIRDY;
    case 1: return cr_ & HSERDY;
    case 2: return cr_ & PLLRDY;
    default: return false;
  }
}

void Rcc::write_cr(uint32_t value) {
  const uint32_t sws = (cfgr_ & SWS) >> 2;
  const bool pll_is_sys = sws == 2;
  const bool hse_in_use = sws == 1 || (pll_is_sys && (cfgr_ & PLLSRC));
  const bool hsi_in_use = sws == 0 || (pll_is_sys && !(cfgr_ & PLLSRC));
  uint32_t v = value & (HSION | HSITRIM | HSEON | HSEBYP | CSSON | PLLON);
  // An oscillator that clocks the system cannot be switched off.
  if (hsi_in_use) v |= HSION;
  if (hse_in_use) v |= HSEON;
  if (pll_is_sys) v |= PLLON;
  // HSEBYP is writable only while HSE is off.
  if (cr_ & HSEON) v = (v & ~HSEBYP) | (cr_ & HSEBYP);

  const uint32_t old = cr_;
  cr_ = (cr_ & (HSIRDY | HSERDY | PLLRDY | 0xFF00u)) | v;

  if (cr_ & HSION) cr_ |= HSIRDY; else cr_ &= ~HSIRDY;

  if ((v & HSEON) && !(old & HSEON)) {
    if (crystal_) {
      const uint64_t gen = ++hse_gen_;
      time_.scheduler().at(time_.now() + hse_startup_, [this, gen] { hse_ready(gen); });
    }
  } else if (!(v & HSEON) && (old & HSEON)) {
    ++hse_gen_;
    cr_ &= ~HSERDY;
  }

  if ((v & PLLON) && !(old & PLLON)) {
    start_pll_lock_if_possible();
  } else if (!(v & PLLON) && (old & PLLON)) {
    ++pll_gen_;
    pll_lock_pending_ = false;
    cr_ &= ~PLLRDY;
  }
  // A PLL that lost its source stops.
  if ((cr_ & PLLON) && !((cfgr_ & PLLSRC) ? (cr_ & HSERDY) : (cr_ & HSIRDY))) {
    ++pll_gen_;
    pll_lock_pending_ = false;
    cr_ &= ~PLLRDY;
  }
  try_switch();
  update_clocks();
}

void Rcc::start_pll_lock_if_possible() {
  if (!(cr_ & PLLON) || (cr_ & PLLRDY) || pll_lock_pending_) return;
  const bool src = (cfgr_ & PLLSRC) ? (cr_ & HSERDY) : (cr_ & HSIRDY);
  if (!src) return;
  pll_lock_pending_ = true;
  const uint64_t gen = ++pll_gen_;
  time_.scheduler().at(time_.now() + pll_lock_, [this, gen] { pll_ready(gen); });
}

void Rcc::hse_ready(uint64_t gen) {
  if (gen != hse_gen_ || !(cr_ & HSEON)) return;
  cr_ |= HSERDY;
  start_pll_lock_if_possible();
  try_switch();
  update_clocks();
}

void Rcc::pll_ready(uint64_t gen) {
  if (gen != pll_gen_ || !(cr_ & PLLON)) return;
  pll_lock_pending_ = false;
  cr_ |= PLLRDY;
  try_switch();
  update_clocks();
}

void Rcc::write_cfgr(uint32_t value) {
  uint32_t v = value & ~SWS;
  // The PLL's source and factor are fixed while it runs.
  if (cr_ & PLLON) v = (v & ~PLL_CONFIG) | (cfgr_ & PLL_CONFIG);
  cfgr_ = (cfgr_ & SWS) | v;
  try_switch();
  update_clocks();
}

void Rcc::try_switch() {
  const uint32_t sw = cfgr_ & SW;
  if (sw == 3) return;  // not allowed: the switch stays where it is
  if (((cfgr_ & SWS) >> 2) != sw && source_ready(sw)) cfgr_ = (cfgr_ & ~SWS) | (sw << 2);
}

void Rcc::update_clocks() {
  const uint32_t sws = (cfgr_ & SWS) >> 2;
  uint64_t sys = kHsiHz;
  if (sws == 1) {
    sys = kHseHz;
  } else if (sws == 2) {
    const uint64_t in = (cfgr_ & PLLSRC) ? (cfgr_ & PLLXTPRE ? kHseHz / 2 : kHseHz) : kHsiHz / 2;
    uint32_t mul = ((cfgr_ >> 18) & 0xF) + 2;
    if (mul > 16) mul = 16;
    sys = in * mul;
  }
  const uint32_t old_sys = sysclk_;
  sysclk_ = static_cast<uint32_t>(sys);
  hclk_ = sysclk_ / ahb_divider((cfgr_ >> 4) & 0xF);
  pclk1_ = hclk_ / apb_divider((cfgr_ >> 8) & 7);
  pclk2_ = hclk_ / apb_divider((cfgr_ >> 11) & 7);
  control_.hclk_changed(hclk_);
  if (sysclk_ > 72'000'000) faults_.chip_fault("SYSCLK " + mhz(sysclk_) + " exceeds the 72 MHz maximum");
  if (pclk1_ > 36'000'000) faults_.chip_fault("PCLK1 " + mhz(pclk1_) + " exceeds the 36 MHz maximum");
  if (sysclk_ != old_sys) control_.sysclk_changed();
}

}  // namespace trekbox::simchip::detail
