// The measured situations: each sets up the state the firmware would be in,
// runs the code of interest on the emulated chip and returns what it cost.
// Shared by the image report (bench/) and the budget and timing checks
// (tests/bench/).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cycles.h"
#include "simchip/elf_image.h"
#include "bench_chip.h"

namespace trekbox::bench {

struct Measured {
  std::string label;
  Counts counts;
  uint32_t stack = 0;  // bytes below the entry stack pointer (handlers: frame included)
};

// What a group of measurements could not do: the missing symbol or the run
// that failed. Empty when everything ran.
struct Missing {
  std::string what;
  explicit operator bool() const { return !what.empty(); }
};

struct HandlerRuns {
  std::string handler;
  Missing missing;
  std::vector<Measured> runs;
  const Measured* worst(const Clock& clock) const;  // by the upper bound at that clock
  uint32_t max_stack() const;
};

HandlerRuns measure_usart2(const ElfImage& image);
HandlerRuns measure_usart1(const ElfImage& image);

struct LoopRuns {
  Missing missing;
  std::optional<Measured> reset_crystal;   // Reset_Handler to the first lamp write
  std::optional<Measured> reset_fallback;  // the same without a crystal
  std::optional<Measured> pass_searching;
  std::optional<Measured> pass_fix_new;    // fix page, a new fix converted, link resumed
  std::optional<Measured> pass_fix;        // fix page, no new fix
  std::optional<Measured> update_from_fix; // Output_UpdateFromFix within that pass
  uint32_t main_stack = 0;                 // deepest stack of start-up and the loop
};

LoopRuns measure_loop(const ElfImage& image);

struct TimingCheck {
  std::string name;
  double minimum_ns;               // the controller's requirement
  std::optional<uint64_t> fewest;  // instructions, if the pair was seen
  double ns() const;               // at 72 MHz, one cycle per instruction
  bool ok() const { return fewest && ns() >= minimum_ns; }
};

struct DisplayTiming {
  Missing missing;
  std::vector<TimingCheck> checks;
  std::optional<Measured> flush;  // PCD8544_LCDWrite
  std::optional<Measured> byte;   // PCD8544_WriteData
  uint64_t flush_bytes = 0;       // SCE frames seen during the flush
};

DisplayTiming measure_display(const ElfImage& image);
// The pin-pair analysis on its own, for edges of PA4 (RES), PA5 (SCE), PA6
// (D/C), PA7 (SDIN), PA8 (SCLK), in order.
std::vector<TimingCheck> analyse_display_edges(const std::vector<PinEdge>& edges);

// 516 bytes of 8 bits at the controller's fastest serial clock (4 MHz).
inline constexpr double kFlushPhysicalLimitSeconds = 516 * 8 / 4e6;

struct Footprint {
  uint32_t flash = 0;      // everything the image places in flash
  uint32_t data = 0;       // initialised data (copied into RAM at start-up)
  uint32_t bss = 0;        // zero-initialised data
  uint32_t stack_reserve = 0;  // RAM the link keeps for the stack (heap/stack sections)
};

Footprint footprint(const ElfImage& image);

inline constexpr uint32_t kReferenceData = 1128;
inline constexpr uint32_t kReferenceBss = 1292;

}  // namespace trekbox::bench
