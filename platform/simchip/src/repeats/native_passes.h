// A main-loop pass as the native core ran it, kept so that a later pass that
// begins in the same main-loop view can be replayed instead of run
// (native_passes.cpp says how and why it is exact); the view comes from
// native_view.h.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "native_view.h"
#include "pass_replay.h"

namespace trekbox::simchip::detail {

// One call of the main loop into the core, in order: a register access, a
// PRIMASK change, a barrier; the cycles since the call before (the NOPs run
// in between and the call's own), and PRIMASK after it.
struct PassEvent {
  enum Kind : uint8_t { kWrite, kRead, kIrqOff, kIrqOn, kBarrier, kNop };
  uint32_t address = 0, value = 0;
  uint32_t cycles = 0;
  Kind kind = kWrite;
  uint8_t bytes = 0;
  bool primask = false;
};

// The state a pass begins in, but for the memory: the access at the watched
// site, the accessing code's callee-saved registers, the stack from the
// access's frame up, PRIMASK.
struct PassKey {
  uint32_t address = 0, value = 0;
  unsigned bytes = 0;
  std::array<uint64_t, 6> registers{};
  std::vector<uint8_t> stack;
  bool primask = false;
  bool operator==(const PassKey&) const = default;
};

struct NativePass {
  PassKey key;
  std::vector<Span> view;             // the main loop's view at the start
  std::vector<uint8_t> view_start;    // its bytes there
  std::vector<uint8_t> view_end;      // and at the end
  std::vector<Span> handler_view;     // what the handlers may read
  std::vector<uint8_t> handler_seen;  // as the handlers last left it (while recorded)
  std::vector<PassEvent> events;
  uint32_t tail = 0;  // cycles of the NOPs after the last event
  uint64_t cycles = 0;  // the whole pass's, without handlers (when kept)
  uint64_t harness_changes = 0;
  bool active = false;
  bool replayable = false;
  // The main loop writes no memory a handler may read: its handlers may run
  // inside a replay.
  bool handlers_inside = false;
  // Made when the pass is kept: the cycles from its start to each event's
  // start (one more: the last event's end), and for each event the next one
  // that is not a write to a port's output register (ODR, BSRR, BRR): a
  // stretch of such writes a replay hands to the pins' sinks as runs.
  std::vector<uint64_t> cycles_to;
  std::vector<uint32_t> next_stop;
  // What its port writes do to the pins, worked out at a replay from the
  // ports' outputs there (PassPins, indexed by event); again when a replay
  // finds other outputs at its start.
  mutable PassPins pins;
  size_t memory_bytes() const { return view_start.size() + view_end.size() + events.size() * sizeof(PassEvent); }
};

// A replay under way: the pass, its next event, the firmware's memory as the
// pass began.
struct ReplayState {
  bool active = false;
  std::shared_ptr<const NativePass> pass;  // kept while a harness's turn forgets the recordings
  std::vector<uint8_t> memory_at_start;
};

// The fallback: the firmware runs the pass again from its start without
// effect (register accesses checked against the recording, no time passing)
// up to the replay's place, then goes on for real.
struct DryRun {
  bool active = false;
  std::shared_ptr<const NativePass> pass;
  size_t next = 0, last = 0;
  bool interrupts_live = false;  // the last event's interrupts are still to be taken
  uint32_t last_value = 0;       // what the last event's read returns
  std::vector<uint8_t> memory_at_start, memory_at_fallback;
};

}  // namespace trekbox::simchip::detail
