// From counted instructions to cycles and time: a lower and an upper bound on
// what the STM32F103 spends, at 72 MHz (2 flash wait states, prefetch on) and at
// the 8 MHz fallback (internal oscillator, 0 wait states).
//
// Lower bound: one cycle per instruction, the Cortex-M3's best case.
//
// Upper bound, from the Cortex-M3's cycle counts at zero wait states (data
// processing 1, a load or store 1 + 1 per word moved, a taken branch 1 + a
// pipeline refill of at most 3, a division at most 12) plus what the STM32F1's
// memories add:
// - 72 MHz: every instruction is charged a full flash access with 2 wait
//   states (3 cycles), as if the prefetch buffer never helped; a taken branch
//   adds its refill (3); a data read from flash adds 3; an access through the
//   AHB-APB bridge adds 3 on APB2 (72 MHz) and 5 on APB1 (36 MHz, half the core
//   clock), 1 on the AHB itself.
// - 8 MHz: flash needs no wait state, so an instruction costs 1; a taken branch
//   adds 3, a flash data read 1, a peripheral access 2.
// - Both: one more cycle per SRAM word moved, 11 more per division.
// An interrupt handler is also charged its exception entry and return: at
// least 6 cycles (tail-chained entry) in the lower bound; in the upper bound 12
// for entry and 12 for return, each with one flash access for the vector fetch
// and the refill (2 x 3 wait-state cycles at 72 MHz).
#pragma once

#include <cstdint>

#include "bench_chip.h"

namespace trekbox::bench {

struct CycleModel {
  double per_instruction, per_branch, per_ram, per_flash_data, per_apb1, per_apb2, per_ahb,
      per_ppb, per_divide, exception;
  double cycles(const Counts& c, bool interrupt) const {
    return per_instruction * c.instructions + per_branch * c.branches + per_ram * c.ram +
           per_flash_data * c.flash_data + per_apb1 * c.apb1 + per_apb2 * c.apb2 +
           per_ahb * c.ahb + per_ppb * c.ppb + per_divide * c.divides +
           (interrupt ? exception : 0.0);
  }
};

struct Clock {
  const char* name;
  double hz;
  CycleModel lower, upper;
};

inline constexpr Clock kClock72{"72 MHz", 72e6,
                                {1, 0, 0, 0, 0, 0, 0, 0, 0, 6},
                                {3, 3, 1, 3, 5, 3, 1, 0, 11, 30}};
inline constexpr Clock kClock8{"8 MHz", 8e6,
                               {1, 0, 0, 0, 0, 0, 0, 0, 0, 6},
                               {1, 3, 1, 1, 2, 2, 1, 0, 11, 24}};

// One character of 8N1 (start, 8 data, stop: 10 bits), in seconds.
constexpr double char_time(double baud) { return 10.0 / baud; }

struct Bounds {
  double lower_cycles, upper_cycles;
  double lower_seconds, upper_seconds;
};

inline Bounds bounds(const Counts& c, const Clock& clock, bool interrupt) {
  double lo = clock.lower.cycles(c, interrupt), hi = clock.upper.cycles(c, interrupt);
  return {lo, hi, lo / clock.hz, hi / clock.hz};
}

}  // namespace trekbox::bench
