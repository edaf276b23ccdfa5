// The emulated core on unicorn: opening the engine and mapping the chip's
// memory, runs and steps, breakpoints and watchpoints, the observer's hooks,
// power-on and reset, and the public face (simchip/emulated_core.h). How
// unicorn is used: core_impl.h.
#include "core_impl.h"

namespace trekbox::simchip {

using namespace emulated;

// Runs the image by starting the engine again and again. Each turn of Impl::run first lets the
// clock's events, stop requests and interrupts act, then starts the engine, then sorts out why it
// stopped: an exit address, a cut inside a block, a watched access, an exception return or a
// fault. Flash, SRAM and system memory are the core's own buffers, mapped by pointer, so the
// engine and the C++ code see the same bytes. Translated code keeps the exits and hooks it was
// built with, so a change to either also drops the affected translations.
ElfImage EmulatedCore::Impl::load(const std::string& path) {
  try {
    return ElfImage::load(path);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot run " + path + " on the emulated core: " + e.what());
  }
}

EmulatedCore::Impl::Impl(detail::Kernel& kernel, const std::string& path) : k(kernel), image(load(path)) {
  if (image.type() != FileType::kExecutable)
    throw std::runtime_error("cannot run " + path + " on the emulated core: it is not a linked image "
                             "(an object file?); the image is the .elf that is flashed");
  for (const Segment& s : image.segments()) {
    // A segment with no bytes has nothing to flash, so its address may lie outside the flash
    // without the image being refused.
    if (s.bytes.empty()) continue;
    // The end is exclusive: a segment that ends exactly at kFlashBase + kFlashSize still fits.
    if (s.load_address < kFlashBase || s.load_address + s.bytes.size() > kFlashBase + kFlashSize) {
      char where[96];
      std::snprintf(where, sizeof where, "a segment at 0x%08x lies outside the flash (0x%08x to 0x%08x)",
                    s.load_address, kFlashBase, kFlashBase + kFlashSize - 1);
      throw std::runtime_error("cannot run " + path + " on the emulated core: " + where);
    }
    std::memcpy(flash.data() + (s.load_address - kFlashBase), s.bytes.data(), s.bytes.size());
  }
  open_engine();
}

EmulatedCore::Impl::~Impl() {
  if (uc != nullptr) uc_close(uc);
}

void EmulatedCore::Impl::open_engine() {
  check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc), "open");
  // The model must be chosen before the first mapping: unicorn builds its machine at the first
  // call that needs one and takes no model after that.
  check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3), "cpu model");
  // Mapped without write permission: a store to the flash stops the engine with an error, which
  // run turns into a bus fault.
  check(uc_mem_map_ptr(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()),
        "map flash");
  // The same buffer again at address 0, where reset_registers reads the vectors. Translations are
  // kept by address, so flush_all has to drop both ranges.
  check(uc_mem_map_ptr(uc, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()), "map alias");
  check(uc_mem_map_ptr(uc, kRamBase, kRamSize, UC_PROT_ALL, ram.data()), "map sram");
  map_register_blocks();
  map_system_memory();
  uc_hook h;
  // A range whose begin (1) is above its end (0) is unicorn's way to ask for every address.
  check(uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Impl::on_block), this, 1, 0),
        "block hook");
  check(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Impl::on_interrupt), this, 1, 0),
        "interrupt hook");
  // With exits enabled the engine ignores the end address given to uc_emu_start, which is why run
  // passes 0 there.
  check(uc_ctl_exits_enable(uc), "exits");
  set_exits();
}

void EmulatedCore::Impl::set_exits() {
  // Where an exception return lands once the branch has taken bit 0 off: dispatch puts 0xFFFFFFF9
  // or 0xFFFFFFF1 in LR, which arrive as 0xFFFFFFF8 and 0xFFFFFFF0. The engine's list is replaced
  // as a whole, so it is rebuilt from these each time.
  std::vector<uint64_t> exits = {0xFFFFFFF0u, 0xFFFFFFF8u, 0xFFFFFFFCu};
  for (uint32_t a : breakpoints)
    if (a != lifted) exits.push_back(a);
  if (split.exit != 0) exits.push_back(split.exit);
  check(uc_ctl_set_exits(uc, exits.data(), exits.size()), "exits");
}

