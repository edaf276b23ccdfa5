// The native core's replay of main-loop passes inside receiver bursts.
//
// While the receiver sends, every byte is an interrupt, so no stretch repeats
// as a whole; but the main loop's pass does: it begins at the watched site in
// the same state as a pass recorded before (the access there, the accessing
// code's callee-saved registers, the stack from the access up, PRIMASK, and
// the main loop's view of memory: native_view.h), and its course depends on
// nothing else (the register reads it makes are of blocks without side
// effects, checked as the replay makes them), so it makes the same calls into
// the core. Such a pass is replayed from inside the site's access, on the
// firmware's thread: each recorded call's cycles pass on the clock, due events
// fire, its register write is made for real (the pins' sinks get the same
// edges at the same times relative to the pass), PRIMASK is as recorded, and
// at each call where an interrupt is taken on the native core the interrupts
// that are due are taken for real, each handler's cost shifting the rest. A
// handler cannot tell: while the pass was recorded, the main loop changed no
// byte a handler may read at any of its calls (else its handlers must run
// exactly, and an interrupt ends its replay), and a handler's frames lie
// below the site's. At the pass's end the main loop's view takes the bytes it
// had at the recorded pass's end (the handlers changed none of them, else the
// replay had ended), and the thread, still at the site's access with the same
// registers and stack, is where the recorded pass ended: its closing access
// was this same access. It makes the access for real, and the next pass
// begins; or, when it begins in a recorded state again, it is replayed too.
//
// The replay ends part way where it cannot go on exactly: a handler changed
// the main loop's view (a stored sentence, its count, the link state), an
// interrupt whose handler must run exactly is due, a read returns another
// value, the run's end (the harness's turn) comes before the next call. It
// ends by fast-forward: the view is put back as the pass began, the thread
// returns from the site's access and runs the pass from its start up to the
// replay's place with no time passing, its calls checked against the
// recording and without effect (they were made), then the bytes the handlers
// changed during the replay are put back over it and the thread goes on for
// real from that call. Fast-forward, not a rollback to a saved state, because
// the native firmware's state is its thread's registers and stack as much as
// its memory: the thread never left the site during the replay, so running
// it on from there is the only way to reach the replay's place, and it runs
// no handler twice. The main loop's course to that place is the recorded one
// (the same state at the start, the same values read) and the handlers'
// writes touch nothing it reads (else the replay had ended at them).
#include <unwind.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "native/access_path.h"
#include "models/gpio.h"
#include "models/scb.h"
#include "repeat_detector.h"
#include "native/firmware_sections.h"
#include "raw_memory.h"

