// Skipping what cannot differ. The firmware's main loop redraws the same page
// hundreds of times a second; between two inputs every pass is the last one
// again. The core watches one register-access site (the shallowest one the
// firmware reaches, where its loop begins) and takes the whole state there:
// the firmware's memory, its stack from the access up and the callee-saved
// registers of the accessing code (all that its further course depends on),
// the access itself, the core's flags and the clock's phase, every model's
// registers and every pin sink's state. When the state at the site is one seen
// there before, with nothing from outside in between, the stretch since then
// repeats for as long as nothing is due; the clock moves on over the whole
// repeats that end before the next event or the run's end.
//
// Nothing here knows the firmware: a state that differs in one byte is simply
// no repeat. Where the state cannot be taken (an architecture whose registers
// this file does not read), nothing is skipped.
#include <unwind.h>

#include <algorithm>
#include <cstring>

#include "repeat_detector.h"

#include "kernel.h"
#include "native/firmware_sections.h"
#include "raw_memory.h"

namespace trekbox::simchip::detail {

namespace {

// States kept at the watched site: a repeat may span several passes (the
// clock's phase within a picosecond comes back only every few).
constexpr size_t kRingSize = 16;
// Accesses at the watched site's depth from elsewhere before another site is
// watched (the watched one was left behind).
constexpr uint64_t kOtherSitesBeforeMove = 64;
// Accesses anywhere without one at the watched site before it is given up.
constexpr uint32_t kPatience = 1u << 16;

// Reads memory that ASan may have poisoned (stack redzones, the gaps between
// globals): the bytes are compared, never used.
void append_raw(std::vector<uint8_t>& out, const void* from, size_t n) {
  const size_t at = out.size();
  out.resize(at + n);
  read_raw(out.data() + at, from, n);
}

uint64_t hash_of(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ bytes.size();
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  }
  for (; i < bytes.size(); ++i) h = (h ^ bytes[i]) * 0x100000001B3ull;
  return h;
}

#if defined(__x86_64__)
// DWARF numbers of the registers a called function preserves: rbx, rbp, r12..r15.
constexpr int kCalleeSaved[6] = {3, 6, 12, 13, 14, 15};
constexpr bool kCanReadRegisters = true;
#else
constexpr int kCalleeSaved[6] = {};
constexpr bool kCanReadRegisters = false;
#endif

struct Unwound {
  uintptr_t site;
  std::array<uint64_t, 6>* regs;
  bool found = false;
};

_Unwind_Reason_Code find_caller(_Unwind_Context* context, void* arg) {
  auto* u = static_cast<Unwound*>(arg);
  if (_Unwind_GetIP(context) != u->site) return _URC_NO_REASON;
  for (size_t i = 0; i < 6; ++i) (*u->regs)[i] = _Unwind_GetGR(context, kCalleeSaved[i]);
  u->found = true;
  return _URC_END_OF_STACK;
}

}  // namespace

void RepeatDetector::start(const void* stack_top) {
  stack_top_ = stack_top;
  probing_ = skipping_ && kCanReadRegisters && !k_.options_.entry;
  probe_site_ = nullptr;
  probe_frame_ = 0;
  other_sites_ = 0;
  probe_patience_ = kPatience;
  skipped_ = 0;
  repeating_ = false;
  last_offered_ = 0;
  forget();
  end_passes();
}

void RepeatDetector::power_on() {
  end_passes();
  wire_only_turns_ = false;  // a new harness says again what its turns read
  passes_replayed_ = passes_with_pin_runs_ = replays_left_ = 0;
  probing_ = false;
  repeating_ = false;
  skipped_ = 0;
}

uint64_t RepeatDetector::outside() const {
  return disturbances_ + k_.sched_.scheduled() + k_.sched_.fired();
}

Picos RepeatDetector::quiet_until() const {
  return probing_ && repeating_ && outside() == repeat_outside_ ? k_.sched_.next() : k_.now_;
}

// What the harness could change between two turns of the firmware.
uint64_t RepeatDetector::world_hash() const {
  std::vector<uint8_t> bytes;
  if (__start_trekbox_data != nullptr && __stop_trekbox_data != nullptr) {
    append_raw(bytes, __start_trekbox_data, static_cast<size_t>(__stop_trekbox_data - __start_trekbox_data));
  }
  if (__start_trekbox_bss != nullptr && __stop_trekbox_bss != nullptr) {
    append_raw(bytes, __start_trekbox_bss, static_cast<size_t>(__stop_trekbox_bss - __start_trekbox_bss));
  }
  for (const Kernel::Observer& o : k_.observers_) put_state(bytes, o.id, o.mask);
  capture_world(bytes);
  return hash_of(bytes);
}

void RepeatDetector::set_skipping(bool on) {
  skipping_ = on;
  forget_passes();
  repeating_ = false;
  probing_ = on && kCanReadRegisters && !k_.options_.entry && stack_top_ != nullptr;
  forget();
}

void RepeatDetector::forget() {
  ring_.clear();
  ring_disturbances_ = outside();
}

// The registers the accessing code keeps across the call, as they were at it:
// the unwinder recovers them from where the frames in between saved them.
bool RepeatDetector::callee_saved(const void* site, std::array<uint64_t, 6>& regs) const {
  if (!kCanReadRegisters) return false;
  Unwound u{reinterpret_cast<uintptr_t>(site), &regs};
  _Unwind_Backtrace(find_caller, &u);
  return u.found;
}

void RepeatDetector::capture_world(std::vector<uint8_t>& out) const {
  put_state(out, k_.native.primask_, k_.native.nops_, k_.halted_, k_.native.halt_depth_, k_.rem_, k_.hz_);
  for (const Peripheral* p : k_.bus.blocks()) p->state(out);
  for (const Kernel::Observer& o : k_.observers_) {
    if (o.sink != nullptr && o.mask != 0) o.sink->state(out, k_.now_);
  }
}