// Takes one breakpoint out of the exits so that the instruction under it can run. It stays in
// `breakpoints`, and put_back makes it an exit again; a `lifted` of 0 means none is out.
void EmulatedCore::Impl::lift(uint32_t address) {
  lifted = address;
  lifted_block_ran = false;
  set_exits();
  uc_ctl_remove_cache(uc, address, address + 2);
}

void EmulatedCore::Impl::put_back() {
  const uint32_t address = lifted;
  // Cleared before set_exits, which leaves the lifted address out of the list.
  lifted = 0;
  rearm = false;
  set_exits();
  uc_ctl_remove_cache(uc, address, address + 2);
}

void EmulatedCore::Impl::map_register_blocks() {
  uint32_t page = 0;
  check(uc_ctl_get_page_size(uc, &page), "page size");
  std::vector<uint32_t> pages;
  for (const detail::Peripheral* p : k.bus.blocks()) {
    // Register blocks can be smaller than a page. With 4 KiB pages, blocks of 0x400 bytes at
    // 0x40010800 and 0x40010C00 both give page 0x40010000, and the duplicate is erased below, as a
    // page can be mapped only once.
    const uint32_t first = p->info().base & ~(page - 1);
    for (uint32_t a = first; a < p->info().base + p->info().size; a += page) pages.push_back(a);
  }
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  // Neighbouring pages become one mapping: 0x40000000, 0x40001000 and 0x40003000 give one region
  // of 0x2000 bytes and one of 0x1000.
  for (size_t i = 0; i < pages.size();) {
    size_t j = i + 1;
    while (j < pages.size() && pages[j] == pages[j - 1] + page) ++j;
    const uint32_t base = pages[i];
    const uint32_t size = static_cast<uint32_t>(j - i) * page;
    // The callbacks receive an offset into the mapping, so each region carries its base. The
    // engine keeps the pointer: the region is allocated on its own so that it stays put while the
    // vector grows.
    regions.push_back(std::make_unique<MmioRegion>(MmioRegion{this, base}));
    check(uc_mmio_map(uc, base, size, &Impl::mmio_read, regions.back().get(), &Impl::mmio_write,
                      regions.back().get()),
          "map register blocks");
    i = j;
  }
}

void EmulatedCore::Impl::map_system_memory() {
  uint32_t page = 0;
  check(uc_ctl_get_page_size(uc, &page), "page size");
  const auto image = detail::system_memory_image();
  const uint32_t base = detail::kSystemMemoryBase & ~(page - 1);
  // Rounded up to a whole page: with 4 KiB pages an end at 0x1810 becomes 0x280F, cut to 0x2000.
  // The padding around the image reads as zero.
  const uint32_t end = (detail::kSystemMemoryBase + detail::kSystemMemorySize + page - 1) & ~(page - 1);
  system_memory.assign(end - base, 0);
  system_memory_base = base;
  std::copy(image.begin(), image.end(), system_memory.begin() + (detail::kSystemMemoryBase - base));
  // The engine now holds the vector's storage, which must not be resized or reassigned while the
  // mapping lasts.
  check(uc_mem_map_ptr(uc, base, end - base, UC_PROT_READ, system_memory.data()), "map system memory");
}

const uint8_t* EmulatedCore::Impl::system_byte(uint32_t address) const {
  // Unsigned: an address below the base wraps to a huge offset, so one comparison refuses both
  // sides. The page padding is refused too.
  const uint32_t offset = address - detail::kSystemMemoryBase;
  if (offset >= detail::kSystemMemorySize) return nullptr;
  return system_memory.data() + (detail::kSystemMemoryBase - system_memory_base) + offset;
}

