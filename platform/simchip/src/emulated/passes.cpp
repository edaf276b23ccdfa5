// The emulated core's replay of main-loop passes inside receiver bursts
// (the state is in core_impl.h, "passes replayed").
//
// While the receiver sends, every byte is an interrupt, so no stretch
// repeats as a whole; but the main loop's pass does: it begins in the same
// main-loop view (main_loop_view.h: the memory its code can reach, the stack
// above the stack pointer) and registers as a pass recorded before, and its
// course depends on nothing else (a recorded pass reads no register), so it
// makes the same blocks and the same register writes. Such a pass is
// replayed: its blocks' cycles pass on the clock as the core would count
// them (the refill of each branch, an event inside a block at the
// instruction boundary the core would cut it at), its register writes are
// made at their blocks' times (one by one through the models, or, once a
// replay has learnt what they do to the pins, as runs of pin changes handed
// to the pins' sinks: "the pins' runs" below), and the interrupts that
// become due are taken for real at their boundaries, with PRIMASK as the
// pass had it there: the handler runs on the core over a frame of the
// pass's first registers, and returns to the replay. A handler cannot tell: it reads nothing the main loop writes
// (the start-up check; a handler that may is one whose interrupt ends the
// replay before it is taken) and only the stack below the pass's stack
// pointer differs, which no code reads before writing it.
//
// A handler that changes the main loop's view (a stored sentence, its count,
// the link state) ends the replay at the pass's end when the rest of the pass
// reads none of what changed (go_on_over_changes), else where it returned.
// The replay ends part way where it cannot go on exactly: such a change the
// rest of the pass may read, an event falls inside a block whose writes
// cannot each be placed, a handler that must run exactly is due, a debugger
// or the harness looks in. It ends by
// fast-forward: the pass's first registers and the view as the pass began
// (the memory as it was before the handler, if one ran) are put back, the
// image runs the pass from its start up to the replay's place with no time
// passing and its register writes checked against the recording and
// dropped (they were made), then the handler's writes are put back over it
// and the core goes on for real from that instruction. Fast-forward, not a
// rollback to the pass's start, because a rollback would have to restore
// the scheduler's events and the board's devices as values, and it would
// run the pass's handlers twice; the fast-forward touches only this core.
#include "core_impl.h"

