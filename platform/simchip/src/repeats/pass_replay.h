// A main-loop pass as the emulated core ran it, kept so that a later pass
// that begins in the same main-loop view can be replayed instead of run: the
// pass's blocks (where each begins and ends, its cycles, the refill of the
// branch into it, PRIMASK at its start) and its register accesses, each with
// the instruction it came from where the store can be told. The core's part
// of skipping inside receiver bursts (emulated_core.cpp, "passes replayed")
// uses it; the view comes from main_loop_view.h.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "main_loop_view.h"
#include "models/gpio.h"
#include "simchip/chip.h"
#include "simchip/time.h"

namespace trekbox::simchip::detail {

// Sixteen bytes: a pass records tens of thousands of blocks as it runs, and
// what a recording costs is mostly the memory it writes. A block too big for
// the fields makes its pass one that is not replayed (PassRecord::fits).
struct PassBlock {
  uint32_t address = 0;
  uint16_t bytes = 0;  // [address, address + bytes)
  uint16_t instructions = 0, cycles = 0;
  uint16_t accesses = 0;  // its register accesses (PassRecord::first_access: where they begin)
  uint8_t refill = 0;     // the branch into it, counted before its boundary
  bool primask = false;
  bool masks = false;  // holds a CPS or MSR

  uint32_t end() const { return address + bytes; }
};

struct PassAccess {
  uint32_t address = 0, value = 0;
  uint8_t size = 0;
  bool write = false;
  uint32_t after = 0;  // the address after the instruction that made it (0: not known)
  uint32_t offset = 0;  // the cycles of its block's instructions before that one
};

// One port's pin changes of a pass as a replay hands them over (PinRun): each
// change's cycles from the pass's start (PinRun::cycles), the changes
// themselves, whose times are set before a stretch of them goes to a sink
// that wants them (one that takes the clock instead gets none:
// PinRun::clock), and those cycles as whole picoseconds and the rest in
// 1/hz ps (apart, so that the times are one short loop; split when first
// needed).
struct PassPinRuns {
  std::vector<uint64_t> cycles;
  std::vector<PinChange> changes;
  std::vector<int64_t> whole, part;  // at the clock split_hz (0: not split yet)
  uint64_t split_hz = 0;

  size_t size() const { return cycles.size(); }
  void clear() {
    cycles.clear();
    changes.clear();
    whole.clear();
    part.clear();
    split_hz = 0;
  }
  // A change `cycles` from the pass's start: the watched pins it changes and
  // the port's levels then.
  void add(uint64_t at, uint16_t changed, uint16_t levels) {
    cycles.push_back(at);
    changes.push_back(PinChange{0, changed, levels});
  }

  // Changes [e0, e1) as a run of recording `id` from `clock` (the clock at
  // the stretch's start): with the clock where the sink works the times out
  // itself (`clocked`), else each at clock.at(cycles[e]), the time the
  // clock passing those cycles gives, from the split cycles.
  PinRun run(Port port, uint32_t e0, uint32_t e1, uint64_t id, const PinRunClock& clock, bool clocked) {
    if (!clocked) {
      const uint64_t hz = clock.hz;
      if (split_hz != hz) {
        whole.resize(cycles.size());
        part.resize(cycles.size());
        for (size_t e = 0; e < cycles.size(); ++e) {
          const uint64_t total = cycles[e] * static_cast<uint64_t>(kPicosPerSecond);
          whole[e] = static_cast<int64_t>(total / hz);
          part[e] = static_cast<int64_t>(total % hz);
        }
        split_hz = hz;
      }
      const uint64_t total0 = clock.cycles * static_cast<uint64_t>(kPicosPerSecond);
      const int64_t whole0 = static_cast<int64_t>(total0 / hz), part0 = static_cast<int64_t>(total0 % hz);
      // (cycles[e] - clock.cycles) * 10^12 + phase is hz * (whole[e] - whole0)
      // + rest, the rest in (-hz, 2 hz): the whole picoseconds, and one more
      // or less where the rests carry.
      const Picos base = clock.now - whole0;
      const int64_t offset = static_cast<int64_t>(clock.phase) - part0, h = static_cast<int64_t>(hz);
      for (uint32_t e = e0; e < e1; ++e) {
        const int64_t rest = part[e] + offset;
        changes[e].time = base + whole[e] + (rest >= h ? 1 : 0) - (rest < 0 ? 1 : 0);
      }
    }
    const std::span<const PinChange> stretch(changes.data() + e0, e1 - e0);
    return PinRun{port, stretch, id, e0, size(), cycles, clock.hz, clocked ? &clock : nullptr};
  }
};

// What a pass's register writes do to the pins from the ports' outputs
// `start`, by the GPIO model's own rule: a replayed pass that starts from the
// same outputs makes the same changes, and hands them to the pins' sinks as
// runs instead of making the writes.
struct PassPins {
  std::array<Gpio::Outputs, 2> start{};
  std::array<uint16_t, 2> start_levels{};
  std::array<bool, 2> clocked{};
  std::vector<std::array<uint16_t, 2>> odr_after;  // both ports' ODR after each write
  std::vector<std::array<uint16_t, 2>> levels_after;
  std::array<PassPinRuns, 2> runs;                      // by port, in order
  std::array<std::vector<uint32_t>, 2> edges_before;    // by port: edges before each write (one more: all)
  uint64_t id = 0;     // nonzero once worked out: the runs' `recording`
  bool never = false;  // a write to another register: the writes are always made one by one
  uint64_t hz = 0;     // the clock the replay hands the runs over at