// Runs until the clock reaches `until` or something stops it; a target already reached returns
// without running any code. With `one`, a due interrupt is entered first and does not count as the
// step, so the instruction stepped is then the handler's first.
EmulatedCore::Stop EmulatedCore::Impl::run(Picos until, bool one) {
  single = one;
  target = until;
  for (;;) {
    settle();
    fire_at_boundary();
    if (stop_request.exchange(false)) return Stop::Requested;
    if (k.now() >= target) return Stop::Target;
    if (locked_up) {
      // Nothing runs any more; time goes on for the devices.
      k.skip_to(std::min(k.scheduler().next(), target));
      // The clock went to the nearer of the next event and the target. An event due exactly at the
      // target still fires before the run returns.
      if (k.now() >= k.scheduler().next()) k.fire_due();
      continue;
    }
    if (interrupt_due()) {
      // Taken while a pass is replayed (the run began or stopped at the
      // replay's place): as the replay itself takes one.
      if (replaying && !in_episode && k.nvic.depth() == 0 && !replay_may_take(k.nvic.select(primask()))) {
        // No handler has run inside the replay here, so there are no writes of one to merge (the
        // false). The interrupt is still due after the fast-forward and is entered on the next
        // turn, over the core's real registers.
        fallback = Fallback{cursor.block, cursor.at, false, cursor.entered};
        fast_forward();
        continue;
      }
      if (in_episode) inside_episode(k.nvic.select(primask()));
      enter(k.nvic.select(primask()));
      continue;
    }
    exc_return = bus_fault = usage_fault = false;
    const uint32_t pc = reg(CoreReg::Pc);
    cut_at.reset();
    stepped = false;
    const uc_err err = uc_emu_start(uc, pc | 1, 0, 0, single ? 1 : 0);
    // Taken before disarm_split, for the comparison with stopped_at below. A split still arming
    // was set up during this start and has yet to serve, so it is kept for the next one.
    const uint32_t split_exit = split.arming ? 0 : split.exit;
    if (split.arming) {
      split.arming = false;
    } else {
      disarm_split();
    }
    if (fallback) {
      // The replay stopped the engine to get the core's real state back. What this start left in
      // the registers does not count: fast_forward sets them and the PC anew.
      fast_forward();
      continue;
    }
    // A thread block that stopped part way goes on where it stopped: one
    // block of the pass being recorded (a handler's own cuts are no part of it).
    const uint32_t stopped_at = reg(CoreReg::Pc) & ~1u;
    if (k.nvic.depth() == 0) {
      if (cut_at) {
        mid_block_stop = cut_at->resume;
      } else if (split_exit != 0 && stopped_at == split_exit) {
        mid_block_stop = split_exit;
      }
    }
    bool watched = false;
    if (cut_at) {
      set_reg(CoreReg::Pc, cut_at->resume | 1);  // bit 0 keeps the Thumb state
      // A cut inside an IT block must carry its remaining conditions over, or the instructions
      // after the cut would run unconditionally.
      set_reg(CoreReg::Xpsr, (reg(CoreReg::Xpsr) & ~kXpsrIt) | thumb::xpsr_it(cut_at->it));
      cut_running(cut_at->resume);
      watch_hit.reset();
    } else if (err == UC_ERR_OK && !exc_return && !bus_fault && !usage_fault) {
      watched = stop_at_watched_access();
    }
    watch_hit.reset();
    settle();
    const uint32_t now_pc = reg(CoreReg::Pc);
    // Tested before the engine's errors: a branch to such an address may also be reported as a
    // fetch from unmapped memory, which would otherwise become a bus fault.
    if (exc_return || (now_pc & kExcReturnMask) == kExcReturnMask) {
      leave(now_pc);
    } else if (err == UC_ERR_READ_UNMAPPED || err == UC_ERR_WRITE_UNMAPPED ||
               err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_WRITE_PROT ||
               err == UC_ERR_FETCH_PROT || err == UC_ERR_READ_PROT || bus_fault) {
      // Only raises the exception; it is entered at the top of a later turn, like an interrupt.
      fault(detail::kBusFault);
    } else if (err == UC_ERR_INSN_INVALID || err == UC_ERR_EXCEPTION || usage_fault) {
      fault(detail::kUsageFault);
    } else if (err != UC_ERR_OK) {
      lock_up(uc_strerror(err));
    } else {
      // In front of a block not started yet (at an exit, after a step).
      arrive(now_pc);
      settle();
    }
    // Before the breakpoint check, which looks only while nothing is lifted: an instruction that
    // branches to itself thus stops at its breakpoint again.
    if (rearm) put_back();
    if (watched) return Stop::Watchpoint;
    if (!exc_return && lifted == 0 && breakpoints.count(reg(CoreReg::Pc) & ~1u) != 0) return Stop::Breakpoint;
    if (single) return Stop::Stepped;
  }
}

