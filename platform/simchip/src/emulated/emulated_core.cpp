// The emulated core on unicorn. What unicorn 2.0.1 does here, and how it is
// used:
// - A stop requested in a block hook stops before the block runs; the block
//   hook therefore decides first (run's end, an interrupt to take) and charges
//   the block's instructions only when the block goes on to run.
// - A stop requested in a memory-mapped I/O callback takes effect right after
//   the access: the rest of the block does not run, the registers are as the
//   accessing instruction left them, but PC still reads the block's start. A
//   stop requested in an interrupt hook takes effect at the end of the block.
// - A hook added from inside a block hook breaks that hook's stop: PC then
//   reads the start of the block that ran before (which would run twice: a
//   POP twice corrupts the stack). No hook is added during a run here; exits
//   set and blocks dropped from inside a block hook leave its stop exact.
// - A branch to EXC_RETURN raises the exception-exit interrupt (intno 8) in
//   either mode; PC then reads the magic value with bit 0 clear. Those values
//   are also the engine's exits, so execution never fetches there.
// - A memory fault returns from uc_emu_start with PC at the start of the block
//   that faulted (the registers as the instructions before it left them).
// - Hooks and exits are compiled into translated blocks: one added after a
//   block was translated is not seen there until that block is dropped
//   (uc_ctl_remove_cache), which is done here for every exit set or lifted.
//   A block translated with an exit inside ends in front of it, and the run
//   stops there with PC exact and the IT state kept in xPSR.
// - The engine's pages are 2 KB here whatever is asked for; the register
//   blocks are mapped page by page, and an address in a mapped page that no
//   block answers faults like an unmapped one.
#include "simchip/emulated_core.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel.h"
#include "simchip/thumb.h"
#include "system_memory.h"

namespace trekbox::simchip {

namespace {

constexpr uint32_t kExcReturnMask = 0xFFFFFFF0u;
constexpr int kIntrSvc = 2;            // the engine's EXCP_SWI
constexpr int kIntrExceptionExit = 8;  // the engine's EXCP_EXCEPTION_EXIT
constexpr uint32_t kXpsrThumb = 1u << 24;
constexpr uint32_t kXpsrAlign = 1u << 9;
constexpr uint32_t kXpsrIt = 0x0600FC00u;
constexpr uint32_t kXpsrIpsr = 0x1FFu;
constexpr uint32_t kCcrStkAlign = 1u << 9;  // 0 at reset on this r1p1 core

int uc_reg_of(CoreReg r) {
  switch (r) {
    case CoreReg::R0: return UC_ARM_REG_R0;
    case CoreReg::R1: return UC_ARM_REG_R1;
    case CoreReg::R2: return UC_ARM_REG_R2;
    case CoreReg::R3: return UC_ARM_REG_R3;
    case CoreReg::R4: return UC_ARM_REG_R4;
    case CoreReg::R5: return UC_ARM_REG_R5;
    case CoreReg::R6: return UC_ARM_REG_R6;
    case CoreReg::R7: return UC_ARM_REG_R7;
    case CoreReg::R8: return UC_ARM_REG_R8;
    case CoreReg::R9: return UC_ARM_REG_R9;
    case CoreReg::R10: return UC_ARM_REG_R10;
    case CoreReg::R11: return UC_ARM_REG_R11;
    case CoreReg::R12: return UC_ARM_REG_R12;
    case CoreReg::Sp: return UC_ARM_REG_SP;
    case CoreReg::Lr: return UC_ARM_REG_LR;
    case CoreReg::Pc: return UC_ARM_REG_PC;
    case CoreReg::Xpsr: return UC_ARM_REG_XPSR;
    case CoreReg::Msp: return UC_ARM_REG_MSP;
    case CoreReg::Psp: return UC_ARM_REG_PSP;
    case CoreReg::Primask: return UC_ARM_REG_PRIMASK;
  }
  return UC_ARM_REG_INVALID;
}

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) {
    throw std::runtime_error(std::string("simchip: unicorn: ") + what + ": " + uc_strerror(err));
  }
}

// A translated block as the core sees it: how many instructions, and whether
// it is an endless NOP loop.
struct BlockShape {
  uint32_t bytes = 0;
  uint32_t instructions = 0;
  uint32_t cycles = 0;  // without the taken-branch refill, which depends on the path
  bool spin = false;
  bool after_it = false;  // an IT instruction up to four instructions before may cover its start
  bool masks = false;     // holds a CPS or MSR, which may change PRIMASK
};

}  // namespace