namespace trekbox::simchip::detail {

namespace {

// Recorded passes kept: a burst's passes alternate between few states.
constexpr size_t kKeptPasses = 4;
// A pass longer than this (calls into the core) is not recorded.
constexpr size_t kMaxEvents = 1u << 20;

// The spans' bytes one after another into `out`, each span copied by `copy`.
template <class Copy>
void gather(std::vector<uint8_t>& out, const std::vector<Span>& spans, Copy copy) {
  size_t n = 0;
  for (const Span& s : spans) n += s.end - s.begin;
  out.resize(n);
  size_t at = 0;
  for (const Span& s : spans) {
    copy(out.data() + at, reinterpret_cast<const void*>(s.begin), s.end - s.begin);
    at += s.end - s.begin;
  }
}

// Copies the bytes of objects (never a gap ASan poisoned).
void copy_in(std::vector<uint8_t>& out, const std::vector<Span>& spans) {
  gather(out, spans, [](void* to, const void* from, size_t n) { std::memcpy(to, from, n); });
}

// The same for whole sections, the gaps between their objects included.
void copy_sections(std::vector<uint8_t>& out, const std::vector<Span>& spans) {
  gather(out, spans, [](void* to, const void* from, size_t n) { read_raw(to, from, n); });
}

// Whether whole sections' bytes are those copy_sections took.
bool same_sections(const std::vector<uint8_t>& bytes, const std::vector<Span>& spans) {
  size_t at = 0;
  for (const Span& s : spans) {
    const size_t n = s.end - s.begin;
    if (!equal_raw(reinterpret_cast<const void*>(s.begin), bytes.data() + at, n)) return false;
    at += n;
  }
  return true;
}

// Writes bytes back where copy_in took them.
void copy_out(const std::vector<uint8_t>& from, const std::vector<Span>& spans) {
  size_t at = 0;
  for (const Span& s : spans) {
    std::memcpy(reinterpret_cast<void*>(s.begin), from.data() + at, s.end - s.begin);
    at += s.end - s.begin;
  }
}

bool same(const std::vector<uint8_t>& bytes, const std::vector<Span>& spans) {
  size_t at = 0;
  for (const Span& s : spans) {
    const size_t n = s.end - s.begin;
    if (std::memcmp(reinterpret_cast<const void*>(s.begin), bytes.data() + at, n) != 0) return false;
    at += n;
  }
  return true;
}

// The bytes of `spans` that differ between `before` and `after` (copies of
// them) take the value in `after`.
__attribute__((no_sanitize_address)) void merge_changes(const std::vector<uint8_t>& before,
                                                        const std::vector<uint8_t>& after,
                                                        const std::vector<Span>& spans) {
  size_t at = 0;
  for (const Span& s : spans) {
    volatile unsigned char* p = reinterpret_cast<unsigned char*>(s.begin);
    for (uintptr_t a = s.begin; a < s.end; ++a, ++at, ++p) {
      if (before[at] != after[at]) *p = after[at];
    }
  }
}

// Spans a few bytes apart in one of `sections` made one, so that the check
// the recording makes at every call is fewer, longer comparisons (copied and
// compared with copy_sections and same_sections: the bytes between may be
// ASan's redzones). The bytes between (padding, or an object no handler
// names) are compared too: a change there can only make the pass's handlers
// run exactly, never let a replay go on that should not.
void join_nearby(std::vector<Span>& spans, const std::vector<Span>& sections) {
  constexpr uintptr_t kGap = 64;
  std::vector<Span> out;
  for (const Span& s : spans) {
    if (!out.empty() && s.begin - out.back().end <= kGap &&
        std::any_of(sections.begin(), sections.end(), [&](const Span& section) {
          return section.begin <= out.back().begin && s.end <= section.end;
        })) {
      out.back().end = s.end;
    } else {
      out.push_back(s);
    }
  }
  spans = std::move(out);
}

struct Frames {
  std::vector<uintptr_t> ips;
};

_Unwind_Reason_Code collect(_Unwind_Context* context, void* arg) {
  auto* f = static_cast<Frames*>(arg);
  const auto ip = static_cast<uintptr_t>(_Unwind_GetIP(context));
  if (ip >= reinterpret_cast<uintptr_t>(__start_trekbox_text) && ip < reinterpret_cast<uintptr_t>(__stop_trekbox_text)) {
    f->ips.push_back(ip);
  }
  return _URC_NO_REASON;
}

// The port and register offset of a write to a port's output register (ODR,
// BSRR, BRR), if it is one.
bool output_write(const PassEvent& e, size_t& port, unsigned& offset) {
  constexpr uint32_t kPorts = table::kGpioA.base, kPortSize = table::kGpioA.size;
  if (e.kind != PassEvent::kWrite || e.address - kPorts >= 2 * kPortSize) return false;
  port = (e.address - kPorts) / kPortSize;
  offset = ((e.address - kPorts) % kPortSize) & ~3u;
  return offset >= 0x0C && offset <= 0x14;
}

// A pass being kept: its cycles, and where its stretches of port writes end.
void index_pass(NativePass& r) {
  const size_t n = r.events.size();
  r.cycles_to.assign(n + 1, 0);
  for (size_t i = 0; i < n; ++i) r.cycles_to[i + 1] = r.cycles_to[i] + r.events[i].cycles;
  r.cycles = r.cycles_to[n] + r.tail;
  r.next_stop.assign(n, static_cast<uint32_t>(n));
  size_t port = 0;
  unsigned offset = 0;
  for (size_t i = n; i-- > 0;) {
    const bool runs = output_write(r.events[i], port, offset);
    r.next_stop[i] = !runs ? static_cast<uint32_t>(i) : i + 1 < n ? r.next_stop[i + 1] : static_cast<uint32_t>(n);
  }
}

}  // namespace

std::string RepeatDetector::describe_view() const { return view_ ? view_->describe() : std::string(); }

// The recordings are forgotten; a replay or fast-forward under way (a
// harness's turn inside a handler) still ends as it must.
void RepeatDetector::forget_passes() {
  recording_ = NativePass{};
  passes_.clear();
  update_hooked();
}

void RepeatDetector::end_passes() {
  forget_passes();
  replay_ = ReplayState{};
  dry_ = DryRun{};
  update_hooked();
}

// ---- the calls of the firmware while hooked or at the watched site ----

uint32_t RepeatDetector::access(const void* site, const void* frame, uint32_t address, unsigned bytes,
                                uint32_t value, bool write) {
  Kernel& k = k_;
  if (dry_.active) return dry_access(address, bytes, value, write);
  const bool was_hooked = hooked_;
  const auto at = reinterpret_cast<uintptr_t>(frame);
  bool wanted = probing_ && (site == probe_site_ || at > probe_frame_ ||
                             (was_hooked ? --probe_patience_ == 0 : probe_patience_ == 0));
  if (replay_.active) {
    // A handler's access inside a replay: the site stays where it is.
    if (probe_patience_ == 0) probe_patience_ = 1;
    wanted = false;
  }
  const uint32_t used = k.native.nop_grant_ - nop_credit;
  k.native.settle_nops(k);
  if (wanted) probe(site, frame, address, write ? bytes : bytes | kReadAccess, write ? value : 0, used);
  if (dry_.active) return dry_access(address, bytes, value, write);
  const bool recorded = recording_.active && k.nvic.depth() == 0;
  PassEvent e;
  if (recorded) {
    e.address = address;
    e.bytes = static_cast<uint8_t>(bytes);
    e.kind = write ? PassEvent::kWrite : PassEvent::kRead;
    e.value = value;
    e.cycles = (recording_.events.empty() ? 0 : used * CoreCosts::kNop) + CoreCosts::kRegisterAccess;
  }
  k.native.step(k, CoreCosts::kRegisterAccess);
  uint32_t v = 0;
  if (write) {
    k.write_register(address, bytes, value);
  } else {
    v = k.bus.read(address, bytes);
    if (recorded) {
      e.value = v;
      // Only a read without side effects can be made again by a replay.
      const Peripheral* p = k.bus.at(address);
      if (p == nullptr || p->info().irq >= 0 || p == &k.nvic || p == &k.scb) recording_.replayable = false;
    }
  }
  if (recorded) {
    e.primask = k.native.primask_;
    record(e);
  } else {
    k.native.after_access(k);
  }
  k.native.resume_firmware(k);
  return v;
}

bool RepeatDetector::core_call(PassEvent::Kind kind) {
  Kernel& k = k_;
  if (dry_.active) {
    dry_call(kind);
    return true;
  }
  if (!recording_.active || replay_.active || k.nvic.depth() != 0) return false;
  if (kind == PassEvent::kNop) {
    abandon_recording();  // a long NOP run: a delay loop or a halt
    return false;
  }
  PassEvent e;
  e.kind = kind;
  const uint32_t cost = kind == PassEvent::kBarrier ? CoreCosts::kBarrier : CoreCosts::kIrqMask;
  e.cycles = (k.native.nop_grant_ - nop_credit) * CoreCosts::kNop + cost;
  k.native.settle_nops(k);
  k.native.step(k, cost);
  e.primask = k.native.primask_;
  record(e);
  k.native.resume_firmware(k);
  return true;
}

// The main loop's call `e` of the pass being recorded, made: noted, and its
// interrupts taken (none after a PRIMASK set), watching what the handlers
// and the main loop change.
void RepeatDetector::record(const PassEvent& e) {
  Kernel& k = k_;
  NativePass& r = recording_;
  if (r.events.size() >= kMaxEvents || !r.replayable) {
    abandon_recording();
    if (e.kind != PassEvent::kIrqOff) k.native.after_access(k);
    return;
  }
  r.events.push_back(e);
  if (e.kind == PassEvent::kIrqOff) return;
  // A handler taken here would see what the main loop made of its memory.
  if (r.handlers_inside && !same_sections(r.handler_seen, r.handler_view)) r.handlers_inside = false;
  if (!k.nvic.candidate()) {
    k.native.after_access(k);
    return;
  }
  std::vector<uint8_t>& before = view_before_;
  copy_in(before, r.view);
  k.native.after_access(k);
  if (!recording_.active) return;  // the harness's turn forgot it
  if (!same(before, r.view)) {
    abandon_recording();  // a handler changed the main loop's view
    return;
  }
  if (r.handlers_inside) copy_sections(r.handler_seen, r.handler_view);
}

// A pass that cannot be replayed is not recorded further: the rest of it
// runs as any pass does.
void RepeatDetector::abandon_recording() {
  recording_ = NativePass{};
  update_hooked();
}

// ---- the watched site ----

// The main loop arrives at the watched site (on the firmware's thread, at
// depth `frame`, in the state `key`): the pass recorded ends; a pass recorded
// from this state is replayed (true: one was replayed whole, and the state is
// offered again); else this one is recorded.
bool RepeatDetector::pass_boundary(const void* frame, const PassKey& key, uint32_t tail_nops) {
  Kernel& k = k_;
  if (!skipping_ || k.nvic.depth() != 0 || k.halted_ || reinterpret_cast<uintptr_t>(frame) != probe_frame_) {
    recording_ = NativePass{};
    update_hooked();
    return false;
  }
  if (recording_.active) {
    NativePass& r = recording_;
    r.active = false;
    r.tail = tail_nops * CoreCosts::kNop;
    // Replayable if it came back to the state it began in, but for memory.
    if (r.replayable && !r.events.empty() && r.key == key && r.harness_changes == harness_changes_) {
      copy_in(r.view_end, r.view);
      index_pass(r);
      passes_.push_back(std::make_shared<const NativePass>(std::move(r)));
      if (passes_.size() > kKeptPasses) passes_.erase(passes_.begin());
    }
    recording_ = NativePass{};
  }
  update_hooked();
  // The view, derived once for the code the loop runs from here.
  Frames f;
  _Unwind_Backtrace(collect, &f);
  if (!view_ || f.ips != view_seeds_) {
    std::vector<uintptr_t> handlers(kExceptionCount, 0);
    for (int e = 0; e < kExceptionCount; ++e) handlers[e] = reinterpret_cast<uintptr_t>(vector_table[e]);
    view_ = std::make_unique<NativeView>(f.ips, handlers);
    view_seeds_ = f.ips;
    passes_.clear();
  }
  if (!view_->usable()) return false;
  for (const std::shared_ptr<const NativePass>& p : passes_) {
    if (p->key == key && same(p->view_start, p->view)) {
      switch (replay(p)) {
        case Replayed::kWhole:
          return true;
        case Replayed::kPartWay:
          return false;
        case Replayed::kNone:
          // Run for real, and not recorded again: it is kept already.
          return false;
      }
    }
  }
  std::vector<uint64_t> registers(key.registers.begin(), key.registers.end());
  const auto view = view_->main_ranges(reinterpret_cast<uintptr_t>(frame), reinterpret_cast<uintptr_t>(stack_top_),
                                       registers);
  if (!view) return false;
  NativePass& r = recording_;
  r.key = key;
  r.view = *view;
  copy_in(r.view_start, r.view);
  if (const auto h = view_->handler_ranges()) {
    // What the main loop could change of it: what lies in its view too.
    for (const Span& a : *h) {
      for (const Span& b : r.view) {
        const Span both{std::max(a.begin, b.begin), std::min(a.end, b.end)};
        if (both.begin < both.end) r.handler_view.push_back(both);
      }
    }
    join_nearby(r.handler_view, view_->memory());
    copy_sections(r.handler_seen, r.handler_view);
    r.handlers_inside = true;
  }
  if (!passes_.empty()) r.events.reserve(passes_.back()->events.size() + 64);
  r.harness_changes = harness_changes_;
  r.active = true;
  r.replayable = true;
  update_hooked();
  return false;
}

// ---- replay ----

RepeatDetector::Replayed RepeatDetector::replay(const std::shared_ptr<const NativePass>& kept) {
  Kernel& k = k_;
  const NativePass& pass = *kept;
  const std::vector<PassEvent>& events = pass.events;
  // A pass that would meet the run's end (the harness's turn) runs instead,
  // unless the harness's turns look at the wires alone (below): a replay
  // ended there costs a fast-forward besides.
  if (pass.cycles >= (1u << 31)) return Replayed::kNone;
  if (!wire_only_turns_ && k.after(static_cast<uint32_t>(pass.cycles)) >= k.target_) return Replayed::kNone;
  replay_.active = true;
  replay_.pass = kept;
  copy_sections(replay_.memory_at_start, view_->memory());
  const Picos began = k.now_;
  bool pin_runs = pin_runs_from_start(pass);
  auto runs_now = [&](size_t j) {
    return outputs_as_learnt(pass, j) && k.takes_runs(Port::A) && k.takes_runs(Port::B) && pass.pins.hz == k.hz();
  };
  for (size_t j = 0; j < events.size(); ++j) {
    if (pin_runs && pass.next_stop[j] > j && (!k.nvic.candidate() || k.nvic.select(k.native.primask_) < 0)) {
      // A stretch of port writes: those of them made before the next device
      // event and the run's end are handed to the pins' sinks as runs.
      const size_t m = pass.next_stop[j];
      const Picos limit = std::min(k.sched_.next(), k.target_);
      auto before_limit = [&](size_t t) {  // event t's write
        const uint64_t c = pass.cycles_to[t + 1] - pass.cycles_to[j];
        return c < (1u << 31) && k.after(static_cast<uint32_t>(c)) < limit;
      };
      const size_t lo = first_failing(j, m, before_limit);  // the first write not before the limit
      if (lo > j) {
        if (!runs_now(j)) {
          pin_runs = false;  // something else moved the pins: the writes one by one from here
        } else {
          hand_over_pins(pass, j, lo, j);
          k.native.primask_ = events[lo - 1].primask;
          k.native.nops_ = 0;
          j = lo - 1;
          continue;
        }
      }
    }
    const PassEvent& e = events[j];
    // The harness's turn comes at this call, where the call's step would
    // give it (its time passed, the due events fired, its effect not made).
    bool turn = k.after(e.cycles) >= k.target_;
    if (turn && !wire_only_turns_ && j > 0) {
      fall_back(j - 1, false, 0);
      return Replayed::kPartWay;
    }
    k.advance(e.cycles);
    if (k.now_ >= k.sched_.next()) k.fire_due();
    if (turn && wire_only_turns_) {
      // The turn looks at the wires: they are as the pass one by one would
      // have left them here. What the replay relies on that the turn may
      // have changed is checked: the view (below), the pins before each
      // stretch, each read's value, the interrupts at each interrupt point.
      k.native.yield_to_harness();
    } else {
      turn = false;
    }
    switch (e.kind) {
      case PassEvent::kWrite:
        // A port write at a device event's instant is a run of one, so that
        // the sinks still get the pass's changes as one recorded sequence.
        if (pin_runs && pass.next_stop[j] > j && runs_now(j)) {
          hand_over_pins(pass, j, j + 1, j + 1);
        } else {
          if (pass.next_stop[j] > j) pin_runs = false;
          k.write_register(e.address, e.bytes, e.value);
        }
        break;
      case PassEvent::kRead:
        if (const uint32_t v = k.bus.read(e.address, e.bytes); v != e.value) {
          // The main loop would go another way from here: it gets the value.
          fall_back(j, true, v);
          return Replayed::kPartWay;
        }
        break;
      default:
        break;
    }
    k.native.primask_ = e.primask;
    if (turn && !same(pass.view_start, pass.view)) {
      // The harness wrote the main loop's memory: on for real from here.
      fall_back(j, true, e.value);
      return Replayed::kPartWay;
    }
    if (e.kind == PassEvent::kIrqOff) continue;
    k.native.nops_ = 0;
    if (!k.nvic.candidate()) continue;
    const int x = k.nvic.select(k.native.primask_);
    if (x < 0) continue;
    if (!pass.handlers_inside || view_->runs_exactly(x)) {
      fall_back(j, true, e.value);
      return Replayed::kPartWay;
    }
    k.native.take_interrupts();
    if (!same(pass.view_start, pass.view)) {
      fall_back(j, false, e.value);
      return Replayed::kPartWay;
    }
  }
  k.advance(pass.tail);
  copy_out(pass.view_end, pass.view);
  replay_ = ReplayState{};
  ++passes_replayed_;
  if (pin_runs) ++passes_with_pin_runs_;
  skipped_ += k.now_ - began;
  return Replayed::kWhole;
}

// ---- the pins' runs ----
// A replayed pass's writes to the ports' output registers between two
// device events make the pins' changes a replay works out from the ports'
// outputs by the GPIO model's own rule (Gpio::odr_after,
// Gpio::Outputs::levels); where the ports' outputs are as the pass's writes
// leave them from its start (nothing else moved them) and the ports' watchers
// take runs, the changes go to them as one run per port, each at the time its
// write would have had, and the output registers are set as the writes left
// them. No interrupt can become due inside such a stretch: nothing fires in
// it, and a port write raises none.

// Whether this replay can hand over runs: the pass's pins worked out (again,
// if the ports' outputs at its start are others than at the last working
// out), the ports' watchers take runs, and the edges' times split at the
// present clock.
bool RepeatDetector::pin_runs_from_start(const NativePass& pass) {
  Kernel& k = k_;
  PassPins& p = pass.pins;
  if (pass.events.empty() || !k.takes_runs(Port::A) || !k.takes_runs(Port::B)) return false;
  if (pass.cycles_to.back() >= std::numeric_limits<uint64_t>::max() / kPicosPerSecond) return false;
  if (p.id == 0 || !outputs_as_learnt(pass, 0)) {
    p.clear();
    for (int port = 0; port < 2; ++port) {
      p.start[port] = k.gpio[port].outputs();
      p.start_levels[port] = k.gpio[port].levels();
      p.clocked[port] = k.bus.clocked(k.gpio[port]);
    }
    // The two registers apart, not an array indexed by port: a store to one
    // half and a load of both at once stall the loop at every event.
    uint16_t odr_a = p.start[0].odr, odr_b = p.start[1].odr;
    const size_t n = pass.events.size();
    p.odr_after.reserve(n);
    for (const PassEvent& e : pass.events) {
      size_t port = 0;
      unsigned offset = 0;
      if (output_write(e, port, offset) && p.clocked[port]) {
        if (port == 0) {
          odr_a = Gpio::odr_after(odr_a, offset, e.value);
        } else {
          odr_b = Gpio::odr_after(odr_b, offset, e.value);
        }
      }
      p.odr_after.push_back({odr_a, odr_b});
    }
    for (int port = 0; port < 2; ++port) {
      PassPinRuns& runs = p.runs[port];
      std::vector<uint32_t>& before = p.edges_before[port];
      before.assign(n + 1, 0);
      uint16_t levels = p.start_levels[port];
      for (size_t i = 0; i < n; ++i) {
        before[i] = static_cast<uint32_t>(runs.size());
        const uint16_t now = p.start[port].levels(p.odr_after[i][port]);
        const uint16_t changed = static_cast<uint16_t>((now ^ levels) & p.start[port].observed);
        if (changed != 0) runs.add(pass.cycles_to[i + 1], changed, now);
        levels = now;
      }
      before[n] = static_cast<uint32_t>(runs.size());
    }
    p.id = k.new_run_recording();
  }
  p.hz = k.hz();
  return true;
}

// The ports' outputs before event `event` are as the pass's writes leave
// them from its start.
bool RepeatDetector::outputs_as_learnt(const NativePass& pass, size_t event) const {
  const PassPins& p = pass.pins;
  for (int port = 0; port < 2; ++port) {
    Gpio::Outputs expected = p.start[port];
    if (event > 0) expected.odr = p.odr_after[event - 1][port];
    if (k_.gpio[port].outputs() != expected || k_.bus.clocked(k_.gpio[port]) != p.clocked[port]) return false;
  }
  return true;
}

// The port writes [from, to) made as runs: each change at the time its write
// would have had (the cycles from the pass's start to it, from the clock at
// event `clock_at`'s start, as Kernel::after gives it), the clock moved to
// the last one, the output registers as the writes left them.
void RepeatDetector::hand_over_pins(const NativePass& pass, size_t from, size_t to, size_t clock_at) {
  Kernel& k = k_;
  PassPins& p = pass.pins;
  const PinRunClock clock{k.now_, k.phase(), pass.cycles_to[clock_at], p.hz};
  k.advance(static_cast<uint32_t>(pass.cycles_to[to] - pass.cycles_to[clock_at]));
  hand_over_runs(k, p, from, to, clock);
}

// The replay ends after the pass's event `last` (its interrupts still to be
// taken if `interrupts_live`; a read there returns `value`): the view as the
// pass began, and the thread runs on without effect up to there.
void RepeatDetector::fall_back(size_t last, bool interrupts_live, uint32_t value) {
  const NativePass& pass = *replay_.pass;
  dry_.active = true;
  dry_.pass = replay_.pass;
  dry_.next = 0;
  dry_.last = last;
  dry_.interrupts_live = interrupts_live;
  dry_.last_value = value;
  dry_.memory_at_start = std::move(replay_.memory_at_start);
  copy_sections(dry_.memory_at_fallback, view_->memory());
  copy_out(pass.view_start, pass.view);
  replay_ = ReplayState{};
  ++replays_left_;
  update_hooked();
}

uint32_t RepeatDetector::dry_access(uint32_t address, unsigned bytes, uint32_t value, bool write) {
  PassEvent e;
  e.kind = write ? PassEvent::kWrite : PassEvent::kRead;
  e.address = address;
  e.bytes = static_cast<uint8_t>(bytes);
  e.value = value;
  return dry_event(e);
}

void RepeatDetector::dry_call(PassEvent::Kind kind) {
  PassEvent e;
  e.kind = kind;
  dry_event(e);
}

uint32_t RepeatDetector::dry_event(const PassEvent& call) {
  Kernel& k = k_;
  const NativePass& pass = *dry_.pass;
  const size_t i = dry_.next++;
  const PassEvent& e = pass.events[i];
  const bool matches = e.kind == call.kind && e.address == call.address && e.bytes == call.bytes &&
                       (call.kind != PassEvent::kWrite || e.value == call.value);
  if (!matches) {
    const uint32_t recorded = e.value;
    k.chip_fault("simchip: a replayed main-loop pass did not run again as recorded");
    dry_ = DryRun{};
    update_hooked();
    k.native.resume_firmware(k);
    return recorded;
  }
  const uint32_t result = i == dry_.last ? dry_.last_value : e.value;
  k.native.nops_ = 0;
  if (i == dry_.last) {
    // The replay's place: the handlers' writes back over the main loop's
    // course, and on for real.
    merge_changes(dry_.memory_at_start, dry_.memory_at_fallback, view_->memory());
    k.native.primask_ = e.primask;
    const bool interrupts = dry_.interrupts_live && e.kind != PassEvent::kIrqOff;
    dry_ = DryRun{};
    update_hooked();
    if (interrupts) k.native.after_access(k);
  }
  k.native.resume_firmware(k);
  return result;
}

}  // namespace trekbox::simchip::detail