bool RepeatDetector::watch(const void* site, uintptr_t frame) {
  // The site watched is the shallowest the firmware keeps coming back to: a
  // shallower one takes over, and one not seen for long is given up (start-up
  // code runs shallower than the loop that follows it).
  if (frame > probe_frame_ || probe_patience_ == 0 ||
      (site != probe_site_ && ++other_sites_ > kOtherSitesBeforeMove)) {
    other_sites_ = 0;
    probe_site_ = site;
    probe_frame_ = frame;
    forget();
    forget_passes();
  }
  if (site != probe_site_) return false;
  other_sites_ = 0;
  probe_patience_ = kPatience;
  if (outside() != ring_disturbances_) {
    forget();
    repeating_ = false;
  }
  return true;
}

RepeatDetector::Snapshot& RepeatDetector::fresh_snapshot() {
  if (!scratch_) scratch_ = std::make_unique<Snapshot>();
  scratch_->bytes.clear();
  scratch_->counters = {};
  return *scratch_;
}

RepeatDetector::Repeat RepeatDetector::offer(Snapshot& s) {
  capture_world(s.bytes);
  const Picos now = k_.now_;
  s.time = now;
  s.hash = hash_of(s.bytes);
  // The latest equal state: the shortest repeat.
  for (size_t i = ring_.size(); i-- > 0;) {
    const auto it = ring_.begin() + static_cast<std::ptrdiff_t>(i);
    if (it->hash == s.hash && it->bytes == s.bytes && it->time < now) {
      Repeat r;
      r.period = now - it->time;
      r.since = it->counters;
      r.count = skip(r.period) / r.period;
      // The states from the repeat's start on stay what the watched place
      // will see again, moved on with the clock.
      ring_.erase(ring_.begin(), it);
      for (Snapshot& e : ring_) e.time += r.count * r.period;
      repeating_ = true;
      repeat_outside_ = outside();
      return r;
    }
  }
  repeating_ = false;
  if (ring_.size() >= kRingSize) ring_.erase(ring_.begin());
  ring_.push_back(std::move(s));
  scratch_->bytes.reserve(ring_.back().bytes.size());
  return {};
}

void RepeatDetector::probe(const void* site, const void* frame, uint32_t address, unsigned bytes, uint32_t value,
                           uint32_t tail_nops) {
  if (!watch(site, reinterpret_cast<uintptr_t>(frame))) return;
  if (stack_top_ == nullptr || frame >= stack_top_) return;
  PassKey key;
  if (!callee_saved(site, key.registers)) return;
  key.address = address;
  key.bytes = bytes;
  key.value = value;
  key.primask = k_.native.primask_;
  // The stack from the access's frame up: the saved frame pointer and return
  // address, then every caller's frame.
  const auto* low = static_cast<const unsigned char*>(frame);
  const auto* high = static_cast<const unsigned char*>(stack_top_);
  append_raw(key.stack, low, static_cast<size_t>(high - low));
  for (;;) {
    // A state is worth offering if the next one may come before the next
    // event (which forgets every state offered before it): not when the
    // event is nearer than the last pass was long. Not offering a state
    // only leaves a repeat unfound.
    const Picos now = k_.now_, pass = now - last_offered_;
    last_offered_ = now;
    if (k_.sched_.next() - now >= pass) {
      Snapshot& s = fresh_snapshot();
      put_state(s.bytes, address, bytes, value, key.registers);
      s.bytes.insert(s.bytes.end(), key.stack.begin(), key.stack.end());
      if (__start_trekbox_data != nullptr && __stop_trekbox_data != nullptr) {
        append_raw(s.bytes, __start_trekbox_data, static_cast<size_t>(__stop_trekbox_data - __start_trekbox_data));
      }
      if (__start_trekbox_bss != nullptr && __stop_trekbox_bss != nullptr) {
        append_raw(s.bytes, __start_trekbox_bss, static_cast<size_t>(__stop_trekbox_bss - __start_trekbox_bss));
      }
      offer(s);
    } else {
      repeating_ = false;
    }
    // A pass replayed whole ends here again: its state is offered as any.
    if (!pass_boundary(frame, key, tail_nops)) return;
    tail_nops = 0;
    if (outside() != ring_disturbances_) {
      forget();
      repeating_ = false;
    }
  }
}

Picos RepeatDetector::skip(Picos period) {
  // Every check of the stretch lies within it: a repeat is whole if it ends
  // before the next event and before the run's end.
  const Picos now = k_.now_;
  const Picos horizon = std::min(k_.sched_.next(), k_.target_);
  if (horizon <= now) return 0;
  const Picos count = (horizon - 1 - now) / period;
  if (count <= 0) return 0;
  for (const Kernel::Observer& o : k_.observers_) {
    if (o.sink != nullptr && o.mask != 0) o.sink->repeat(static_cast<uint64_t>(count), period, now);
  }
  k_.now_ += count * period;
  skipped_ += count * period;
  return count * period;
}

void hand_over_runs(Kernel& k, PassPins& p, size_t from, size_t to, const PinRunClock& clock) {
  for (int port = 0; port < 2; ++port) {
    const uint32_t e0 = p.edges_before[port][from], e1 = p.edges_before[port][to];
    if (e0 == e1) continue;
    const Port which = port == 0 ? Port::A : Port::B;
    k.pins_run(p.runs[port].run(which, e0, e1, p.id, clock, k.takes_clocked_runs(which)));
  }
  for (int port = 0; port < 2; ++port) k.gpio[port].replayed_odr(p.odr_after[to - 1][port]);
}

}  // namespace trekbox::simchip::detail
