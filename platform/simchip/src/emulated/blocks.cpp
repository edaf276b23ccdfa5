// The emulated core's block machinery: the engine's hooks, block shapes and
// their cycles in tables per block, the instruction boundaries at which
// device events fire and interrupts are taken, the instruction that made a
// register access, the observer's stores, repeats, and the core's memory.
#include "core_impl.h"

namespace trekbox::simchip {

using namespace emulated;

uint64_t EmulatedCore::Impl::mmio_read(uc_engine* /*uc*/, uint64_t offset, unsigned size, void* user) {
  auto* r = static_cast<MmioRegion*>(user);
  const uint32_t address = r->base + static_cast<uint32_t>(offset);
  Impl& m = *r->self;
  if (m.dry) return m.dry_access(address, size, 0, false);
  if (m.k.bus.at(address) == nullptr) {
    m.fault_at_block_end();
    return 0;
  }
  // An interrupt made due by an event that fires here is taken right after
  // the reading instruction, as on the chip (not at the block's end).
  const bool was_due = m.interrupt_due();
  m.charge_to_access(address, size, 0, false);
  if (m.recording.active && m.k.nvic.depth() == 0) m.record_access(address, size, 0, false);
  const uint32_t v = m.k.bus.read(address, size);
  if (m.observer != nullptr) m.observer->on_access(address, size, false, v, 0);
  if (!was_due && m.interrupt_due()) m.stop_after_access(address, size, 0, false);
  return v;
}

void EmulatedCore::Impl::mmio_write(uc_engine* /*uc*/, uint64_t offset, unsigned size, uint64_t value,
                                    void* user) {
  auto* r = static_cast<MmioRegion*>(user);
  const uint32_t address = r->base + static_cast<uint32_t>(offset);
  Impl& m = *r->self;
  if (m.dry) {
    m.dry_access(address, size, static_cast<uint32_t>(value), true);
    return;
  }
  if (m.k.bus.at(address) == nullptr) {
    m.fault_at_block_end();
    return;
  }
  // An interrupt made due by an event that fires here is taken after the
  // store, as one the store makes due.
  const bool was_due = m.interrupt_due();
  m.charge_to_access(address, size, static_cast<uint32_t>(value), true);
  if (m.recording.active && m.k.nvic.depth() == 0) m.record_access(address, size, static_cast<uint32_t>(value), true);
  if (m.observer != nullptr) {
    m.observer->on_access(address, size, true, static_cast<uint32_t>(value), m.next_store());
  }
  m.k.write_register(address, size, static_cast<uint32_t>(value));
  if (!was_due && m.interrupt_due()) m.stop_after_access(address, size, static_cast<uint32_t>(value), true);
}

void EmulatedCore::Impl::on_memory(uc_engine* /*uc*/, uc_mem_type type, uint64_t address, int size,
                                   int64_t value, void* user) {
  auto& m = *static_cast<Impl*>(user);
  if (m.observer == nullptr) return;
  const bool write = type == UC_MEM_WRITE;
  m.observer->on_access(static_cast<uint32_t>(address), static_cast<unsigned>(size), write,
                        write ? static_cast<uint32_t>(value) : 0, write ? m.next_store() : 0);
}

void EmulatedCore::Impl::on_interrupt(uc_engine* uc, uint32_t intno, void* user) {
  auto& m = *static_cast<Impl*>(user);
  if (intno == kIntrExceptionExit) {
    m.exc_return = true;
  } else if (intno == kIntrSvc) {
    m.k.nvic.raise(detail::kSvc);
  } else {
    m.usage_fault = true;  // undefined instruction, BKPT without a debugger, invalid state
  }
  uc_emu_stop(uc);
}

void EmulatedCore::Impl::on_block(uc_engine* uc, uint64_t address, uint32_t size, void* user) {
  static_cast<Impl*>(user)->block(uc, static_cast<uint32_t>(address), size);
}

void EmulatedCore::Impl::fault_at_block_end() {
  bus_fault = true;
  uc_emu_stop(uc);
}

void EmulatedCore::Impl::build_table(BlockTable& t, uint32_t address, uint32_t size) {
  const bool current = t.generation == code_generation;
  // Built (again) to the longest block seen from here.
  const uint32_t bytes = current ? std::max(size, t.full.bytes) : size;
  t.generation = code_generation;
  t.full = BlockShape{bytes, 0, false};
  t.first_mask = std::numeric_limits<uint32_t>::max();
  t.first_sp = std::numeric_limits<uint32_t>::max();
  t.steps.clear();
  t.accesses.clear();
  t.learned.clear();
  uint32_t ways[2] = {0, 0};
  bool only_nops = true;
  for (uint32_t a = address; a < address + bytes;) {
    const auto i = instruction_at(a);
    if (!i) break;
    const auto step = static_cast<uint16_t>(t.steps.size());
    t.steps.push_back(BlockStep{static_cast<uint16_t>(a - address), static_cast<uint8_t>(i->length),
                                static_cast<uint8_t>(thumb::is_it(i->h) ? i->h & 0xFFu : 0), t.full.cycles});
    ++t.full.instructions;
    t.full.cycles += i->cycles;
    if (const bool stores = thumb::stored_words(i->h, i->h2) != 0; stores || thumb::data_cycles(i->h, i->h2) != 0) {
      const auto form = stores ? thumb::store_form(i->h, i->h2) : thumb::load_form(i->h, i->h2);
      if (ways[stores]++ == 0) t.sole[stores] = static_cast<uint16_t>(t.accesses.size());
      t.accesses.push_back(BlockAccess{step, stores, form.has_value(), form.value_or(thumb::AccessForm{})});
    }
    if (thumb::may_write_sp(i->h, i->h2)) {
      t.full.moves_sp = true;
      t.first_sp = std::min<uint32_t>(t.first_sp, step);
    }
    if (const auto target = thumb::branch_target(a, i->h, i->h2)) {
      // A block ends at its branch; one back to its start around NOPs alone
      // is an endless loop.
      t.full.spin = only_nops && *target == address;
      break;
    }
    if (!thumb::is_nop(i->h)) only_nops = false;
    if (thumb::may_change_primask(i->h)) {
      t.full.masks = true;
      t.first_mask = std::min<uint32_t>(t.first_mask, step);
    }
    a += i->length;
  }
  for (int way = 0; way < 2; ++way) {
    if (ways[way] != 1) t.sole[way] = BlockTable::kNone;
  }
  t.full.after_it = it_may_cover(address);
}

emulated::BlockShape EmulatedCore::Impl::shape(const BlockTable& t, uint32_t size) {
  if (size == t.full.bytes) return t.full;
  // A prefix: the instructions that start in front of its end.
  uint32_t n = 0;
  while (n < t.steps.size() && t.steps[n].offset < size) ++n;
  BlockShape s = t.full;
  s.bytes = size;
  s.instructions = n;
  s.cycles = t.cycles_before(n);
  s.spin = s.spin && n == t.steps.size();
  s.masks = t.first_mask < n;
  s.moves_sp = t.first_sp < n;
  return s;
}

bool EmulatedCore::Impl::it_may_cover(uint32_t address) const {
  for (uint32_t back = 2; back <= 16; back += 2) {
    uint16_t h = 0;
    if (!read_memory(address - back, &h, 2) || !thumb::is_it(h)) continue;
    uint32_t a = address - back + 2;
    for (int n = 4 - std::countr_zero(h & 0xFu); n > 0 && a <= address; --n) {
      if (a == address) return true;
      const auto i = instruction_at(a);
      if (!i) break;
      a += i->length;
    }
  }
  return false;
}

std::optional<EmulatedCore::Impl::Instruction> EmulatedCore::Impl::instruction_at(uint32_t a) const {
  Instruction i;
  if (!read_memory(a, &i.h, 2)) return std::nullopt;
  if (thumb::is_wide(i.h)) {
    read_memory(a + 2, &i.h2, 2);
    i.length = 4;
  }
  i.cycles = kCyclesPerInstruction + thumb::data_cycles(i.h, i.h2);
  return i;
}

EmulatedCore::Impl::Instruction EmulatedCore::Impl::first_instruction(uint32_t address) const {
  return instruction_at(address).value_or(Instruction{0, 0, 2, kCyclesPerInstruction});
}

EmulatedCore::Impl::Cut EmulatedCore::Impl::cut_after(uint32_t step) const {
  const BlockTable& t = *running.table;
  uint32_t it = running.it;
  for (uint32_t i = 0; i <= step; ++i) it = it == 0 && t.steps[i].it != 0 ? t.steps[i].it : thumb::it_advance(it);
  return Cut{running.address + t.steps[step].offset + t.steps[step].length, it};
}

void EmulatedCore::Impl::stop_after_access(uint32_t address, unsigned size, uint32_t value, bool write) {
  if (single || !running.active) return;
  std::optional<Cut> found;
  if (write) {
    found = store_in_running(address, size, value);
  } else if (running.matched_step != BlockTable::kNone) {
    found = cut_after(running.matched_step);
  }
  if (found) {
    cut_at = found;
    uc_emu_stop(uc);
  }
}

std::optional<EmulatedCore::Impl::Cut> EmulatedCore::Impl::store_in_running(uint32_t address, unsigned size,
                                                                            uint32_t value) const {
  if (!running.active) return std::nullopt;
  if (running.matched_step != BlockTable::kNone) return cut_after(running.matched_step);
  // Not found when it was charged (a step, or an undecoded form): the one
  // decoded store of the block that fits.
  const BlockTable& t = *running.table;
  const uint32_t mask = size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
  const auto r = [this](unsigned n) { return reg(static_cast<CoreReg>(n)); };
  std::optional<Cut> found;
  for (const BlockAccess& e : t.accesses) {
    if (!e.write || !e.decoded || e.step >= running.instructions) continue;
    if (e.form.bytes == size && e.form.address(r) == address && (r(e.form.value) & mask) == (value & mask)) {
      if (found) return std::nullopt;
      found = cut_after(e.step);
    }
  }
  return found;
}

void EmulatedCore::Impl::charge_to_access(uint32_t address, unsigned size, uint32_t value, bool write) {
  running.matched_step = BlockTable::kNone;
  if (!running.active || single) return;  // a step's one instruction makes it at its start
  BlockTable& t = *running.table;
  // Each register read from the engine once, when a decoded form first asks.
  uint32_t regs[16];
  uint32_t known = 0;
  const auto r = [&](unsigned n) {
    if ((known >> n & 1u) == 0) {
      regs[n] = reg(static_cast<CoreReg>(n));
      known |= 1u << n;
    }
    return regs[n];
  };
  const uint32_t mask = size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
  const auto fits = [&](const BlockAccess& e) {
    if (e.write != write || !e.decoded || e.step >= running.instructions) return false;
    return e.form.bytes == size && e.form.address(r) == address && (!write || (r(e.form.value) & mask) == (value & mask));
  };
  ++block_accesses;
  const uint32_t index = running.access_index++;
  uint32_t found = BlockTable::kNone;
  if (const uint32_t j = t.sole[write]; j != BlockTable::kNone && j >= running.next_entry) {
    // The block's one instruction that accesses memory this way made it.
    const BlockAccess& e = t.accesses[j];
    if (e.decoded && e.form.bytes == size && e.step < running.instructions) found = j;
  } else if (index < t.learned.size()) {
    const uint32_t j = t.learned[index];
    if (j != BlockTable::kNone && j >= running.next_entry && fits(t.accesses[j])) found = j;
  }
  if (found == BlockTable::kNone) {
    for (uint32_t j = running.next_entry; j < t.accesses.size(); ++j) {
      if (fits(t.accesses[j])) {
        found = j;
        break;
      }
    }
    if (found == BlockTable::kNone) {
      ++unplaced_accesses;
      return;
    }
    if (index < BlockTable::kNone) {
      if (t.learned.size() <= index) t.learned.resize(index + 1, BlockTable::kNone);
      t.learned[index] = static_cast<uint16_t>(found);
    }
  }
  running.next_entry = found + 1;
  running.matched_step = t.accesses[found].step;
  const uint32_t c = t.steps[running.matched_step].cycles_before;
  if (c > running.charged) {
    const uint32_t d = c - running.charged;
    running.charged = c;
    cycles += d;
    k.advance(d);
    fire_at_boundary();
  }
}

void EmulatedCore::Impl::cut_running(uint32_t resume) {
  if (!running.active) return;
  const BlockTable& t = *running.table;
  uint32_t ran = 0;
  while (ran < running.instructions && running.address + t.steps[ran].offset < resume) ++ran;
  if (ran >= running.instructions) return;
  instructions -= running.instructions - ran;
  if (observer != nullptr) observer->on_block_cut(running.address, running.instructions - ran);
  running.instructions = ran;
  pending_cycles = std::max(t.cycles_before(ran), running.charged);
  next_in_line = resume;
}

void EmulatedCore::Impl::arrive(uint32_t address) {
  if (address == next_in_line) return;
  pending_cycles += kBranchRefillCycles;
  if (k.nvic.depth() == 0) arrived_refill = kBranchRefillCycles;
  next_in_line = address;
}

void EmulatedCore::Impl::settle() {
  // What its register accesses charged already is not charged again.
  const uint32_t rest = pending_cycles - std::min(pending_cycles, running.charged);
  running.active = false;
  running.charged = running.access_index = running.next_entry = 0;
  running.matched_step = BlockTable::kNone;
  pending_cycles = 0;
  if (rest == 0) return;
  cycles += rest;
  k.advance(rest);
}

uint32_t EmulatedCore::Impl::event_boundary(uint32_t address, const BlockTable& t, const BlockShape& s) const {
  const Picos next = k.scheduler().next();
  if (k.after(s.cycles) < next) return 0;
  for (uint32_t n = 1; n < s.instructions; ++n) {
    if (k.after(t.steps[n].cycles_before) >= next) return address + t.steps[n].offset;
  }
  return 0;
}

void EmulatedCore::Impl::arm_split(uint32_t address, uint32_t boundary) {
  split = Split{address, boundary, true};
  set_exits();
  uc_ctl_remove_cache(uc, address, boundary);
}

void EmulatedCore::Impl::disarm_split() {
  if (split.exit == 0) return;
  const Split s = split;
  split = Split{};
  set_exits();
  uc_ctl_remove_cache(uc, s.block, s.exit);
}

void EmulatedCore::Impl::block(uc_engine* engine, uint32_t address, uint32_t size) {
  if (address - kFlashBase >= kFlashSize && address >= kFlashSize) [[unlikely]] code_outside_flash = true;
  if (dry) {
    dry_block(engine, address);
    return;
  }
  // A step's instruction ended its block: the engine announces the next
  // block before it stops, and that one does not run.
  if (single && stepped) {
    uc_emu_stop(engine);
    return;
  }
  // An instruction boundary: the last block's time passes (with the refill
  // of the pipeline if a branch was taken to here), the events due fire.
  // Then, before the block runs: does the run end, or an exception come,
  // here?
  arrive(address);
  settle();
  fire_at_boundary();
  if (replaying && address == last.site && k.nvic.depth() == 0 && replay_step(engine)) return;
  if (stop_request.load(std::memory_order_relaxed) || k.now() >= target || interrupt_due()) {
    uc_emu_stop(engine);
    return;
  }
  // The block after the one that left a breakpoint: the breakpoint goes back in first.
  if (lifted != 0 && lifted_block_ran) {
    rearm = true;
    uc_emu_stop(engine);
    return;
  }
  BlockTable& t = table(address, size);
  BlockShape cut;  // a prefix of the table's block (split at an event)
  const BlockShape& s = size == t.full.bytes ? t.full : (cut = shape(t, size));
  if (!single && !s.spin && split.exit == 0) {
    if (const uint32_t boundary = event_boundary(address, t, s); boundary != 0) {
      arm_split(address, boundary);
      uc_emu_stop(engine);
      return;
    }
  }
  if (lifted != 0) lifted_block_ran = true;
  if (s.spin) {
    if (!halted || halt_depth != k.nvic.depth()) halt(address);
    // Nothing happens in the loop: straight to the next event or the end.
    const Picos next = std::min(k.scheduler().next(), target);
    if (next > k.now()) k.skip_to(next);
  } else if (halted && k.nvic.depth() <= halt_depth) {
    halted = false;
    k.clear_halt();
  }
  // A repeat found here ends before the next event; one inside this block
  // (it was cut) is nearer than a pass, so none is skipped then.
  if (k.repeats.probing() && !single && observer == nullptr && breakpoints.empty() && watchpoints.empty() &&
      !halted) {
    const uint32_t sp = stack_pointer();
    repeats(address, sp);
    if (passes(engine, address, sp)) return;
  }
  // One instruction at a time (step) runs only the first of the block.
  const Instruction first = single ? first_instruction(address) : Instruction{};
  const uint32_t n = single ? 1 : s.instructions;
  pending_cycles = single ? first.cycles : s.cycles;
  // The engine clears xPSR's IT bits once a block starts: read them here.
  running = Running{address, size, n, true, s.after_it ? thumb::it_of(reg(CoreReg::Xpsr)) : 0, s.masks, 0, &t};
  if (s.masks) primask_known = false;
  if (s.moves_sp) sp_known = false;
  stepped = single;
  next_in_line = address + (single ? first.length : size);
  instructions += n;
  if (observer != nullptr) {
    observe_stores(address, n);
    observer->on_block(address, size, n);
  }
  if (k.nvic.depth() == 0) {
    if (recording.active) record_block(address, size, s, n);
    arrived_refill = 0;
  }
}

void EmulatedCore::Impl::observe_stores(uint32_t address, uint32_t n) {
  Stores& s = observed_stores[address];
  if (s.instructions != n) {
    s = Stores{n, {}};
    uint32_t a = address;
    for (uint32_t i = 0; i < n; ++i) {
      const Instruction insn = first_instruction(a);
      if (const uint32_t words = thumb::stored_words(insn.h, insn.h2)) s.words.emplace_back(a, words);
      a += insn.length;
    }
  }
  running_stores = &s;
  running_writes = 0;
}

uint32_t EmulatedCore::Impl::next_store() {
  if (running_stores == nullptr) return 0;
  uint32_t seen = 0;
  const uint32_t write = running_writes++;
  for (const auto& [instruction, words] : running_stores->words) {
    seen += words;
    if (seen > write) return instruction;
  }
  return 0;
}

void EmulatedCore::Impl::probe(uint32_t address, uint32_t sp) {
  const void* site = reinterpret_cast<const void*>(static_cast<uintptr_t>(address));
  if (!k.repeats.watch(site, sp)) return;
  detail::RepeatDetector::Snapshot& s = k.repeats.fresh_snapshot();
  for (int r = static_cast<int>(CoreReg::R0); r <= static_cast<int>(CoreReg::Primask); ++r) {
    if (r != static_cast<int>(CoreReg::Pc)) detail::put_state(s.bytes, reg(static_cast<CoreReg>(r)));
  }
  uint32_t control = 0, basepri = 0, faultmask = 0;
  uc_reg_read(uc, UC_ARM_REG_CONTROL, &control);
  uc_reg_read(uc, UC_ARM_REG_BASEPRI, &basepri);
  uc_reg_read(uc, UC_ARM_REG_FAULTMASK, &faultmask);
  detail::put_state(s.bytes, address, control, basepri, faultmask, next_in_line, halt_depth, locked_up);
  s.bytes.insert(s.bytes.end(), ram.begin(), ram.end());
  s.counters = {instructions, cycles};
  const detail::RepeatDetector::Repeat r = k.repeats.offer(s);
  if (r.count > 0) {
    const uint64_t n = static_cast<uint64_t>(r.count);
    instructions += n * (instructions - r.since[0]);
    cycles += n * (cycles - r.since[1]);
    recording = {};  // the clock moved on: what is being recorded is no pass
  }
}

void EmulatedCore::Impl::advance(uint32_t c) {
  cycles += c;
  k.advance(c);
  if (k.now() >= k.scheduler().next()) k.fire_due();
}

void EmulatedCore::Impl::halt(uint32_t address) {
  halted = true;
  halt_depth = k.nvic.depth();
  k.set_halt(function_at(address), k.nvic.current());
}

std::string EmulatedCore::Impl::function_at(uint32_t address) const {
  if (const Symbol* f = image.function_at(address)) return f->demangled;
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", address);
  return buf;
}

uint8_t* EmulatedCore::Impl::direct(uint32_t address, size_t size) const {
  auto* f = const_cast<uint8_t*>(flash.data());
  auto* s = const_cast<uint8_t*>(ram.data());
  if (address >= kFlashBase && address - kFlashBase + size <= kFlashSize) return f + (address - kFlashBase);
  if (address < kFlashSize && address + size <= kFlashSize) return f + address;
  if (address >= kRamBase && address - kRamBase + size <= kRamSize) return s + (address - kRamBase);
  return nullptr;
}

bool EmulatedCore::Impl::read_memory(uint32_t address, void* data, size_t size) const {
  if (uint8_t* p = direct(address, size)) {
    std::memcpy(data, p, size);
    return true;
  }
  auto* out = static_cast<uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    const uint32_t a = address + static_cast<uint32_t>(i);
    if (uint8_t* p = direct(a, 1)) {
      out[i] = *p;
    } else if (k.bus.at(a) != nullptr) {
      // A register is read whole where the range holds it (a word or
      // halfword register answers only its own access).
      const unsigned width = (a % 4 == 0 && size - i >= 4) ? 4 : (a % 2 == 0 && size - i >= 2) ? 2 : 1;
      const uint32_t v = k.bus.read(a, width);
      std::memcpy(out + i, &v, width);
      i += width - 1;
    } else if (const uint8_t* q = system_byte(a)) {
      out[i] = *q;
    } else {
      return false;
    }
  }
  return true;
}

bool EmulatedCore::Impl::write_memory(uint32_t address, const void* data, size_t size) {
  const auto* in = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    const uint32_t a = address + static_cast<uint32_t>(i);
    if (uint8_t* p = direct(a, 1)) {
      *p = in[i];
    } else if (k.bus.at(a) != nullptr) {
      k.bus.write(a, 1, in[i]);
    } else {
      return false;
    }
  }
  // Code may have changed: drop what was translated from it, and the block
  // tables (code runs from SRAM only where a table for it was built).
  uc_ctl_remove_cache(uc, address, address + size);
  if (address - kRamBase >= kRamSize || !other_tables.empty()) ++code_generation;
  return true;
}

bool EmulatedCore::Impl::write_stack(uint32_t address, const void* data, size_t size) {
  const uint32_t offset = address - kRamBase;
  if (code_outside_flash || offset >= kRamSize || size > kRamSize - offset) return write_memory(address, data, size);
  std::memcpy(ram.data() + offset, data, size);
  return true;
}

uint32_t EmulatedCore::Impl::word(uint32_t address) const {
  uint32_t v = 0;
  read_memory(address, &v, 4);
  return v;
}

}  // namespace trekbox::simchip