// Runs one instruction with no breakpoints set, since an exit at the PC would stop the engine in
// front of it. The set is copied first because set_breakpoints empties the member; the
// translations are dropped on both sides of the step.
EmulatedCore::Stop EmulatedCore::Impl::step() {
  const std::set<uint32_t> saved = breakpoints;
  disarm_split();
  set_breakpoints({});
  flush_all();
  const Stop s = run(std::numeric_limits<Picos>::max(), true);
  flush_all();
  set_breakpoints(saved);
  return s;
}

// Bit 0 of a Thumb address is dropped, so 0x08000401 and 0x08000400 are one breakpoint.
// `addresses` must not be the member itself, which is emptied before it is read.
void EmulatedCore::Impl::set_breakpoints(const std::set<uint32_t>& addresses) {
  for (uint32_t a : breakpoints) uc_ctl_remove_cache(uc, a, a + 2);
  breakpoints.clear();
  for (uint32_t a : addresses) breakpoints.insert(a & ~1u);
  set_exits();
  for (uint32_t a : breakpoints) uc_ctl_remove_cache(uc, a, a + 2);
}

void EmulatedCore::Impl::flush_all() {
  uc_ctl_remove_cache(uc, 0, kFlashSize);
  uc_ctl_remove_cache(uc, kFlashBase, kFlashBase + kFlashSize);
  uc_ctl_remove_cache(uc, kRamBase, kRamBase + kRamSize);
}

void EmulatedCore::Impl::set_watchpoints(const std::vector<EmulatedCore::Watchpoint>& w) {
  // The hooks exist only while there are watchpoints, as one of them is called for every
  // instruction; 0 stands for no hook.
  if (watch_hook != 0) uc_hook_del(uc, watch_hook);
  if (watch_code_hook != 0) uc_hook_del(uc, watch_code_hook);
  watch_hook = watch_code_hook = 0;
  watchpoints = w;
  if (!watchpoints.empty()) {
    check(uc_hook_add(uc, &watch_hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                      reinterpret_cast<void*>(&Impl::on_watched_memory), this, 1, 0),
          "watch hook");
    // The engine's PC is not kept up to date inside a block: each
    // instruction's address is taken as it starts.
    check(uc_hook_add(uc, &watch_code_hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::on_watched_code),
                      this, 1, 0),
          "watch code hook");
  }
  flush_all();
}

void EmulatedCore::Impl::on_watched_code(uc_engine* /*uc*/, uint64_t address, uint32_t /*size*/, void* user) {
  static_cast<Impl*>(user)->watch_pc = static_cast<uint32_t>(address);
}

void EmulatedCore::Impl::on_watched_memory(uc_engine* engine, uc_mem_type type, uint64_t address,
                                           int size, int64_t /*value*/, void* user) {
  auto& m = *static_cast<Impl*>(user);
  if (m.watch_hit || m.single) return;  // a step stops after its instruction anyway
  const bool write = type == UC_MEM_WRITE;
  const auto a = static_cast<uint32_t>(address);
  for (const auto& w : m.watchpoints) {
    if (!(write ? w.write : w.read)) continue;
    // Overlap of two half-open ranges: a word read at 0x20000000 meets a one-byte watchpoint at
    // 0x20000002, and the hit reports 0x20000002, the first watched byte touched. Only the first
    // hit of a start is kept.
    if (a >= w.address + w.length || w.address >= a + static_cast<uint32_t>(size)) continue;
    m.watch_hit = EmulatedCore::WatchHit{std::max(a, w.address), write, m.watch_pc};
    uc_emu_stop(engine);
    return;
  }
}

