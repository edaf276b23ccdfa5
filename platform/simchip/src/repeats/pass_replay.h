// A main-loop pass as the emulated core ran it, kept so that a later pass
// that begins in the same main-loop view can be replayed instead of run: the
// pass's blocks (where each begins and ends, its cycles, the refill of the
// branch into it, PRIMASK at its start) and its register accesses, each with
// the instruction it came from where the store can be told. The core's part
// of skipping inside receiver bursts (emulated_core.cpp, "passes replayed")
// uses it; the view comes from main_loop_view.h.
#pragma once

#include <cstdint>
#include <vector>

#include "main_loop_view.h"

namespace trekbox::simchip::detail {

struct PassBlock {
  uint32_t address = 0, end = 0;  // [address, end)
  uint32_t instructions = 0, cycles = 0;
  uint32_t refill = 0;  // the branch into it, counted before its boundary
  bool primask = false;
  bool masks = false;  // holds a CPS or MSR
  uint32_t first_access = 0, accesses = 0;
};

struct PassAccess {
  uint32_t address = 0, value = 0;
  uint8_t size = 0;
  bool write = false;
  uint32_t after = 0;  // the address after the instruction that made it (0: not known)
  uint32_t offset = 0;  // the cycles of its block's instructions before that one
};

struct PassRecord {
  uint32_t site = 0;
  // r0..r12, sp, lr, xpsr, primask, control, basepri, faultmask at the start.
  std::vector<uint32_t> registers;
  std::vector<Range> view;         // the main loop's view at the start
  std::vector<uint8_t> view_bytes;  // its bytes there
  std::vector<PassBlock> blocks;
  std::vector<PassAccess> accesses;
  // Made when the pass is whole (index()): the cycles from the first block's
  // start to each block's boundary (its refill counted; one more entry: the
  // last block's end), the instructions before each, and for each block the
  // next one a replay must stop at (register writes, a CPS or MSR, another
  // PRIMASK).
  std::vector<uint64_t> cycles_to;
  std::vector<uint64_t> instructions_to;
  std::vector<uint32_t> next_stop;
  bool active = false;      // being recorded
  bool complete = false;    // from one arrival at the site to the next
  bool replayable = false;  // nothing in it that a replay cannot give back

  void index() {
    const size_t n = blocks.size();
    cycles_to.assign(n + 1, 0);
    instructions_to.assign(n + 1, 0);
    for (size_t i = 0; i < n; ++i) {
      cycles_to[i + 1] = cycles_to[i] + blocks[i].cycles + (i + 1 < n ? blocks[i + 1].refill : 0);
      instructions_to[i + 1] = instructions_to[i] + blocks[i].instructions;
    }
    next_stop.assign(n, static_cast<uint32_t>(n));
    for (size_t i = n; i-- > 0;) {
      const bool stop_here = i + 1 < n && (blocks[i + 1].accesses != 0 || blocks[i + 1].masks ||
                                           blocks[i + 1].primask != blocks[i].primask);
      if (i + 1 < n) next_stop[i] = stop_here ? static_cast<uint32_t>(i + 1) : next_stop[i + 1];
    }
  }
};

}  // namespace trekbox::simchip::detail