struct EmulatedCore::Impl {
  detail::Kernel& k;
  ElfImage image;
  uc_engine* uc = nullptr;
  std::vector<uint8_t> flash = std::vector<uint8_t>(kFlashSize, 0xFF);
  std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize, 0);
  std::vector<uint8_t> system_memory;  // read-only: the flash size and unique ID words
  uint32_t system_memory_base = 0;     // where its first engine page starts
  struct MmioRegion {
    Impl* self;
    uint32_t base;
  };
  std::vector<std::unique_ptr<MmioRegion>> regions;

  uint64_t instructions = 0;
  uint64_t cycles = 0;
  uint32_t next_in_line = 0;  // the address after the last block that ran
  // The block that runs now: counted in full when it starts, its cycles
  // charged at the next boundary, so a block stopped part way charges only
  // the instructions in front of where it stopped.
  struct Running {
    uint32_t address = 0;
    uint32_t size = 0;
    uint32_t instructions = 0;
    bool active = false;
    uint32_t it = 0;  // the IT state it started with
    bool masks = false;
  } running;
  // PRIMASK as the last block boundary left it: only CPS and MSR change it,
  // and the blocks that hold one are known from their shape, so the engine is
  // asked again only after such a block (or a write of the register).
  mutable bool primask_known = false;
  mutable bool primask_shadow = false;
  uint32_t pending_cycles = 0;
  // A device event due inside the block about to run: the engine's exit at
  // the event's instruction boundary, and the block dropped so that it is
  // translated again ending there. The exit goes once that block has run.
  struct Split {
    uint32_t block = 0;
    uint32_t exit = 0;  // none: 0
    bool arming = false;  // the run stopped in front of the block to set it
  } split;
  // Where the block stopped when a register write made an interrupt due, and
  // the IT state there.
  struct Cut {
    uint32_t resume = 0;
    uint32_t it = 0;
  };
  std::optional<Cut> cut_at;
  Picos target = 0;
  std::atomic<bool> stop_request{false};
  std::function<void(EmulatedCore::Stop)> stop_handler;
  bool exc_return = false;
  uint32_t lifted = 0;  // a breakpoint left behind, its exit out until the next block
  bool lifted_block_ran = false;
  bool rearm = false;
  bool bus_fault = false;
  bool usage_fault = false;
  bool halted = false;
  int halt_depth = 0;
  bool locked_up = false;
  // Shapes of the blocks seen, by halfword of flash (either mapping), then by
  // address elsewhere (code in SRAM).
  std::vector<BlockShape> flash_shapes = std::vector<BlockShape>(kFlashSize / 2);
  std::unordered_map<uint32_t, BlockShape> other_shapes;
  std::set<uint32_t> breakpoints;
  Observer* observer = nullptr;
  // The observer's view of the running block's stores (observe_stores), by
  // the block's address.
  struct Stores {
    uint32_t instructions = 0;
    std::vector<std::pair<uint32_t, uint32_t>> words;  // instruction address, words it stores
  };
  std::unordered_map<uint32_t, Stores> observed_stores;
  const Stores* running_stores = nullptr;
  uint32_t running_writes = 0;
  std::vector<uc_hook> observer_hooks;
  std::vector<EmulatedCore::Watchpoint> watchpoints;
  uc_hook watch_hook = 0;
  uc_hook watch_code_hook = 0;
  uint32_t watch_pc = 0;  // the instruction running now, while watchpoints are set
  std::optional<EmulatedCore::WatchHit> watch_hit;  // found by the hook, reported after the instruction
  EmulatedCore::WatchHit last_watch_hit;

  static ElfImage load(const std::string& path) {
    try {
      return ElfImage::load(path);
    } catch (const std::exception& e) {
      throw std::runtime_error("cannot run " + path + " on the emulated core: " + e.what());
    }
  }

  Impl(detail::Kernel& kernel, const std::string& path) : k(kernel), image(load(path)) {
    if (image.type() != FileType::kExecutable)
      throw std::runtime_error("cannot run " + path + " on the emulated core: it is not a linked image "
                               "(an object file?); the image is the .elf that is flashed");
    for (const Segment& s : image.segments()) {
      if (s.bytes.empty()) continue;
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

  ~Impl() {
    if (uc != nullptr) uc_close(uc);
  }

  void open_engine() {
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc), "open");
    check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3), "cpu model");
    check(uc_mem_map_ptr(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()),
          "map flash");
    check(uc_mem_map_ptr(uc, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()), "map alias");
    check(uc_mem_map_ptr(uc, kRamBase, kRamSize, UC_PROT_ALL, ram.data()), "map sram");
    map_register_blocks();
    map_system_memory();
    uc_hook h;
    check(uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Impl::on_block), this, 1, 0),
          "block hook");
    check(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Impl::on_interrupt), this, 1, 0),
          "interrupt hook");
    check(uc_ctl_exits_enable(uc), "exits");
    set_exits();
  }

  // EXC_RETURN values end a run instead of being fetched, and so does every
  // breakpoint: an exit ends the translated block in front of it, where a code
  // hook would also make the block hook's stops late (the block then runs).
  void set_exits() {
    std::vector<uint64_t> exits = {0xFFFFFFF0u, 0xFFFFFFF8u, 0xFFFFFFFCu};
    for (uint32_t a : breakpoints)
      if (a != lifted) exits.push_back(a);
    if (split.exit != 0) exits.push_back(split.exit);
    check(uc_ctl_set_exits(uc, exits.data(), exits.size()), "exits");
  }

  // Leaving a breakpoint: its exit is lifted for the block that starts there
  // and put back before the next block, so the run neither stops at once nor
  // is stepped (a counted step would charge its whole block).
  void lift(uint32_t address) {
    lifted = address;
    lifted_block_ran = false;
    set_exits();
    uc_ctl_remove_cache(uc, address, address + 2);
  }
  void put_back() {
    const uint32_t address = lifted;
    lifted = 0;
    rearm = false;
    set_exits();
    uc_ctl_remove_cache(uc, address, address + 2);
  }

  // Every engine page that holds a granule of some register block becomes one
  // memory-mapped I/O region; consecutive pages are merged.
  void map_register_blocks() {
    uint32_t page = 0;
    check(uc_ctl_get_page_size(uc, &page), "page size");
    std::vector<uint32_t> pages;
    for (const detail::Peripheral* p : k.bus.blocks()) {
      const uint32_t first = p->info().base & ~(page - 1);
      for (uint32_t a = first; a < p->info().base + p->info().size; a += page) pages.push_back(a);
    }
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    for (size_t i = 0; i < pages.size();) {
      size_t j = i + 1;
      while (j < pages.size() && pages[j] == pages[j - 1] + page) ++j;
      const uint32_t base = pages[i];
      const uint32_t size = static_cast<uint32_t>(j - i) * page;
      regions.push_back(std::make_unique<MmioRegion>(MmioRegion{this, base}));
      check(uc_mmio_map(uc, base, size, &Impl::mmio_read, regions.back().get(), &Impl::mmio_write,
                        regions.back().get()),
            "map register blocks");
      i = j;
    }
  }

  // System memory, read-only, in whole engine pages (what lies beyond its
  // 2 KB in the last page reads as zero).
  void map_system_memory() {
    uint32_t page = 0;
    check(uc_ctl_get_page_size(uc, &page), "page size");
    const auto image = detail::system_memory_image();
    const uint32_t base = detail::kSystemMemoryBase & ~(page - 1);
    const uint32_t end = (detail::kSystemMemoryBase + detail::kSystemMemorySize + page - 1) & ~(page - 1);
    system_memory.assign(end - base, 0);
    system_memory_base = base;
    std::copy(image.begin(), image.end(), system_memory.begin() + (detail::kSystemMemoryBase - base));
    check(uc_mem_map_ptr(uc, base, end - base, UC_PROT_READ, system_memory.data()), "map system memory");
  }
  const uint8_t* system_byte(uint32_t address) const {
    const uint32_t offset = address - detail::kSystemMemoryBase;
    if (offset >= detail::kSystemMemorySize) return nullptr;
    return system_memory.data() + (detail::kSystemMemoryBase - system_memory_base) + offset;
  }

  // ---- hooks (called by the engine) ----

  static uint64_t mmio_read(uc_engine* /*uc*/, uint64_t offset, unsigned size, void* user) {
    auto* r = static_cast<MmioRegion*>(user);
    const uint32_t address = r->base + static_cast<uint32_t>(offset);
    Impl& m = *r->self;
    if (m.k.bus.at(address) == nullptr) {
      m.fault_at_block_end();
      return 0;
    }
    const uint32_t v = m.k.bus.read(address, size);
    if (m.observer != nullptr) m.observer->on_access(address, size, false, v, 0);
    return v;
  }

  static void mmio_write(uc_engine* /*uc*/, uint64_t offset, unsigned size, uint64_t value,
                         void* user) {
    auto* r = static_cast<MmioRegion*>(user);
    const uint32_t address = r->base + static_cast<uint32_t>(offset);
    Impl& m = *r->self;
    if (m.k.bus.at(address) == nullptr) {
      m.fault_at_block_end();
      return;
    }
    const bool was_due = m.interrupt_due();
    if (m.observer != nullptr) {
      m.observer->on_access(address, size, true, static_cast<uint32_t>(value), m.next_store());
    }
    m.k.write_register(address, size, static_cast<uint32_t>(value));
    if (!was_due && m.interrupt_due()) m.stop_after_store(address, size, static_cast<uint32_t>(value));
  }

  static void on_memory(uc_engine* /*uc*/, uc_mem_type type, uint64_t address, int size,
                        int64_t value, void* user) {
    auto& m = *static_cast<Impl*>(user);
    if (m.observer == nullptr) return;
    const bool write = type == UC_MEM_WRITE;
    m.observer->on_access(static_cast<uint32_t>(address), static_cast<unsigned>(size), write,
                          write ? static_cast<uint32_t>(value) : 0, write ? m.next_store() : 0);
  }

  static void on_interrupt(uc_engine* uc, uint32_t intno, void* user) {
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

  static void on_block(uc_engine* uc, uint64_t address, uint32_t size, void* user) {
    static_cast<Impl*>(user)->block(uc, static_cast<uint32_t>(address), size);
  }

  void fault_at_block_end() {
    bus_fault = true;
    uc_emu_stop(uc);
  }

  BlockShape& shape_slot(uint32_t address) {
    if (address - kFlashBase < kFlashSize) return flash_shapes[(address - kFlashBase) / 2];
    if (address < kFlashSize) return flash_shapes[address / 2];
    return other_shapes[address];
  }

  const BlockShape& shape(uint32_t address, uint32_t size) {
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

  // Whether `address` may lie inside the IT block of an IT instruction
  // shortly before it (halfwords that only look like one count too).
  bool it_may_cover(uint32_t address) const {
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

  // A Thumb instruction: its halfwords, length and cycles.
  struct Instruction {
    uint16_t h = 0, h2 = 0;
    uint32_t length = 2;
    uint32_t cycles = 0;
  };
  std::optional<Instruction> instruction_at(uint32_t a) const {
    Instruction i;
    if (!read_memory(a, &i.h, 2)) return std::nullopt;
    if (thumb::is_wide(i.h)) {
      read_memory(a + 2, &i.h2, 2);
      i.length = 4;
    }
    i.cycles = kCyclesPerInstruction + thumb::data_cycles(i.h, i.h2);
    return i;
  }

  Instruction first_instruction(uint32_t address) const {
    return instruction_at(address).value_or(Instruction{0, 0, 2, kCyclesPerInstruction});
  }

  // A register write made an interrupt due: the engine stops right after the
  // access, and the store that made it, found in the running block by the
  // address and value it writes with the registers as they are now, gives
  // where the core goes on, and with which IT state (followed from the state
  // the block started with through the block's IT instructions). Two stores
  // the search cannot tell apart let the block finish instead.
  void stop_after_store(uint32_t address, unsigned size, uint32_t value) {
    if (single || !running.active) return;
    const uint32_t mask = size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    uint32_t it = running.it;
    std::optional<Cut> found;
    for (uint32_t a = running.address; a < running.address + running.size;) {
      const auto i = instruction_at(a);
      if (!i) return;
      const auto target = thumb::store_target(i->h, i->h2, [this](unsigned n) { return reg(static_cast<CoreReg>(n)); });
      it = it == 0 && thumb::is_it(i->h) ? (i->h & 0xFFu) : thumb::it_advance(it);
      if (target && target->address == address && target->bytes == size && (target->value & mask) == (value & mask)) {
        if (found) return;
        found = Cut{a + i->length, it};
      }
      a += i->length;
    }
    if (found) {
      cut_at = found;
      uc_emu_stop(uc);
    }
  }

  // The running block stopped in front of `resume`: only the instructions
  // before it ran.
  void cut_running(uint32_t resume) {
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
    pending_cycles = c;
    next_in_line = resume;
  }

  // At `address` other than straight after the last block: a branch was taken
  // to here, and the pipeline's refill is the branch's, before this boundary.
  void arrive(uint32_t address) {
    if (address == next_in_line) return;
    pending_cycles += kBranchRefillCycles;
    next_in_line = address;
  }

  // The last block's cycles pass.
  void settle() {
    running.active = false;
    if (pending_cycles == 0) return;
    cycles += pending_cycles;
    k.advance(pending_cycles);
    pending_cycles = 0;
  }

  void fire_at_boundary() {
    if (k.now() >= k.scheduler().next()) k.fire_due();
  }

  // The address of the first instruction boundary inside the block at
  // `address` at or after which the next device event is due, if there is one.
  std::optional<uint32_t> event_boundary(uint32_t address, const BlockShape& s) const {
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

  void arm_split(uint32_t address, uint32_t boundary) {
    split = Split{address, boundary, true};
    set_exits();
    uc_ctl_remove_cache(uc, address, boundary);
  }

  void disarm_split() {
    if (split.exit == 0) return;
    const Split s = split;
    split = Split{};
    set_exits();
    uc_ctl_remove_cache(uc, s.block, s.exit);
  }

  bool primask() const {
    if (primask_known) return primask_shadow;
    uint32_t v = 0;
    uc_reg_read(uc, UC_ARM_REG_PRIMASK, &v);
    const bool on = (v & 1) != 0;
    // Inside a block that may change it, the value holds for this access only.
    if (!(running.active && running.masks)) {
      primask_shadow = on;
      primask_known = true;
    }
    return on;
  }

  bool interrupt_due() const { return k.nvic.candidate() && k.nvic.select(primask()) >= 0; }

  void block(uc_engine* engine, uint32_t address, uint32_t size) {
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
        !halted)
      repeats(address);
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
  }

  // The engine does not keep the PC exact within a block, so the observer's
  // store is found by counting: the block's n-th store is made by the
  // instruction whose stored words take the count there.
  void observe_stores(uint32_t address, uint32_t n) {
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
  // The instruction making the store about to be reported.
  uint32_t next_store() {
    if (running_stores == nullptr) return 0;
    uint32_t seen = 0;
    const uint32_t write = running_writes++;
    for (const auto& [instruction, words] : running_stores->words) {
      seen += words;
      if (seen > write) return instruction;
    }
    return 0;
  }

  // The whole state at the start of a block: the registers, SRAM and what this
  // core keeps of its own (where the last block ended, the halt). The shallowest
  // block the image keeps coming back to is watched, as on the native core.
  void repeats(uint32_t address) {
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
    }
  }

  void advance(uint32_t c) {
    cycles += c;
    k.advance(c);
    if (k.now() >= k.scheduler().next()) k.fire_due();
  }

  void halt(uint32_t address) {
    halted = true;
    halt_depth = k.nvic.depth();
    k.set_halt(function_at(address), k.nvic.current());
  }

  std::string function_at(uint32_t address) const {
    if (const Symbol* f = image.function_at(address)) return f->demangled;
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", address);
    return buf;
  }

  // ---- registers and memory ----

  uint32_t reg(CoreReg r) const {
    uint32_t v = 0;
    uc_reg_read(uc, uc_reg_of(r), &v);
    return v;
  }

  void set_reg(CoreReg r, uint32_t v) {
    if (r == CoreReg::Primask) primask_known = false;
    uc_reg_write(uc, uc_reg_of(r), &v);
  }

  uint8_t* direct(uint32_t address, size_t size) const {
    auto* f = const_cast<uint8_t*>(flash.data());
    auto* s = const_cast<uint8_t*>(ram.data());
    if (address >= kFlashBase && address - kFlashBase + size <= kFlashSize) return f + (address - kFlashBase);
    if (address < kFlashSize && address + size <= kFlashSize) return f + address;
    if (address >= kRamBase && address - kRamBase + size <= kRamSize) return s + (address - kRamBase);
    return nullptr;
  }

  bool read_memory(uint32_t address, void* data, size_t size) const {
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

  bool write_memory(uint32_t address, const void* data, size_t size) {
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

  uint32_t word(uint32_t address) const {
    uint32_t v = 0;
    read_memory(address, &v, 4);
    return v;
  }

  // ---- exceptions ----

  void enter(int e) {
    const uint32_t xpsr = reg(CoreReg::Xpsr);
    uint32_t sp = reg(CoreReg::Sp) - 32;
    const bool pad = (k.scb.ccr() & kCcrStkAlign) != 0 && (sp & 4) != 0;
    if (pad) sp -= 4;
    const uint32_t frame[8] = {reg(CoreReg::R0), reg(CoreReg::R1), reg(CoreReg::R2),
                               reg(CoreReg::R3), reg(CoreReg::R12), reg(CoreReg::Lr),
                               reg(CoreReg::Pc), xpsr | (pad ? kXpsrAlign : 0)};
    if (!write_memory(sp, frame, sizeof frame)) {
      lock_up("stacking outside SRAM");
      return;
    }
    set_reg(CoreReg::Sp, sp);
    dispatch(e, CoreCosts::kExceptionEntry);
  }

  // Into the handler of `e` over the frame on the stack, which its EXC_RETURN
  // returns through.
  void dispatch(int e, uint32_t cost) {
    set_reg(CoreReg::Lr, k.nvic.depth() == 0 ? 0xFFFFFFF9u : 0xFFFFFFF1u);
    set_reg(CoreReg::Xpsr,
            (reg(CoreReg::Xpsr) & ~(kXpsrIt | kXpsrIpsr)) | kXpsrThumb | static_cast<uint32_t>(e));
    set_reg(CoreReg::Pc, word(k.scb.vtor() + 4u * static_cast<uint32_t>(e)) & ~1u);
    next_in_line = reg(CoreReg::Pc);  // the entry's cycles include the handler's fetch
    k.nvic.activate(e);
    k.count_entry(e);
    advance(cost);
    if (observer != nullptr) observer->on_exception_entry(e);
  }

  // A branch to `exc_return` (bit 0 reads clear) from the handler of the
  // active exception. In thread mode it is a branch into never-execute
  // addresses; in handler mode a value that does not fit the nesting (0xF1
  // returns to a handler, 0xF9 and 0xFD from the last one) is an invalid
  // return. Both fault. An exception due at the return is entered straight
  // from it, the frame kept (a tail chain).
  void leave(uint32_t exc_return) {
    const int e = k.nvic.current();
    const uint32_t low = exc_return & 0xFu;
    if (e == 0 || (exc_return & kExcReturnMask) != kExcReturnMask) {
      fault(e == 0 ? detail::kMemManage : detail::kUsageFault);
      return;
    }
    if (k.nvic.depth() > 1 ? low != 0x0 : (low != 0x8 && low != 0xC)) {
      fault(detail::kUsageFault);
      return;
    }
    k.nvic.deactivate(e);
    if (observer != nullptr) observer->on_exception_return(e);
    if (interrupt_due()) {
      dispatch(k.nvic.select(primask()), CoreCosts::kTailChain);
      return;
    }
    uint32_t sp = reg(CoreReg::Sp);
    uint32_t frame[8] = {};
    if (!read_memory(sp, frame, sizeof frame)) {
      lock_up("unstacking outside SRAM");
      return;
    }
    set_reg(CoreReg::R0, frame[0]);
    set_reg(CoreReg::R1, frame[1]);
    set_reg(CoreReg::R2, frame[2]);
    set_reg(CoreReg::R3, frame[3]);
    set_reg(CoreReg::R12, frame[4]);
    set_reg(CoreReg::Lr, frame[5]);
    set_reg(CoreReg::Pc, frame[6] & ~1u);
    next_in_line = frame[6] & ~1u;  // the return's cycles include the fetch
    set_reg(CoreReg::Xpsr, (frame[7] & ~kXpsrAlign) | kXpsrThumb);
    sp += 32 + ((frame[7] & kXpsrAlign) ? 4 : 0);
    set_reg(CoreReg::Sp, sp);
    advance(CoreCosts::kExceptionExit);
  }

  void fault(int e) {
    if (k.nvic.active(detail::kHardFault) || k.nvic.active(detail::kNmi)) {
      lock_up("lockup");
      return;
    }
    k.nvic.raise(e);
  }

  void lock_up(const char* what) {
    locked_up = true;
    halted = true;
    halt_depth = k.nvic.depth();
    k.set_halt(function_at(reg(CoreReg::Pc)) + " (" + what + ")", k.nvic.current());
  }

  // ---- running ----

  bool single = false;
  bool stepped = false;  // the step's one instruction was announced

  Stop run(Picos until, bool one) {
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
        if (k.now() >= k.scheduler().next()) k.fire_due();
        continue;
      }
      if (interrupt_due()) {
        enter(k.nvic.select(primask()));
        continue;
      }
      exc_return = bus_fault = usage_fault = false;
      const uint32_t pc = reg(CoreReg::Pc);
      cut_at.reset();
      stepped = false;
      const uc_err err = uc_emu_start(uc, pc | 1, 0, 0, single ? 1 : 0);
      if (split.arming) {
        split.arming = false;
      } else {
        disarm_split();
      }
      bool watched = false;
      if (cut_at) {
        set_reg(CoreReg::Pc, cut_at->resume | 1);  // bit 0 keeps the Thumb state
        set_reg(CoreReg::Xpsr, (reg(CoreReg::Xpsr) & ~kXpsrIt) | thumb::xpsr_it(cut_at->it));
        cut_running(cut_at->resume);
        watch_hit.reset();
      } else if (err == UC_ERR_OK && !exc_return && !bus_fault && !usage_fault) {
        watched = stop_at_watched_access();
      }
      watch_hit.reset();
      settle();
      const uint32_t now_pc = reg(CoreReg::Pc);
      if (exc_return || (now_pc & kExcReturnMask) == kExcReturnMask) {
        leave(now_pc);
      } else if (err == UC_ERR_READ_UNMAPPED || err == UC_ERR_WRITE_UNMAPPED ||
                 err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_WRITE_PROT ||
                 err == UC_ERR_FETCH_PROT || err == UC_ERR_READ_PROT || bus_fault) {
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
      if (rearm) put_back();
      if (watched) return Stop::Watchpoint;
      if (!exc_return && lifted == 0 && breakpoints.count(reg(CoreReg::Pc) & ~1u) != 0) return Stop::Breakpoint;
      if (single) return Stop::Stepped;
    }
  }

  // One instruction, with no breakpoint in its way and no counting block left
  // behind.
  Stop step() {
    const std::set<uint32_t> saved = breakpoints;
    disarm_split();
    set_breakpoints({});
    flush_all();
    const Stop s = run(std::numeric_limits<Picos>::max(), true);
    flush_all();
    set_breakpoints(saved);
    return s;
  }

  void set_breakpoints(const std::set<uint32_t>& addresses) {
    for (uint32_t a : breakpoints) uc_ctl_remove_cache(uc, a, a + 2);
    breakpoints.clear();
    for (uint32_t a : addresses) breakpoints.insert(a & ~1u);
    set_exits();
    for (uint32_t a : breakpoints) uc_ctl_remove_cache(uc, a, a + 2);
  }
  void flush_all() {
    uc_ctl_remove_cache(uc, 0, kFlashSize);
    uc_ctl_remove_cache(uc, kFlashBase, kFlashBase + kFlashSize);
    uc_ctl_remove_cache(uc, kRamBase, kRamBase + kRamSize);
  }

  // ---- watchpoints ----

  // One hook on every access while watchpoints are set; the translated blocks
  // are dropped so that they are built again with it (or without it).
  void set_watchpoints(const std::vector<EmulatedCore::Watchpoint>& w) {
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

  static void on_watched_code(uc_engine* /*uc*/, uint64_t address, uint32_t /*size*/, void* user) {
    static_cast<Impl*>(user)->watch_pc = static_cast<uint32_t>(address);
  }

  static void on_watched_memory(uc_engine* engine, uc_mem_type type, uint64_t address, int size,
                                int64_t /*value*/, void* user) {
    auto& m = *static_cast<Impl*>(user);
    if (m.watch_hit || m.single) return;  // a step stops after its instruction anyway
    const bool write = type == UC_MEM_WRITE;
    const auto a = static_cast<uint32_t>(address);
    for (const auto& w : m.watchpoints) {
      if (!(write ? w.write : w.read)) continue;
      if (a >= w.address + w.length || w.address >= a + static_cast<uint32_t>(size)) continue;
      m.watch_hit = EmulatedCore::WatchHit{std::max(a, w.address), write, m.watch_pc};
      uc_emu_stop(engine);
      return;
    }
  }

  // After the engine stopped for a watched access: the engine abandoned the
  // instruction that makes it before the access (PC is still at it), as a
  // debugger expects of an ARM watchpoint, so only the instructions before it ran.
  bool stop_at_watched_access() {
    if (!watch_hit) return false;
    last_watch_hit = *std::exchange(watch_hit, std::nullopt);
    set_reg(CoreReg::Pc, last_watch_hit.instruction | 1);
    cut_running(last_watch_hit.instruction);
    return true;
  }

  void set_observer(Observer* o) {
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

  // The reset button: the blocks and the core's registers; the run it happens
  // in goes on to its end.
  void reset() {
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

  void reset_registers() {
    for (int r = static_cast<int>(CoreReg::R0); r <= static_cast<int>(CoreReg::R12); ++r) {
      set_reg(static_cast<CoreReg>(r), 0);
    }
    set_reg(CoreReg::Primask, 0);
    set_reg(CoreReg::Lr, 0xFFFFFFFFu);
    set_reg(CoreReg::Xpsr, kXpsrThumb);
    set_reg(CoreReg::Sp, word(0));
    set_reg(CoreReg::Pc, word(4) & ~1u);
  }

  void power_on() {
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
    stop_request = false;
    k.repeats.start(nullptr);
    k.repeats.set_probing(true);
  }
};

EmulatedCore::EmulatedCore(detail::Kernel& kernel, const std::string& image_path)
    : impl_(std::make_unique<Impl>(kernel, image_path)) {}
EmulatedCore::~EmulatedCore() = default;

const ElfImage& EmulatedCore::image() const { return impl_->image; }
std::string EmulatedCore::function_at(uint32_t address) const { return impl_->function_at(address); }
uint32_t EmulatedCore::reg(CoreReg r) const { return impl_->reg(r); }
// A debugger's change: no repeat spans it.
void EmulatedCore::set_reg(CoreReg r, uint32_t value) {
  impl_->k.disturb();
  impl_->set_reg(r, value);
}
bool EmulatedCore::read_memory(uint32_t address, void* data, size_t size) const {
  return impl_->read_memory(address, data, size);
}
bool EmulatedCore::write_memory(uint32_t address, const void* data, size_t size) {
  impl_->k.disturb();
  return impl_->write_memory(address, data, size);
}
EmulatedCore::Stop EmulatedCore::run(Picos until) {
  while (true) {
    // Resuming at a breakpoint executes the instruction there first.
    const uint32_t pc = impl_->reg(CoreReg::Pc) & ~1u;
    if (impl_->breakpoints.count(pc) != 0) impl_->lift(pc);
    Stop s = impl_->run(until, false);
    impl_->disarm_split();
    if (impl_->lifted != 0) impl_->put_back();
    if (s == Stop::Target || !impl_->stop_handler) return s;
    impl_->stop_handler(s);
  }
}

void EmulatedCore::set_stop_handler(std::function<void(Stop)> hold) { impl_->stop_handler = std::move(hold); }
EmulatedCore::Stop EmulatedCore::step() {
  impl_->k.disturb();
  return impl_->step();
}
void EmulatedCore::set_breakpoints(const std::set<uint32_t>& addresses) {
  impl_->set_breakpoints(addresses);
}
void EmulatedCore::set_watchpoints(const std::vector<Watchpoint>& watchpoints) {
  impl_->k.disturb();
  impl_->set_watchpoints(watchpoints);
}
EmulatedCore::WatchHit EmulatedCore::watch_hit() const { return impl_->last_watch_hit; }
void EmulatedCore::request_stop() {
  impl_->stop_request = true;
  uc_emu_stop(impl_->uc);
}
void EmulatedCore::cancel_stop() { impl_->stop_request = false; }
uint64_t EmulatedCore::instructions() const { return impl_->instructions; }
uint64_t EmulatedCore::cycles() const { return impl_->cycles; }
void EmulatedCore::set_observer(Observer* observer) { impl_->set_observer(observer); }
void EmulatedCore::power_on() { impl_->power_on(); }
// A debugger's reset: no repeat spans it.
void EmulatedCore::reset() {
  impl_->k.disturb();
  impl_->reset();
}

}  // namespace trekbox::simchip