bool EmulatedCore::Impl::stop_at_watched_access() {
  if (!watch_hit) return false;
  // Moved to a field that outlasts the run, where watch_hit() reads it.
  last_watch_hit = *std::exchange(watch_hit, std::nullopt);
  set_reg(CoreReg::Pc, last_watch_hit.instruction | 1);
  cut_running(last_watch_hit.instruction);
  return true;
}

// The observer is kept as a bare pointer and called until another call replaces it, so it must
// live that long; null removes the hooks. Both range ends are inclusive, and register accesses are
// not in these ranges.
void EmulatedCore::Impl::set_observer(Observer* o) {
  for (uc_hook h : observer_hooks) uc_hook_del(uc, h);
  observer_hooks.clear();
  observer = o;
  observed_stores.clear();
  running_stores = nullptr;
  if (o != nullptr) {
    for (auto [begin, end] : {std::pair{kFlashBase, kFlashBase + kFlashSize - 1},
                              std::pair{uint32_t{0}, kFlashSize - 1},
                              std::pair{kRamBase, kRamBase + kRamSize - 1}}) {
      uc_hook h;
      check(uc_hook_add(uc, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                        reinterpret_cast<void*>(&Impl::on_memory), this, begin, end),
            "access hook");
      observer_hooks.push_back(h);
    }
  }
  flush_all();
}

// Unlike power_on, this keeps the SRAM, the counters and a pending stop request, and resets the
// peripherals itself.
void EmulatedCore::Impl::reset() {
  forget_passes();
  for (detail::Peripheral* p : k.bus.blocks()) p->reset();
  reset_registers();
  running = Running{};
  next_in_line = reg(CoreReg::Pc);
  pending_cycles = 0;
  cut_at.reset();
  disarm_split();
  if (halted) k.clear_halt();
  halted = locked_up = false;
  halt_depth = 0;
  flush_all();
}

void EmulatedCore::Impl::reset_registers() {
  for (int r = static_cast<int>(CoreReg::R0); r <= static_cast<int>(CoreReg::R12); ++r) {
    set_reg(static_cast<CoreReg>(r), 0);
  }
  set_reg(CoreReg::Primask, 0);
  set_reg(CoreReg::Lr, 0xFFFFFFFFu);
  set_reg(CoreReg::Xpsr, kXpsrThumb);
  set_reg(CoreReg::Sp, word(0));
  // Bit 0 of the reset vector only marks Thumb code: 0x08000199 starts at 0x08000198, with the
  // Thumb state set through xPSR above.
  set_reg(CoreReg::Pc, word(4) & ~1u);
}

void EmulatedCore::Impl::power_on() {
  forget_passes();
  view.reset();
  // Filled in place: the engine has this buffer mapped by pointer.
  std::fill(ram.begin(), ram.end(), 0);
  reset_registers();
  instructions = cycles = 0;
  running = Running{};
  next_in_line = reg(CoreReg::Pc);  // the reset's fetch is not timed
  pending_cycles = 0;
  cut_at.reset();
  disarm_split();
  target = 0;
  halted = locked_up = false;
  halt_depth = 0;
  // A request left from before must not end the first run.
  stop_request = false;
  k.repeats.start(nullptr);
  k.repeats.set_probing(true);
}

EmulatedCore::EmulatedCore(detail::Kernel& kernel, const std::string& image_path)
    : impl_(std::make_unique<Impl>(kernel, image_path)) {}
EmulatedCore::~EmulatedCore() = default;

