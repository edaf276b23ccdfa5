// The virtual clock.
#include "kernel.h"

namespace trekbox::simchip::detail {

void Kernel::set_hclk(uint32_t hz) {
  if (hz == 0) hz = 1;
  // The phase carries over as the same fraction of a picosecond.
  rem_ = static_cast<uint64_t>(static_cast<unsigned __int128>(rem_) * hz / hz_);
  hz_ = hz;
  for (uint32_t n = 0; n < kCachedCycles; ++n) {
    whole_[n] = static_cast<Picos>(n * static_cast<uint64_t>(kPicosPerSecond) / hz_);
    part_[n] = n * static_cast<uint64_t>(kPicosPerSecond) % hz_;
  }
}

void Kernel::advance_long(uint32_t cycles) {
  const unsigned __int128 total = static_cast<unsigned __int128>(cycles) * kPicosPerSecond + rem_;
  now_ += static_cast<Picos>(total / hz_);
  rem_ = static_cast<uint64_t>(total % hz_);
}

void Kernel::fire_due() {
  const bool was = in_event_;
  // Device code run by an event is not the firmware: no NOP credit there.
  const uint32_t credit = nop_credit;
  nop_credit = 0;
  in_event_ = true;
  sched_.run_due(now_);
  in_event_ = was;
  nop_credit = credit;
}

void Kernel::schedule(Picos t, std::function<void()> fn) { sched_.at(t, std::move(fn)); }

}  // namespace trekbox::simchip::detail
