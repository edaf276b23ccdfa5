// The clock controller of the simulated chip.
#pragma once

#include <cstdint>
#include <string>

#include "peripheral.h"
#include "ports.h"
#include "simchip/chip.h"

namespace trekbox::simchip::detail {

// Register writes and scheduled oscillator events both end in try_switch() and then
// update_clocks(), so a clock switch requested early completes when its source becomes ready.
class Rcc final : public WordPeripheral, public ClockTree {
 public:
  Rcc(const BlockInfo& info, Timebase time, ClockControl& control, ChipFaults& faults);
  // The board's oscillators for the next power-on.
  void fit(const PowerOnOptions& options);
  void reset() override;
  void state(std::vector<uint8_t>& out) const override {
    put_state(out, cr_, cfgr_, cir_, apb2rstr_, apb1rstr_, ahbenr_, apb2enr_, apb1enr_, bdcr_, csr_,
              hse_gen_, pll_gen_, pll_lock_pending_);
  }

  uint32_t sysclk_hz() const override { return sysclk_; }
  uint32_t hclk_hz() const { return hclk_; }
  uint32_t pclk1_hz() const { return pclk1_; }
  uint32_t pclk2_hz() const { return pclk2_; }
  uint32_t bus_hz(ClockBus bus) const override {
    return bus == ClockBus::Apb1 ? pclk1_ : bus == ClockBus::Apb2 ? pclk2_ : hclk_;
  }
  uint32_t apb1enr() const { return apb1enr_; }
  uint32_t apb2enr() const { return apb2enr_; }
  uint32_t ahbenr() const { return ahbenr_; }

 private:
  uint32_t read_word(unsigned offset) override;
  void write_word(unsigned offset, uint32_t value) override;
  void hse_ready(uint64_t gen);
  void pll_ready(uint64_t gen);
  // Called again from hse_ready(), because a PLL enabled before its HSE source is ready cannot
  // begin locking.
  void start_pll_lock_if_possible();
  bool source_ready(uint32_t sw) const;
  void try_switch();
  // Works from cfgr_ alone: SWS 2 with PLLSRC set, PLLXTPRE clear and a multiplier field of 7
  // gives 8 MHz * 9 = 72 MHz.
  void update_clocks();
  void write_cr(uint32_t value);
  void write_cfgr(uint32_t value);

  Timebase time_;
  ClockControl& control_;
  ChipFaults& faults_;
  bool crystal_ = true;
  Picos hse_startup_ = 0;
  Picos pll_lock_ = 0;
  uint32_t cr_ = 0, cfgr_ = 0, cir_ = 0, apb2rstr_ = 0, apb1rstr_ = 0;
  uint32_t ahbenr_ = 0, apb2enr_ = 0, apb1enr_ = 0, bdcr_ = 0, csr_ = 0;
  // Each scheduled event carries the count it started with and does nothing if that has moved on.
  // reset() increments rather than zeroes them, so events from before it stay stale.
  uint64_t hse_gen_ = 0, pll_gen_ = 0;
  bool pll_lock_pending_ = false;
  uint32_t sysclk_ = 0, hclk_ = 0, pclk1_ = 0, pclk2_ = 0;
};

}  // namespace trekbox::simchip::detail