namespace trekbox::simchip {

using namespace emulated;

void EmulatedCore::Impl::forget_passes() {
  pass_site = pass_sp = pass_patience = 0;
  recording = {};
  last = {};
  replaying = in_episode = dry = pin_runs = over_changes = unrecorded_pass = false;
  fallback.reset();
  mid_block_stop = arrived_refill = 0;
}

std::vector<uint32_t> EmulatedCore::Impl::pass_registers() const {
  std::vector<uint32_t> r;
  for (int i = static_cast<int>(CoreReg::R0); i <= static_cast<int>(CoreReg::R12); ++i)
    r.push_back(reg(static_cast<CoreReg>(i)));
  uint32_t control = 0, basepri = 0, faultmask = 0;
  uc_reg_read(uc, UC_ARM_REG_CONTROL, &control);
  uc_reg_read(uc, UC_ARM_REG_BASEPRI, &basepri);
  uc_reg_read(uc, UC_ARM_REG_FAULTMASK, &faultmask);
  for (uint32_t v : {reg(CoreReg::Sp), reg(CoreReg::Lr), reg(CoreReg::Xpsr), reg(CoreReg::Primask), control,
                     basepri, faultmask})
    r.push_back(v);
  return r;
}

void EmulatedCore::Impl::put_pass_registers(const std::vector<uint32_t>& r) {
  for (int i = static_cast<int>(CoreReg::R0); i <= static_cast<int>(CoreReg::R12); ++i)
    set_reg(static_cast<CoreReg>(i), r[static_cast<size_t>(i)]);
  set_reg(CoreReg::Sp, r[13]);
  set_reg(CoreReg::Lr, r[14]);
  set_reg(CoreReg::Xpsr, r[15]);
  set_reg(CoreReg::Primask, r[16]);
  uc_reg_write(uc, UC_ARM_REG_CONTROL, &r[17]);  // may choose the other stack pointer
  sp_known = false;
  uc_reg_write(uc, UC_ARM_REG_BASEPRI, &r[18]);
  uc_reg_write(uc, UC_ARM_REG_FAULTMASK, &r[19]);
}

// The main loop's view from `site`, derived once for the registers the loop
// keeps there (r4..r11; r0..r3 and r12 are not live across its calls).
const detail::MainLoopView* EmulatedCore::Impl::view_for(uint32_t site) {
  std::vector<std::pair<int, uint32_t>> known;
  std::vector<uint32_t> seed;
  for (int r = 4; r <= 11; ++r) {
    seed.push_back(reg(static_cast<CoreReg>(r)));
    known.emplace_back(r, seed.back());
  }
  if (view && view_site == site && view_seed == seed) return view.get();

  std::vector<uint32_t> handlers(detail::kExceptionCount, 0);
  for (size_t e = 2; e < handlers.size(); ++e) {
    handlers[e] = word(k.scb.vtor() + 4u * static_cast<uint32_t>(e)) & ~1u;
  }
  const detail::CodeReader reader = [this](uint32_t a, void* out, size_t n) {
    const uint8_t* p = direct(a, n);
    if (p == nullptr || a >= kRamBase) return false;
    std::memcpy(out, p, n);
    return true;
  };
  view = std::make_unique<detail::MainLoopView>(
      image, reader, detail::MainLoopView::Memory{kRamBase, kRamSize, word(k.scb.vtor())}, site, known, handlers);
  view_site = site;
  view_seed = seed;
  return view.get();
}

void EmulatedCore::Impl::view_bytes(const std::vector<detail::Range>& ranges, std::vector<uint8_t>& out) const {
  out.clear();
  for (const detail::Range& r : ranges) out.insert(out.end(), ram.begin() + (r.begin - kRamBase), ram.begin() + (r.end - kRamBase));
}

bool EmulatedCore::Impl::view_holds(const std::vector<detail::Range>& ranges, const std::vector<uint8_t>& bytes) const {
  size_t at = 0;
  for (const detail::Range& r : ranges) {
    const size_t n = r.end - r.begin;
    if (std::memcmp(ram.data() + (r.begin - kRamBase), bytes.data() + at, n) != 0) return false;
    at += n;
  }
  return true;
}

// Passes are counted from here now (Impl::passes): what was recorded is no pass.
void EmulatedCore::Impl::new_pass_site(uint32_t address, uint32_t sp) {
  pass_site = address;
  pass_sp = sp;
  pass_patience = 0;
  recording = {};
  last = {};
}

// The main loop arrives at `site`: the pass recorded ends, and either the
// last one is replayed from here or this one is recorded. True: the engine
// was stopped (the replay goes on from the block hook).
bool EmulatedCore::Impl::pass_boundary(uc_engine* engine, uint32_t site) {
  if (recording.active && recording.site == site) {
    recording.active = false;
    recording.complete = !recording.blocks.empty();
    std::swap(last, recording);  // the last one's storage takes the next recording
  }
  recording.clear();
  const bool record = !std::exchange(unrecorded_pass, false);
  // The view is derived for the registers the loop keeps; it is worth
  // deriving once they stay as they are from one arrival to the next.
  std::vector<uint32_t> seed;
  for (int r = 4; r <= 11; ++r) seed.push_back(reg(static_cast<CoreReg>(r)));
  const bool settled = seed == boundary_seed;
  boundary_seed = std::move(seed);
  if (!settled) return false;
  const detail::MainLoopView* v = view_for(site);
  if (v == nullptr || !v->usable()) return false;
  const std::vector<uint32_t> regs = pass_registers();
  if (last.complete && last.replayable && last.site == site && regs == last.registers && view_holds(last.view, last.view_bytes)) {
    if (!last.indexed) index_last();
    replaying = true;
    over_changes = false;
    in_episode = false;
    // The site's refill was charged on the way here; PRIMASK is the pass's.
    cursor = Cursor{0, last.blocks[0].address, 0, true};
    replay_pass_began = k.now();
    begin_replayed_pass();
    return replay_step(engine);
  }
  if (!record) return false;
  const auto ranges = v->ranges(ram.data(), regs[13]);
  if (!ranges) return false;
  recording.site = site;
  recording.registers = regs;
  recording.view = *ranges;
  view_bytes(*ranges, recording.view_bytes);
  recording.active = true;
  recording.replayable = true;
  return false;
}

// The last pass recorded, when it is first replayed (many are never): its
// prefix sums, and which handlers may run inside a replay of it, by the code
// it ran.
void EmulatedCore::Impl::index_last() {
  last.index();
  std::vector<detail::Range> code;
  code_ran(0, code);
  last_may_take.assign(detail::kExceptionCount, false);
  if (view) {
    for (int e = 0; e < detail::kExceptionCount; ++e) last_may_take[e] = view->may_run_inside(e, code);
  }
}

// The code the last pass ran from its block `from` on (all of that block,
// also where a replay is part way through it). A pass runs a few hundred
// blocks tens of thousands of times: one range per block start, to the end
// of the longest block from there (a shorter one from the same start is a
// prefix of it). Starts in the flash, or its alias at 0, are marked by
// halfword with a stamp of their own; any others (code in SRAM) by a map.
void EmulatedCore::Impl::code_ran(size_t from, std::vector<detail::Range>& code) {
  code.clear();
  std::unordered_map<uint32_t, size_t> elsewhere;
  if (++code_stamp == 0) {
    std::fill(code_marks.begin(), code_marks.end(), CodeMark{});
    code_stamp = 1;
  }
  for (size_t i = from; i < last.blocks.size(); ++i) {
    const detail::PassBlock& b = last.blocks[i];
    const uint32_t in_flash = b.address - kFlashBase;
    if (in_flash < kFlashSize || b.address < kFlashSize) {
      CodeMark& m = code_marks[in_flash < kFlashSize ? (kFlashSize + in_flash) / 2 : b.address / 2];
      if (m.stamp != code_stamp) {
        m = CodeMark{code_stamp, static_cast<uint32_t>(code.size())};
        code.push_back(detail::Range{b.address, b.end()});
      }
      code[m.range].end = std::max(code[m.range].end, b.end());
      continue;
    }
    const auto [it, fresh] = elsewhere.try_emplace(b.address, code.size());
    if (fresh) code.push_back(detail::Range{b.address, b.end()});
    code[it->second].end = std::max(code[it->second].end, b.end());
  }
}

void EmulatedCore::Impl::record_block(uint32_t address, uint32_t size, const emulated::BlockShape& s, uint32_t n) {
  const bool continues = mid_block_stop == address && !recording.blocks.empty() &&
                         recording.blocks.back().end() == address;
  mid_block_stop = 0;
  if (s.spin || halted) recording.replayable = false;
  if (continues) {
    detail::PassBlock& b = recording.blocks.back();
    if (!detail::PassRecord::fits(uint64_t{b.bytes} + size) || !detail::PassRecord::fits(uint64_t{b.cycles} + s.cycles) ||
        !detail::PassRecord::fits(uint64_t{b.instructions} + n)) {
      recording.replayable = false;
    }
    b.bytes = static_cast<uint16_t>(b.bytes + size);
    b.instructions = static_cast<uint16_t>(b.instructions + n);
    b.cycles = static_cast<uint16_t>(b.cycles + s.cycles);
    b.masks |= s.masks;
    recorded_piece = b.cycles - s.cycles;
    return;
  }
  if (!detail::PassRecord::fits(size) || !detail::PassRecord::fits(s.cycles) || !detail::PassRecord::fits(n) ||
      arrived_refill > UINT8_MAX) {
    recording.replayable = false;
  }
  recording.blocks.push_back(detail::PassBlock{address, static_cast<uint16_t>(size), static_cast<uint16_t>(n),
                                               static_cast<uint16_t>(s.cycles), 0,
                                               static_cast<uint8_t>(arrived_refill), primask(), s.masks});
  recorded_piece = 0;
}

// A register access of the pass being recorded. Only writes to blocks
// without an interrupt of their own (and not the NVIC or SCB) can be given
// back by a replay: anything else makes the pass one that runs.
void EmulatedCore::Impl::record_access(uint32_t address, unsigned size, uint32_t value, bool write) {
  const detail::Peripheral* p = k.bus.at(address);
  if (!write || p == nullptr || p->info().irq >= 0 || p == &k.nvic || p == &k.scb || recording.blocks.empty()) {
    recording.replayable = false;
    return;
  }
  detail::PassAccess a;
  a.address = address;
  a.value = value;
  a.size = static_cast<uint8_t>(size);
  a.write = true;
  if (const auto found = store_in_running(address, size, value)) a.after = found->resume;
  a.offset = recorded_piece + running.charged;
  recording.accesses.push_back(a);
  detail::PassBlock& b = recording.blocks.back();
  if (!detail::PassRecord::fits(b.accesses + 1u)) recording.replayable = false;
  ++b.accesses;
}

// Exception `e` is due at the replay's place: false if it must wait for
// the core's own state (its handler runs exactly); else it is taken inside
// the replay, the memory kept as it was before it.
bool EmulatedCore::Impl::replay_may_take(int e) {
  if (e < 0 || e >= static_cast<int>(last_may_take.size()) || !last_may_take[e]) return false;
  if (!in_episode) {
    in_episode = true;
    ram_before_episode = ram;
  }
  return true;
}

// An exception entered while a handler taken inside a replay runs (nested
// or chained): one that must run exactly cannot be given the main loop's
// state it would see, which is reported.
void EmulatedCore::Impl::inside_episode(int e) {
  if (e < 0 || e >= static_cast<int>(last_may_take.size()) || !last_may_take[e]) {
    k.chip_fault("simchip: an interrupt whose handler must see the main loop's own state came inside a replayed pass");
  }
}

// A handler taken inside the replay changed the main loop's view: the replay
// goes on to the pass's end if the rest of the pass cannot read what changed
// (the view's changed bytes lie in objects none of the loads of the rest of
// the recorded pass names, and none of those loads goes through a pointer or
// an unknown register). The rest then runs as recorded: every load it makes
// finds what the recorded pass found. At the pass's end the core is where the
// recorded one was, its registers the pass's first, and the memory is the
// replay's (the view as the pass began, which the main loop's writes of a
// whole pass leave as they found it) with the handlers' writes, as on the
// chip: the handlers write nothing the main loop writes. From there the core
// runs the next pass, which reads the change.
bool EmulatedCore::Impl::go_on_over_changes() {
  const detail::PassRecord& rec = last;
  std::vector<detail::Range> changed;
  size_t at = 0;
  for (const detail::Range& r : rec.view) {
    for (uint32_t a = r.begin; a < r.end; ++a, ++at) {
      if (ram[a - kRamBase] == rec.view_bytes[at]) continue;
      if (a >= view->objects_end()) return false;  // the stack's frames: their loads are not weighed
      if (!changed.empty() && changed.back().end == a) {
        changed.back().end = a + 1;
      } else {
        changed.push_back(detail::Range{a, a + 1});
      }
    }
  }
  std::vector<detail::Range> rest;
  code_ran(cursor.block, rest);
  if (view->may_read(rest, changed)) return false;
  if (!over_changes) ++passes_over_changes;
  over_changes = true;
  view_bytes(rec.view, changed_view);
  return true;
}

// Instructions and cycles of [from, to).
std::pair<uint32_t, uint32_t> EmulatedCore::Impl::span(uint32_t from, uint32_t to) const {
  uint32_t n = 0, c = 0;
  for (uint32_t a = from; a < to;) {
    const auto i = instruction_at(a);
    if (!i) break;
    ++n;
    c += i->cycles;
    a += i->length;
  }
  return {n, c};
}

// The replay at its cursor; true when it stopped the engine (always, but
// for a pass end from which the core goes on live).
bool EmulatedCore::Impl::replay_step(uc_engine* engine) {
  const detail::PassRecord& rec = last;
  auto stop = [&] {
    uc_emu_stop(engine);
    return true;
  };
  auto fall_back = [&](bool merge) {
    fallback = Fallback{cursor.block, cursor.at, merge, cursor.entered};
    return stop();
  };
  if (in_episode) {
    // Back from a handler: it may have changed what the main loop reads.
    in_episode = false;
    if (!view_holds(rec.view, over_changes ? changed_view : rec.view_bytes) && !go_on_over_changes()) {
      return fall_back(true);
    }
  }
  for (;;) {
    if (!cursor.entered) {
      if (cursor.block == rec.blocks.size()) {
        ++replayed_passes;
        if (pin_runs) ++passes_with_pin_runs;
        k.repeats.add_skipped(k.now() - replay_pass_began);
        replay_pass_began = k.now();
        if (over_changes) {
          // The view changed (go_on_over_changes): the core runs the next
          // pass. That one reads the change and so begins a state of its own
          // which the pass after it does not: it is not recorded.
          leave_replay_now();
          unrecorded_pass = true;
          return stop();
        }
        cursor = Cursor{0, rec.blocks[0].address, 0, false};
        begin_replayed_pass();
      }
      const detail::PassBlock& b = rec.blocks[cursor.block];
      if (b.primask != primask()) set_reg(CoreReg::Primask, b.primask ? 1u : 0u);
      cycles += b.refill;
      k.advance(b.refill);
      fire_at_boundary();
      cursor.entered = true;
    }
    if (stop_request.load(std::memory_order_relaxed) || k.now() >= target) return stop();
    if (interrupt_due()) {
      if (!replay_may_take(k.nvic.select(primask()))) return fall_back(false);
      return stop();  // the run loop enters it over the pass's first registers
    }
    // Blocks with nothing to do but take their cycles, up to the next one
    // with register writes or another PRIMASK: no interrupt can become due
    // among them but by an event, so the clock moves over them at once, or
    // up to the block an event (or the run's end) falls in.
    // With the pins' runs standing for the register writes, the blocks with
    // writes are moved over too (their changes handed to the sinks), up to
    // the next block that may change PRIMASK.
    if (cursor.at == rec.blocks[cursor.block].address && !rec.blocks[cursor.block].masks &&
        (pin_runs || rec.blocks[cursor.block].accesses == 0)) {
      const size_t j = cursor.block, m = pin_runs ? rec.next_mask_stop[j] : rec.next_stop[j];
      const Picos limit = std::min(k.scheduler().next(), target);
      const uint64_t total = rec.cycles_to[m] - rec.cycles_to[j];
      auto ends_before = [&](size_t t) {
        return k.after(static_cast<uint32_t>(rec.cycles_to[t] - rec.cycles_to[j] + rec.blocks[t].cycles)) < limit;
      };
      size_t t = m;
      if (total >= (1ull << 31) || !ends_before(m - 1)) {
        t = detail::first_failing(j, m - 1, ends_before);  // the first block that does not end before the limit
      }
      if (t > j && pin_runs && (!outputs_as_learnt(cursor.access) || last.pins.hz != k.hz())) {
        pin_runs = false;  // something else moved the pins: the writes one by one from here
        continue;
      }
      if (t > j) {
        const uint64_t c = rec.cycles_to[t] - rec.cycles_to[j];
        const PinRunClock clock{k.now(), k.phase(), rec.cycles_to[j], last.pins.hz};
        cycles += c;
        k.advance(static_cast<uint32_t>(c));
        if (pin_runs) hand_over_pins(clock, cursor.access, rec.first_access[t]);
        instructions += rec.instructions_to[t] - rec.instructions_to[j];
        cursor.block = t;
        cursor.access = rec.first_access[t];
        if (t == rec.blocks.size()) {
          cursor.entered = false;  // the pass's end: the next one begins with its refill
          continue;
        }
        cursor.at = rec.blocks[t].address;
        if (rec.blocks[t].primask != primask()) set_reg(CoreReg::Primask, rec.blocks[t].primask ? 1u : 0u);
        fire_at_boundary();
        continue;
      }
    }
    const detail::PassBlock& b = rec.blocks[cursor.block];
    const bool whole = cursor.at == b.address;
    const auto [n, c] = whole ? std::pair<uint32_t, uint32_t>{b.instructions, b.cycles} : span(cursor.at, b.end());
    const size_t accesses_end = rec.first_access[cursor.block + 1];
    const uint32_t began = whole ? 0 : span(b.address, cursor.at).second;
    uint32_t at = began;
    // A device event inside the rest of the block: the core cuts it at the
    // first boundary the event is due at (event_boundary).
    std::optional<uint32_t> cut;
    const Picos next = k.scheduler().next();
    if (k.after(c) >= next) {
      uint32_t cc = 0, nn = 0;
      for (uint32_t a = cursor.at; nn + 1 < n;) {
        const auto i = instruction_at(a);
        if (!i) break;
        cc += i->cycles;
        ++nn;
        a += i->length;
        if (k.after(cc) >= next) {
          cut = a;
          break;
        }
      }
    }
    if (cut) {
      if (b.masks) return fall_back(false);
      for (size_t i = cursor.access; i < accesses_end; ++i) {
        if (rec.accesses[i].after == 0) return fall_back(false);
      }
      while (cursor.access < accesses_end && rec.accesses[cursor.access].after <= *cut) replay_write(cursor.access++, at);
      const auto [n1, c1] = span(cursor.at, *cut);
      instructions += n1;
      cycles += began + c1 - at;
      k.advance(began + c1 - at);
      fire_at_boundary();
      cursor.at = *cut;
      continue;
    }
    while (cursor.access < accesses_end) replay_write(cursor.access++, at);
    instructions += n;
    cycles += began + c - at;
    k.advance(began + c - at);
    ++cursor.block;
    cursor.at = cursor.block < rec.blocks.size() ? rec.blocks[cursor.block].address : 0;
    cursor.entered = false;
  }
}

// ---- the pins' runs ----
// A replayed pass's register writes are GPIO writes (a pass writes no block
// with an interrupt of its own). At its first replayed pass, a replay works
// out what they do to the pins from the ports' outputs there, by the GPIO
// model's own rule (Gpio::odr_after, Gpio::Outputs::levels); a replayed pass
// that finds the ports' outputs as they were then (at its start and before
// every stretch: nothing else moved them) hands the changes to the pins'
// sinks as runs, with the times the writes would have had, and sets the
// output registers as the writes would have left them.

// The ports' outputs before write `i` as the pass's writes leave them from
// its start.
bool EmulatedCore::Impl::outputs_as_learnt(size_t i) const {
  const detail::PassPins& p = last.pins;
  for (int port = 0; port < 2; ++port) {
    detail::Gpio::Outputs expected = p.start[port];
    if (i > 0) expected.odr = p.odr_after[i - 1][port];
    if (k.gpio[port].outputs() != expected || k.bus.clocked(k.gpio[port]) != p.clocked[port]) return false;
  }
  return true;
}

// A pass of the replay begins: its writes made as runs where the ports'
// outputs allow.
void EmulatedCore::Impl::begin_replayed_pass() {
  detail::PassPins& p = last.pins;
  pin_runs = false;
  if (last.accesses.empty() || p.never) return;
  if (p.id == 0) learn_pins();
  if (p.id == 0) return;
  pin_runs = outputs_as_learnt(0) && k.takes_runs(Port::A) && k.takes_runs(Port::B) && pin_times_fit();
}

// Write `i` of the pass made one by one at its instant (`at` is how far into
// its block the clock is, in cycles, and is moved to the write's offset).
void EmulatedCore::Impl::replay_write(size_t i, uint32_t& at) {
  const detail::PassAccess& a = last.accesses[i];
  if (a.offset > at) {
    cycles += a.offset - at;
    k.advance(a.offset - at);
    at = a.offset;
    fire_at_boundary();
  }
  k.write_register(a.address, a.size, a.value);
}

// What the pass's writes do to the pins from the ports' outputs now, if
// every write is one to an output register (ODR, BSRR, BRR; a mode written
// changes what follows ODR): each port's output register and levels after
// each write (a port without its clock takes none, as Kernel::write_register
// has it), and the changes by port.
void EmulatedCore::Impl::learn_pins() {
  detail::PassPins& p = last.pins;
  p.clear();
  constexpr uint32_t kPorts = detail::table::kGpioA.base, kPortSize = detail::table::kGpioA.size;
  for (const detail::PassAccess& a : last.accesses) {
    const uint32_t offset = ((a.address - kPorts) % kPortSize) & ~3u;
    if (a.address - kPorts >= 2 * kPortSize || offset < 0x0C || offset > 0x14) {
      p.never = true;
      return;
    }
  }
  std::array<uint16_t, 2> odr{};
  for (int port = 0; port < 2; ++port) {
    p.start[port] = k.gpio[port].outputs();
    p.start_levels[port] = k.gpio[port].levels();
    p.clocked[port] = k.bus.clocked(k.gpio[port]);
    odr[port] = p.start[port].odr;
  }
  for (const detail::PassAccess& a : last.accesses) {
    const uint32_t in_ports = a.address - kPorts;
    const size_t port = in_ports / kPortSize;
    if (p.clocked[port]) odr[port] = detail::Gpio::odr_after(odr[port], (in_ports % kPortSize) & ~3u, a.value);
    p.odr_after.push_back(odr);
    p.levels_after.push_back({p.start[0].levels(odr[0]), p.start[1].levels(odr[1])});
  }
  const size_t n = last.accesses.size();
  for (int port = 0; port < 2; ++port) {
    detail::PassPinRuns& runs = p.runs[port];
    std::vector<uint32_t>& before = p.edges_before[port];
    before.assign(n + 1, 0);
    uint16_t levels = p.start_levels[port];
    for (size_t i = 0; i < n; ++i) {
      before[i] = static_cast<uint32_t>(runs.size());
      const uint16_t now = p.levels_after[i][port];
      const uint16_t changed = static_cast<uint16_t>((now ^ levels) & p.start[port].observed);
      if (changed != 0) runs.add(last.cycles_to[last.block_of[i]] + last.accesses[i].offset, changed, now);
      levels = now;
    }
    before[n] = static_cast<uint32_t>(runs.size());
  }
  p.id = k.new_run_recording();
}

// Whether the pass's changes can be given times at the present clock (its
// cycles as picoseconds fit 64 bits); the runs are handed over at it.
bool EmulatedCore::Impl::pin_times_fit() {
  detail::PassPins& p = last.pins;
  if (last.cycles_to.back() >= std::numeric_limits<uint64_t>::max() / kPicosPerSecond) return false;
  p.hz = k.hz();
  return true;
}

// The writes [from, to) of whole blocks made as runs, the clock moved past
// them: each change at its write's time (its block's boundary and the
// cycles of the instructions in front of it, as the clock passes them from
// `clock`, the one at the first block's start: what Kernel::after gives),
// and the output registers as they left them.
void EmulatedCore::Impl::hand_over_pins(const PinRunClock& clock, size_t from, size_t to) {
  if (from == to) return;
  detail::hand_over_runs(k, last.pins, from, to, clock);
}

// ---- fast-forward ----
uint32_t EmulatedCore::Impl::dry_access(uint32_t address, unsigned size, uint32_t value, bool write) {
  Dry& d = dry_state;
  if (d.access >= last.accesses.size()) {
    d.diverged = true;
    return 0;
  }
  const detail::PassAccess& a = last.accesses[d.access++];
  if (a.address != address || a.size != size || a.write != write || (write && a.value != value)) d.diverged = true;
  return a.value;
}

void EmulatedCore::Impl::dry_block(uc_engine* engine, uint32_t address) {
  Dry& d = dry_state;
  const bool mid = d.stop_at != last.blocks[d.stop_block].address;
  if (d.block == d.stop_block && !mid && address == d.stop_at) {
    d.done = true;
    uc_emu_stop(engine);
    return;
  }
  if (d.block >= last.blocks.size() || address != last.blocks[d.block].address) {
    d.diverged = true;
    uc_emu_stop(engine);
    return;
  }
  if (d.block == d.stop_block && mid && !d.armed) {
    // The block translated again to end at the replay's place.
    d.armed = true;
    arm_split(address, d.stop_at);
    split.arming = false;
    uc_emu_stop(engine);
    return;
  }
  ++d.block;
}

void EmulatedCore::Impl::fast_forward() {
  const Fallback f = *fallback;
  fallback.reset();
  std::vector<uint8_t> after_episode;
  if (f.merge) {
    after_episode = ram;
    std::copy(ram_before_episode.begin(), ram_before_episode.end(), ram.begin());
  }
  // Changes to the view the replay went on over: the pass runs again from the
  // view as it began, and they are put back after it (the main loop writes
  // none of them: they are the handlers').
  std::vector<uint8_t> kept_changes;
  if (over_changes) {
    view_bytes(last.view, kept_changes);
    size_t at = 0;
    for (const detail::Range& r : last.view) {
      std::copy_n(last.view_bytes.begin() + static_cast<std::ptrdiff_t>(at), r.end - r.begin, ram.begin() + (r.begin - kRamBase));
      at += r.end - r.begin;
    }
  }
  put_pass_registers(last.registers);
  set_reg(CoreReg::Pc, last.site);
  dry_state = Dry{};
  dry_state.stop_block = f.block;
  dry_state.stop_at = f.at;
  dry = true;
  for (int tries = 0; tries < 4 && !dry_state.done && !dry_state.diverged; ++tries) {
    exc_return = bus_fault = usage_fault = false;
    const uc_err err = uc_emu_start(uc, (reg(CoreReg::Pc) & ~1u) | 1, 0, 0, 0);
    if (err != UC_ERR_OK || exc_return || bus_fault || usage_fault) dry_state.diverged = true;
    if (dry_state.armed && (reg(CoreReg::Pc) & ~1u) == f.at) dry_state.done = true;
  }
  dry = false;
  disarm_split();
  if (!dry_state.done || dry_state.diverged || dry_state.access != cursor.access) {
    k.chip_fault("simchip: a replayed main-loop pass did not run again as recorded");
  }
  if (over_changes) {
    size_t at = 0;
    for (const detail::Range& r : last.view) {
      for (uint32_t a = r.begin; a < r.end; ++a, ++at) {
        if (kept_changes[at] != last.view_bytes[at]) ram[a - kRamBase] = kept_changes[at];
      }
    }
  }
  if (f.merge) {
    // The handler's writes, but for its frames on the stack below the
    // pass's stack pointer (dead once it returned; the main loop's frames
    // at the replay's place lie there now).
    const size_t stack = view->objects_end() - kRamBase;
    for (size_t i = 0; i < stack; ++i) {
      if (after_episode[i] != ram_before_episode[i]) ram[i] = after_episode[i];
    }
  }
  // The block's refill, if it was not charged yet, comes with the arrival.
  next_in_line = f.entered || last.blocks[f.block].refill == 0 ? f.at : ~0u;
  pending_cycles = 0;
  running = Running{};
  primask_known = sp_known = false;
  replaying = in_episode = over_changes = false;
  ++fast_forwards;
}

// The core's state made real before anyone outside looks at it or changes it.
void EmulatedCore::Impl::leave_replay_now() {
  if (!replaying || in_episode) return;
  if (cursor.block == last.blocks.size()) {
    // At a pass's end the replay's state is the core's own.
    next_in_line = last.blocks[0].refill == 0 ? last.site : ~0u;
    replaying = over_changes = false;
    return;
  }
  fallback = Fallback{cursor.block, cursor.at, false, cursor.entered};
  fast_forward();
}

}  // namespace trekbox::simchip