const ElfImage& EmulatedCore::image() const { return impl_->image; }
std::string EmulatedCore::function_at(uint32_t address) const { return impl_->function_at(address); }
// What the core shows outside is its own state: a pass being replayed is
// run up to the replay's place first (Impl::leave_replay).
uint32_t EmulatedCore::reg(CoreReg r) const {
  impl_->leave_replay();
  return impl_->reg(r);
}
// A debugger's change: no repeat spans it.
void EmulatedCore::set_reg(CoreReg r, uint32_t value) {
  impl_->leave_replay();
  impl_->k.disturb();
  impl_->set_reg(r, value);
}
bool EmulatedCore::read_memory(uint32_t address, void* data, size_t size) const {
  impl_->leave_replay();
  return impl_->read_memory(address, data, size);
}
bool EmulatedCore::write_memory(uint32_t address, const void* data, size_t size) {
  // Comes before forget_passes: a fast-forward runs by the last recorded pass, which forget_passes
  // throws away.
  impl_->leave_replay();
  impl_->forget_passes();
  impl_->k.disturb();
  return impl_->write_memory(address, data, size);
}
// With a stop handler set, a stop other than the target calls it and the run then goes on towards
// the same `until`. The PC is read anew each time, as the handler may have moved it, and straight
// from Impl, since the public reg() would end a replay under way.
EmulatedCore::Stop EmulatedCore::run(Picos until) {
  while (true) {
    // Resuming at a breakpoint executes the instruction there first.
    const uint32_t pc = impl_->reg(CoreReg::Pc) & ~1u;
    if (impl_->breakpoints.count(pc) != 0) impl_->lift(pc);
    Stop s = impl_->run(until, false);
    impl_->disarm_split();
    // The run may end before the lifted instruction has put its breakpoint back.
    if (impl_->lifted != 0) impl_->put_back();
    if (s == Stop::Target || !impl_->stop_handler) return s;
    impl_->stop_handler(s);
  }
}

void EmulatedCore::set_stop_handler(std::function<void(Stop)> hold) { impl_->stop_handler = std::move(hold); }
EmulatedCore::Stop EmulatedCore::step() {
  impl_->leave_replay();
  impl_->k.disturb();
  return impl_->step();
}
void EmulatedCore::set_breakpoints(const std::set<uint32_t>& addresses) {
  impl_->leave_replay();
  impl_->set_breakpoints(addresses);
}
void EmulatedCore::set_watchpoints(const std::vector<Watchpoint>& watchpoints) {
  impl_->leave_replay();
  impl_->k.disturb();
  impl_->set_watchpoints(watchpoints);
}
// Means something only after a run returned or reported Stop::Watchpoint; later stops leave the
// old hit in place.
EmulatedCore::WatchHit EmulatedCore::watch_hit() const { return impl_->last_watch_hit; }
void EmulatedCore::request_stop() {
  // Set before the engine is stopped, so that run finds it when the engine returns. If the engine
  // is not running, the flag alone ends the next run at its first check.
  impl_->stop_request = true;
  uc_emu_stop(impl_->uc);
}
void EmulatedCore::cancel_stop() { impl_->stop_request = false; }
uint64_t EmulatedCore::instructions() const { return impl_->instructions; }
uint64_t EmulatedCore::cycles() const { return impl_->cycles; }
uint64_t EmulatedCore::block_accesses() const { return impl_->block_accesses; }
uint64_t EmulatedCore::unplaced_accesses() const { return impl_->unplaced_accesses; }
void EmulatedCore::set_observer(Observer* observer) {
  impl_->leave_replay();
  impl_->set_observer(observer);
}
uint64_t EmulatedCore::passes_replayed() const { return impl_->replayed_passes; }
uint64_t EmulatedCore::replays_left() const { return impl_->fast_forwards; }
uint64_t EmulatedCore::passes_with_pin_runs() const { return impl_->passes_with_pin_runs; }
uint64_t EmulatedCore::passes_over_changes() const { return impl_->passes_over_changes; }
void EmulatedCore::power_on() { impl_->power_on(); }
// A debugger's reset: no repeat spans it.
void EmulatedCore::reset() {
  impl_->k.disturb();
  impl_->reset();
}

}  // namespace trekbox::simchip
