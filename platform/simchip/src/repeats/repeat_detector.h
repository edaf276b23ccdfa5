// Skipping what cannot differ: the one room that decides when a stretch of the
// firmware's course repeats one already run, and accounts for it without
// running it (repeat_detector.cpp says how and why it is exact). Both cores
// offer it their state at the place the firmware keeps coming back to; the
// kernel tells it of everything that comes from outside the firmware's course.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "native_passes.h"
#include "simchip/chip.h"
#include "simchip/time.h"

namespace trekbox::simchip::detail {

class Kernel;

class RepeatDetector {
 public:
  // Marks a read in what the watched site's access is taken as.
  static constexpr unsigned kReadAccess = 0x100;

  explicit RepeatDetector(Kernel& k) : k_(k) {}
  RepeatDetector(const RepeatDetector&) = delete;
  RepeatDetector& operator=(const RepeatDetector&) = delete;

  // Skipping on (the default) or off (--exact: every pass runs).
  void set_skipping(bool on);
  bool skipping() const { return skipping_; }
  Picos skipped_time() const { return skipped_; }
  // Time a core passed without running the firmware's instructions some
  // other way (the emulated core's replayed passes) counts as skipped too.
  void add_skipped(Picos t) { skipped_ += t; }
  // The time up to which the firmware is known to repeat with nothing due
  // (now when it is not repeating).
  Picos quiet_until() const;

  // Everything from outside the firmware's course, counted.
  uint64_t outside() const;
  // Something came in from outside the firmware's own course: a stretch that
  // spans it is no repeat.
  void disturb() { ++disturbances_; }

  // The firmware makes a register access from `site` (its return address) with
  // `frame` the accessing call's frame: cheap enough for every access. True:
  // the access is made by access() (the watched site, a pass being recorded,
  // or one run again without effect).
  bool wants_probe(const void* site, const void* frame) {
    return hooked_ || (probing_ && (site == probe_site_ || reinterpret_cast<uintptr_t>(frame) > probe_frame_ ||
                                    --probe_patience_ == 0));
  }
  // The native core's register access on the firmware's thread, whole (the
  // clock, the effect, the interrupts), when wants_probe said so.
  uint32_t access(const void* site, const void* frame, uint32_t address, unsigned bytes, uint32_t value, bool write);
  // The native core's other calls (PRIMASK, barriers, long NOP runs) while
  // hooked(): true if it was handled here (the caller does nothing more).
  bool hooked() const { return hooked_; }
  bool core_call(PassEvent::Kind kind);
  // Main-loop passes replayed inside receiver bursts on the native core, and
  // replays that ended part way (native_passes.cpp).
  uint64_t passes_replayed() const { return passes_replayed_; }
  uint64_t passes_with_pin_runs() const { return passes_with_pin_runs_; }
  uint64_t replays_ended_part_way() const { return replays_left_; }
  // What the view of the main loop found (empty before it was derived).
  std::string describe_view() const;

  // For a core that takes its own state: the state at a place, and what came
  // of offering it.
  struct Snapshot {
    Picos time = 0;
    uint64_t hash = 0;
    std::vector<uint8_t> bytes;
    std::array<uint64_t, 2> counters{};  // the core's own, not compared
  };
  struct Repeat {
    Picos period = 0;
    Picos count = 0;                  // repeats skipped
    std::array<uint64_t, 2> since{};  // the counters at the repeat's start
  };
  // The place `site` at depth `frame` (larger: shallower) was reached: true if
  // it is the place watched, whose state is then to be offered.
  bool watch(const void* site, uintptr_t frame);
  Snapshot& fresh_snapshot();
  // The core's part of the state in `s.bytes`; the chip's part is added. A
  // state seen before skips what repeats.
  Repeat offer(Snapshot& s);

  // Chip::set_wire_only_turns: a replay goes on across the harness's turns.
  void set_wire_only_turns(bool on) { wire_only_turns_ = on; }