  // Empty, the storage kept.
  void clear() {
    start = {};
    start_levels = {};
    clocked = {};
    odr_after.clear();
    levels_after.clear();
    for (auto& r : runs) r.clear();
    for (auto& e : edges_before) e.clear();
    id = hz = 0;
    never = false;
  }
};

// The first index in [lo, hi) at which `holds` fails, or hi, for a predicate
// that holds on a prefix of the range (a binary search over a pass's prefix
// sums; both replays stop a stretch there).
template <class Pred>
size_t first_failing(size_t lo, size_t hi, Pred holds) {
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (holds(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

class Kernel;
// A replayed stretch's pins, the writes [from, to) of a pass: each port's
// changes handed to its sinks as one run from `clock` (the clock at the
// stretch's start), and the output registers set as the writes left them.
// Both cores' replays (repeat_detector.cpp).
void hand_over_runs(Kernel& k, PassPins& p, size_t from, size_t to, const PinRunClock& clock);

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
  // The same, when the pins' runs stand for the register writes: the next
  // block with a CPS or MSR, or another PRIMASK.
  std::vector<uint32_t> next_mask_stop;
  std::vector<uint32_t> block_of;  // each access's block
  std::vector<uint32_t> first_access;  // each block's first access (one more entry: all of them)
  PassPins pins;
  bool active = false;      // being recorded
  bool complete = false;    // from one arrival at the site to the next
  bool replayable = false;  // nothing in it that a replay cannot give back
  bool indexed = false;     // index() made

  // Empty, the storage kept for the next pass (a pass has tens of
  // thousands of blocks).
  void clear() {
    site = 0;
    for (auto* v : {&registers, &next_stop, &next_mask_stop, &block_of, &first_access}) v->clear();
    view.clear();
    view_bytes.clear();
    blocks.clear();
    accesses.clear();
    cycles_to.clear();
    instructions_to.clear();
    pins.clear();
    active = complete = replayable = indexed = false;
  }

  void index() {
    indexed = true;
    const size_t n = blocks.size();
    cycles_to.assign(n + 1, 0);
    instructions_to.assign(n + 1, 0);
    for (size_t i = 0; i < n; ++i) {
      cycles_to[i + 1] = cycles_to[i] + blocks[i].cycles + (i + 1 < n ? blocks[i + 1].refill : 0);
      instructions_to[i + 1] = instructions_to[i] + blocks[i].instructions;
    }
    next_stop.assign(n, static_cast<uint32_t>(n));
    next_mask_stop.assign(n, static_cast<uint32_t>(n));
    for (size_t i = n; i-- > 0;) {
      if (i + 1 == n) continue;
      const bool masks_here = blocks[i + 1].masks || blocks[i + 1].primask != blocks[i].primask;
      next_stop[i] = masks_here || blocks[i + 1].accesses != 0 ? static_cast<uint32_t>(i + 1) : next_stop[i + 1];
      next_mask_stop[i] = masks_here ? static_cast<uint32_t>(i + 1) : next_mask_stop[i + 1];
    }
    first_access.assign(n + 1, 0);
    block_of.assign(accesses.size(), 0);
    for (size_t i = 0; i < n; ++i) {
      first_access[i + 1] = first_access[i] + blocks[i].accesses;
      for (uint32_t a = first_access[i]; a < first_access[i + 1]; ++a) block_of[a] = static_cast<uint32_t>(i);
    }
  }

  // Whether a count fits a block's 16-bit field.
  static bool fits(uint64_t v) { return v <= UINT16_MAX; }
};

}  // namespace trekbox::simchip::detail
