// The emulated core's block machinery: the engine's hooks, block shapes and
// their cycles, the instruction boundaries at which device events fire and
// interrupts are taken, the search for the store that made one due, the
// observer's stores, repeats, and the core's memory.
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
  m.charge_to_access(address, size, 0, false);
  if (m.recording.active && m.k.nvic.depth() == 0) m.record_access(address, size, 0, false);
  const uint32_t v = m.k.bus.read(address, size);
  if (m.observer != nullptr) m.observer->on_access(address, size, false, v, 0);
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
  if (!was_due && m.interrupt_due()) m.stop_after_store(address, size, static_cast<uint32_t>(value));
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

emulated::BlockShape& EmulatedCore::Impl::shape_slot(uint32_t address) {
  if (address - kFlashBase < kFlashSize) return flash_shapes[(address - kFlashBase) / 2];
  if (address < kFlashSize) return flash_shapes[address / 2];
  return other_shapes[address];
}

const emulated::BlockShape& EmulatedCore::Impl::shape(uint32_t address, uint32_t size) {
  BlockShape& s = shape_slot(address);
  if (s.bytes == size) return s;
  s = BlockShape{size, 0, false};
  bool only_nops = true;
  for (uint32_t a = address; a < address + size;) {
    const auto i = instruction_at(a);
    if (!i) break;
    ++s.instructions;
    s.cycles += i->cycles;
    if (const auto target = thumb::branch_target(a, i->h, i->h2)) {
      // A block ends at its branch; one back to its start around NOPs alone
      // is an endless loop.
      s.spin = only_nops && *target == address;
      break;
    }
    if (!thumb::is_nop(i->h)) only_nops = false;
    if (thumb::may_change_primask(i->h)) s.masks = true;
    a += i->length;
  }
  s.after_it = it_may_cover(address);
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

void EmulatedCore::Impl::stop_after_store(uint32_t address, unsigned size, uint32_t value) {
  if (single || !running.active) return;
  if (const auto found = store_in_running(address, size, value)) {
    cut_at = found;
    uc_emu_stop(uc);
  }
}

std::optional<EmulatedCore::Impl::Cut> EmulatedCore::Impl::store_in_running(uint32_t address, unsigned size,
                                                                            uint32_t value) const {
  const uint32_t mask = size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
  uint32_t it = running.it;
  std::optional<Cut> found;
  for (uint32_t a = running.address; a < running.address + running.size;) {
    const auto i = instruction_at(a);
    if (!i) return std::nullopt;
    const auto target = thumb::store_target(i->h, i->h2, [this](unsigned n) { return reg(static_cast<CoreReg>(n)); });
    it = it == 0 && thumb::is_it(i->h) ? (i->h & 0xFFu) : thumb::it_advance(it);
    if (target && target->address == address && target->bytes == size && (target->value & mask) == (value & mask)) {
      if (found) return std::nullopt;
      found = Cut{a + i->length, it};
    }
    a += i->length;
  }
  return found;
}

void EmulatedCore::Impl::charge_to_access(uint32_t address, unsigned size, uint32_t value, bool write) {
  if (!running.active || single) return;  // a step's one instruction makes it at its start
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
  const uint32_t end = running.address + running.size;
  uint32_t c = running.search_cycles;
  for (uint32_t a = running.search_from == 0 ? running.address : running.search_from; a < end;) {
    const auto i = instruction_at(a);
    if (!i) return;
    const auto t = write ? thumb::store_target(i->h, i->h2, r) : thumb::load_target(i->h, i->h2, r);
    if (t && t->address == address && t->bytes == size && (!write || (t->value & mask) == (value & mask))) {
      running.search_from = a + i->length;
      running.search_cycles = c + i->cycles;
      if (c > running.charged) {
        const uint32_t d = c - running.charged;
        running.charged = c;
        cycles += d;
        k.advance(d);
        fire_at_boundary();
      }
      return;
    }
    c += i->cycles;
    a += i->length;
  }
}

void EmulatedCore::Impl::cut_running(uint32_t resume) {
  if (!running.active) return;
  uint32_t ran = 0, c = 0;
  for (uint32_t a = running.address; a < resume && a < running.address + running.size;) {
    const auto i = instruction_at(a);
    if (!i) break;
    ++ran;
    c += i->cycles;
    a += i->length;
  }
  if (ran >= running.instructions) return;
  instructions -= running.instructions - ran;
  if (observer != nullptr) observer->on_block_cut(running.address, running.instructions - ran);
  running.instructions = ran;
  pending_cycles = std::max(c, running.charged);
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
  running.charged = running.search_from = running.search_cycles = 0;
  pending_cycles = 0;
  if (rest == 0) return;
  cycles += rest;
  k.advance(rest);
}

std::optional<uint32_t> EmulatedCore::Impl::event_boundary(uint32_t address, const BlockShape& s) const {
  const Picos next = k.scheduler().next();
  if (k.after(s.cycles) < next) return std::nullopt;
  uint32_t c = 0, n = 0;
  for (uint32_t a = address; n + 1 < s.instructions;) {
    const auto i = instruction_at(a);
    if (!i) return std::nullopt;
    c += i->cycles;
    ++n;
    a += i->length;
    if (k.after(c) >= next) return a;
  }
  return std::nullopt;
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
  const BlockShape& s = shape(address, size);
  if (!single && !s.spin && split.exit == 0) {
    if (const auto boundary = event_boundary(address, s)) {
      arm_split(address, *boundary);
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
    repeats(address);
    if (passes(engine, address)) return;
  }
  // One instruction at a time (step) runs only the first of the block.
  const Instruction first = single ? first_instruction(address) : Instruction{};
  const uint32_t n = single ? 1 : s.instructions;
  pending_cycles = single ? first.cycles : s.cycles;
  // The engine clears xPSR's IT bits once a block starts: read them here.
  running = Running{address, size, n, true, s.after_it ? thumb::it_of(reg(CoreReg::Xpsr)) : 0, s.masks};
  if (s.masks) primask_known = false;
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

void EmulatedCore::Impl::repeats(uint32_t address) {
  const void* site = reinterpret_cast<const void*>(static_cast<uintptr_t>(address));
  const uint32_t sp = reg(CoreReg::Sp);
  if (!k.repeats.wants_probe(site, reinterpret_cast<const void*>(static_cast<uintptr_t>(sp))) ||
      !k.repeats.watch(site, sp)) {
    return;
  }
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
  // Code may have changed: drop what was translated from it.
  uc_ctl_remove_cache(uc, address, address + size);
  return true;
}

uint32_t EmulatedCore::Impl::word(uint32_t address) const {
  uint32_t v = 0;
  read_memory(address, &v, 4);
  return v;
}

}  // namespace trekbox::simchip