  bool probing() const { return probing_; }
  void set_probing(bool on) { probing_ = on && skipping_; }
  // A fresh start on a new run of the firmware; `stack_top` the native
  // firmware thread's outermost frame (null on the emulated core).
  void start(const void* stack_top);
  // Power-on: nothing is looked for until a core starts.
  void power_on();

  // The harness's turns: one that changed nothing the firmware's course
  // depends on leaves a repeat whole.
  uint64_t before_harness() const { return skipping_ ? world_hash() : 0; }
  void after_harness(uint64_t before) {
    if (!skipping_ || world_hash() != before) {
      disturb();
      ++harness_changes_;
    }
  }
  // The same for the emulated core, whose turns are its runs.
  void emulated_run_begins() {
    if (!skipping_ || world_hash() != harness_world_) disturb();
  }
  void emulated_run_ends() {
    if (skipping_) harness_world_ = world_hash();
  }

 private:
  // The native core's access at the site: its state taken and offered; a
  // recorded pass may be replayed from here (native_passes.cpp).
  void probe(const void* site, const void* frame, uint32_t address, unsigned bytes, uint32_t value,
             uint32_t tail_nops);
  uint64_t world_hash() const;
  // ---- passes (native_passes.cpp) ----
  enum class Replayed { kNone, kWhole, kPartWay };
  bool pass_boundary(const void* frame, const PassKey& key, uint32_t tail_nops);
  Replayed replay(const std::shared_ptr<const NativePass>& pass);
  void fall_back(size_t last, bool interrupts_live, uint32_t value);
  bool pin_runs_from_start(const NativePass& pass);
  bool outputs_as_learnt(const NativePass& pass, size_t event) const;
  void hand_over_pins(const NativePass& pass, size_t from, size_t to, size_t clock_at);
  uint32_t dry_access(uint32_t address, unsigned bytes, uint32_t value, bool write);
  void dry_call(PassEvent::Kind kind);
  uint32_t dry_event(const PassEvent& call);
  void record(const PassEvent& e);
  void abandon_recording();
  void forget_passes();
  void end_passes();  // and a replay or fast-forward under way (a new run)
  void update_hooked() { hooked_ = recording_.active || dry_.active; }
  void capture_world(std::vector<uint8_t>& out) const;
  bool callee_saved(const void* site, std::array<uint64_t, 6>& regs) const;
  void forget();
  Picos skip(Picos period);

  Kernel& k_;
  bool skipping_ = true;
  // Skipping and a firmware whose whole memory is known: not a test's entry
  // routine, whose data lie outside the firmware's sections.
  bool probing_ = false;
  uint64_t disturbances_ = 0;
  const void* probe_site_ = nullptr;
  uintptr_t probe_frame_ = 0;
  uint64_t other_sites_ = 0;
  uint32_t probe_patience_ = 1;  // accesses elsewhere before the watched site is given up
  const void* stack_top_ = nullptr;  // the firmware thread's outermost frame
  std::vector<Snapshot> ring_;       // earlier states at the probe, newest last
  std::unique_ptr<Snapshot> scratch_;
  uint64_t ring_disturbances_ = 0;
  bool repeating_ = false;       // the last state taken was one seen before
  Picos last_offered_ = 0;       // when the watched site was last reached
  uint64_t repeat_outside_ = 0;  // outside() then
  Picos skipped_ = 0;
  uint64_t harness_world_ = 0;  // world_hash() when the emulated core last stopped
  uint64_t harness_changes_ = 0;  // turns of the harness that changed the world
  bool wire_only_turns_ = false;

  // ---- passes ----
  bool hooked_ = false;
  std::unique_ptr<NativeView> view_;
  std::vector<uintptr_t> view_seeds_;
  NativePass recording_;
  std::vector<std::shared_ptr<const NativePass>> passes_;  // recorded, the latest last
  ReplayState replay_;
  DryRun dry_;
  std::vector<uint8_t> view_before_;  // the view before a recorded call's handlers
  std::vector<PinChange> pin_run_buffer_;
  uint64_t passes_replayed_ = 0, passes_with_pin_runs_ = 0, replays_left_ = 0;
};

}  // namespace trekbox::simchip::detail
