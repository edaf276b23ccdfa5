/*
 * Runs firmware functions on a Unicorn Cortex-M3 core with small models of the clock, flash
 * interface, GPIO and USART registers, counting instructions, branches, data accesses and
 * divisions. The constructor loads the image, maps the memories and installs the hooks; reset(),
 * call(), resume() and interrupt() prepare registers and end up in Impl::run. While the core runs,
 * on_code counts and carries out stops, on_memory counts memory data, and the register callbacks
 * serve the models and record writes and pin edges. The models raise no interrupts: a handler runs
 * when interrupt() is called.
 */
#include "machine.h"

#include <unicorn/unicorn.h>

#include <array>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace trekbox::bench {
namespace {

// Return address given to a called function: the chip's system memory, which
// the firmware never runs. The run ends when the core gets there.
constexpr uint32_t kReturnAddress = 0x1FFFF000;

constexpr uint32_t kRcc = 0x40021000, kFlashIf = 0x40022000;
constexpr uint32_t kGpioA = 0x40010800, kGpioB = 0x40010C00, kAfio = 0x40010000;
constexpr uint32_t kUsart1 = 0x40013800, kUsart2 = 0x40004400;

// Endless loops the firmware ends in when something is wrong.
constexpr std::array<const char*, 6> kHaltSites = {"HardFault_Handler", "MemManage_Handler",
                                                   "BusFault_Handler",  "UsageFault_Handler",
                                                   "Default_Handler",   "__assert_func"};

// User data of the register callbacks: Unicorn passes offsets from the start of a mapping, and
// `base` turns them back into absolute addresses.
struct Region {
  Machine::Impl* m;
  uint32_t base;
};

}  // namespace

// Meant for two snapshots of the same rising counters, the earlier one in `o`; the unsigned fields
// would wrap otherwise.
Counts Counts::operator-(const Counts& o) const {
  return Counts{instructions - o.instructions, branches - o.branches, ram - o.ram,
                flash_data - o.flash_data,     apb1 - o.apb1,         apb2 - o.apb2,
                ahb - o.ahb,                   ppb - o.ppb,           divides - o.divides};
}

std::string RunResult::describe() const {
  std::ostringstream out;
  switch (stop) {
    case Stop::Returned: out << "returned"; break;
    case Stop::Condition: out << "stopped at its condition"; break;
    case Stop::Limit: out << "instruction limit reached"; break;
    case Stop::Halted: out << "halted in " << detail; break;
    case Stop::Error: out << "emulation error: " << detail; break;
  }
  // std::hex comes after the instruction count, which is therefore printed in decimal.
  out << " after " << counts.instructions << " instructions, pc 0x" << std::hex << pc;
  return out.str();
}

// Unicorn holds raw pointers to flash, ram and sysmem, and the hooks hold the address of this
// object. The vectors must not be resized and the object must not move while the engine is open.
struct Machine::Impl {
  const ElfImage& image;
  MachineOptions options;
  uc_engine* uc = nullptr;
  // 0xFF is what erased flash reads as, so gaps in the image look unprogrammed.
  std::vector<uint8_t> flash = std::vector<uint8_t>(kFlashSize, 0xFF);
  std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize, 0);
  std::vector<uint8_t> sysmem = std::vector<uint8_t>(0x1000, 0);

  // Peripheral state.
  std::map<uint32_t, uint32_t> regs;  // plain storage, by word address
  // Bits 0 and 1 of 0x83 are the internal oscillator's enable and ready bits. reset_peripherals()
  // repeats these starting values, so the two have to stay in step.
  uint32_t rcc_cr = 0x83, rcc_cfgr = 0;
  uint32_t flash_acr = 0x30;
  // A 4 in each pin's four configuration bits makes it an input, and pin_levels() gives inputs as
  // high. `levels` starts at 0xFFFF to agree with that, so the first write yields edges only for
  // pins that really change.
  struct Gpio {
    uint32_t crl = 0x44444444, crh = 0x44444444, odr = 0;
    uint16_t levels = 0xFFFF;
  } gpio[2];
  Usart usart[2];

  // Trace and counters.
  Counts counts;
  // End address of the last instruction run; 0 means unknown, and then no branch is counted.
  uint64_t prev_end = 0;
  uint32_t min_sp = 0;
  uint64_t run_start = 0;
  // Instructions the present run may execute, measured from run_start.
  uint64_t limit = 0;
  bool stop_requested = false;
  Stop stop_reason = Stop::Returned;
  std::string stop_detail;
  std::function<bool(const RegWrite&)> write_stop;
  uint32_t pc_stop = 0;
  std::vector<RegWrite> writes;
  std::vector<PinEdge> edges;
  // Word addresses touched outside the modelled blocks. Such registers still work as plain
  // storage.
  std::set<uint32_t> unmodelled;
  // Half-open: `end` is the first address after the function.
  struct Range {
    uint32_t begin, end;
    const char* name;
  };
  std::vector<Range> halts;
  Region periph_region{this, 0x40000000};
  Region system_region{this, 0xE0000000};

  Impl(const ElfImage& img, MachineOptions opt) : image(img), options(opt) {}

  // Stopping inside a peripheral access would make the core repeat the access
  // on resume, so a stop is only noted there and carried out by the code hook
  // before the next instruction.
  void request_stop(Stop reason, std::string detail = {}, bool now = true) {
    // The first reason wins, so a later request cannot replace the one that is reported.
    if (stop_requested) return;
    stop_requested = true;
    stop_reason = reason;
    stop_detail = std::move(detail);
    if (now) uc_emu_stop(uc);
  }

  // ---- peripheral models ----
  static uint16_t pin_levels(const Gpio& g) {
    uint16_t levels = 0;
    for (int pin = 0; pin < 16; ++pin) {
      // Four bits per pin, the low two being the mode, where 0 is input. Pin 9 is found in crh,
      // shifted right by 4.
      uint32_t cfg = ((pin < 8 ? g.crl : g.crh) >> ((pin % 8) * 4)) & 0xF;
      bool output = (cfg & 0x3) != 0;
      bool level = output ? ((g.odr >> pin) & 1) != 0 : true;
      levels |= static_cast<uint16_t>(level) << pin;
    }
    return levels;
  }

  // Called after each GPIO register write, since a configuration write can move a pin too: turning
  // an input into an output whose ODR bit is 0 gives a falling edge. Pins changed by one write
  // share one instruction count.
  void update_pins(int port) {
    Gpio& g = gpio[port];
    uint16_t now = pin_levels(g);
    uint16_t changed = now ^ g.levels;
    for (int pin = 0; pin < 16; ++pin)
      if (changed & (1u << pin))
        edges.push_back(PinEdge{counts.instructions, static_cast<char>('A' + port), pin,
                                ((now >> pin) & 1) != 0});
    g.levels = now;
  }

  // Expects a base with the offset already masked off; nullptr means the address is in neither
  // USART.
  Usart* usart_at(uint32_t base) {
    if (base == kUsart1) return &usart[0];
    if (base == kUsart2) return &usart[1];
    return nullptr;
  }

  static bool known_block(uint32_t a) {
    auto in = [a](uint32_t base, uint32_t size) { return a >= base && a < base + size; };
    return in(kRcc, 0x400) || in(kFlashIf, 0x400) || in(kGpioA, 0x400) || in(kGpioB, 0x400) ||
           in(kAfio, 0x400) || in(kUsart1, 0x400) || in(kUsart2, 0x400) ||
           in(0xE000E000, 0x1000) || in(0xE000ED00, 0x100);
  }

  // Reads as the firmware sees them, side effects included. `a` must be word-aligned; mmio_read()
  // picks the bytes of a narrow access.
  uint32_t read_word(uint32_t a) {
    if (!known_block(a)) unmodelled.insert(a);
    if (a == kRcc) {
      // Ready bits are worked out from the enable bits at each read, so a polling loop ends at
      // once. With a crystal, CR 0x01010083 and the PLL fed from HSE, the result is 0x03030083.
      // Without a crystal HSERDY and PLLRDY stay 0, which takes the firmware down its fallback
      // path.
      uint32_t v = rcc_cr & ~((1u << 1) | (1u << 17) | (1u << 25));
      if (rcc_cr & (1u << 0)) v |= 1u << 1;                            // HSIRDY
      bool hse = (rcc_cr & (1u << 16)) && options.crystal;
      if (hse) v |= 1u << 17;                                          // HSERDY
      bool pll_src_hse = (rcc_cfgr >> 16) & 1;
      if ((rcc_cr & (1u << 24)) && (!pll_src_hse || hse)) v |= 1u << 25;  // PLLRDY
      return v;
    }
    if (a == kRcc + 4) {
      // The switch status follows the requested source only once that source is ready. Until then
      // it reports 0, the internal oscillator.
      uint32_t cr = read_word(kRcc);
      uint32_t sw = rcc_cfgr & 3, sws = 0;
      if (sw == 1 && (cr & (1u << 17))) sws = 1;
      if (sw == 2 && (cr & (1u << 25))) sws = 2;
      return (rcc_cfgr & ~0xCu) | (sws << 2);
    }
    // The prefetch status (bit 5) mirrors the enable bit (bit 4).
    if (a == kFlashIf) return (flash_acr & ~0x20u) | ((flash_acr & 0x10) << 1);
    for (int port = 0; port < 2; ++port) {
      uint32_t base = port ? kGpioB : kGpioA;
      Gpio& g = gpio[port];
      if (a == base + 0x00) return g.crl;
      if (a == base + 0x04) return g.crh;
      if (a == base + 0x08) return g.levels;
      if (a == base + 0x0C) return g.odr;
      // The set/reset registers are write-only and read as 0.
      if (a == base + 0x10 || a == base + 0x14) return 0;
    }
    if (Usart* u = usart_at(a & ~0xFFu); u && (a & 0xFF) <= 0x18) {
      switch (a & 0xFF) {
        // 0xC0 is TXE and TC, always set, so a sender never waits. 0x20 is RXNE and 0x08 the
        // overrun flag.
        case 0x00: return 0xC0u | (u->rxne ? 0x20u : 0) | (u->ore ? 0x08u : 0);
        // Taking the byte clears both flags, which is why raw_word() must not come through here.
        case 0x04: {
          uint8_t b = u->rx;
          u->rxne = false;
          u->ore = false;
          return b;
        }
        case 0x08: return u->brr;
        case 0x0C: return u->cr1;
        case 0x10: return u->cr2;
        case 0x14: return u->cr3;
        case 0x18: return u->gtpr;
      }
    }
    auto it = regs.find(a);
    return it == regs.end() ? 0 : it->second;
  }

  // Register contents without side effects, for merging narrow writes.
  uint32_t raw_word(uint32_t a) {
    if (a == kRcc) return rcc_cr;
    if (a == kRcc + 4) return rcc_cfgr;
    if (a == kFlashIf) return flash_acr;
    for (int port = 0; port < 2; ++port) {
      uint32_t base = port ? kGpioB : kGpioA;
      if (a == base + 0x00) return gpio[port].crl;
      if (a == base + 0x04) return gpio[port].crh;
      if (a == base + 0x0C) return gpio[port].odr;
      // Merging with 0 makes a narrow write to a set/reset register act only on the bits it
      // carries.
      if (a == base + 0x08 || a == base + 0x10 || a == base + 0x14) return 0;
    }
    if (Usart* u = usart_at(a & ~0xFFu)) {
      switch (a & 0xFF) {
        case 0x08: return u->brr;
        case 0x0C: return u->cr1;
        case 0x10: return u->cr2;
        case 0x14: return u->cr3;
        case 0x18: return u->gtpr;
        default: return 0;
      }
    }
    auto it = regs.find(a);
    return it == regs.end() ? 0 : it->second;
  }

  void write_word(uint32_t a, uint32_t v) {
    if (!known_block(a)) unmodelled.insert(a);
    if (a == kRcc) { rcc_cr = v; return; }
    if (a == kRcc + 4) { rcc_cfgr = v; return; }
    if (a == kFlashIf) { flash_acr = v; return; }
    for (int port = 0; port < 2; ++port) {
      uint32_t base = port ? kGpioB : kGpioA;
      Gpio& g = gpio[port];
      // In a BSRR write the upper half clears and the lower half sets, with set winning. From ODR
      // 0x0010, the value 0x00100020 clears bit 4 and sets bit 5, giving 0x0020. An offset that
      // matches nothing here falls through to plain storage.
      bool hit = true;
      if (a == base + 0x00) g.crl = v;
      else if (a == base + 0x04) g.crh = v;
      else if (a == base + 0x0C) g.odr = v & 0xFFFF;
      else if (a == base + 0x10) g.odr = ((g.odr & ~(v >> 16)) | v) & 0xFFFF;
      else if (a == base + 0x14) g.odr &= ~v & 0xFFFF;
      else hit = false;
      if (hit) { update_pins(port); return; }
    }
    if (Usart* u = usart_at(a & ~0xFFu); u && (a & 0xFF) <= 0x18) {
      switch (a & 0xFF) {
        case 0x00: if (!(v & 0x20)) u->rxne = false; return;  // RXNE is cleared by writing 0
        // Bytes are taken at once, without any baud-rate delay.
        case 0x04: u->sent.push_back(static_cast<uint8_t>(v)); return;
        case 0x08: u->brr = v; return;
        case 0x0C: u->cr1 = v; return;
        case 0x10: u->cr2 = v; return;
        case 0x14: u->cr3 = v; return;
        case 0x18: u->gtpr = v; return;
      }
    }
    regs[a] = v;
  }

  void count_bus(uint32_t a) {
    if (a >= 0xE0000000) ++counts.ppb;
    else if (a >= 0x40020000) ++counts.ahb;
    else if (a >= 0x40010000) ++counts.apb2;
    else ++counts.apb1;
  }

  // Fetches the whole word and cuts out the part asked for: a halfword read at 0x40010806 takes
  // the word at 0x40010804, shifts it by 16 and keeps 16 bits.
  uint64_t mmio_read(uint32_t a, unsigned size) {
    count_bus(a);
    uint32_t word = read_word(a & ~3u);
    unsigned shift = (a & 3) * 8;
    uint64_t mask = size >= 4 ? 0xFFFFFFFFull : ((1ull << (8 * size)) - 1);
    return (word >> shift) & mask;
  }

  // Widens a narrow write to its word. Writing byte 0x12 to 0x40010801 over a CRL of 0x44444444
  // gives mask 0xFF00 and value 0x44441244. The trace holds this word address and merged value,
  // with the original size.
  void mmio_write(uint32_t a, unsigned size, uint64_t value) {
    count_bus(a);
    uint32_t wa = a & ~3u;
    unsigned shift = (a & 3) * 8;
    uint32_t mask = size >= 4 ? 0xFFFFFFFFu : static_cast<uint32_t>(((1ull << (8 * size)) - 1) << shift);
    uint32_t v = (raw_word(wa) & ~mask) | ((static_cast<uint32_t>(value) << shift) & mask);
    RegWrite w{counts.instructions, wa, v, size};
    writes.push_back(w);
    write_word(wa, v);
    // The predicate is asked after the write has taken effect. The stop is only noted, and on_code
    // ends the run before the next instruction.
    if (write_stop && write_stop(w)) request_stop(Stop::Condition, {}, false);
  }

  // Only the peripherals start over; the counters and the trace carry on.
  void reset_peripherals() {
    regs.clear();
    rcc_cr = 0x83;
    rcc_cfgr = 0;
    // This register lives in plain storage, which would read 0 without an entry.
    regs[kRcc + 0x14] = 0x14;  // AHBENR
    flash_acr = 0x30;
    gpio[0] = Gpio{};
    gpio[1] = Gpio{};
    usart[0] = Usart{};
    usart[1] = Usart{};
  }

  uint32_t reg(int r) const {
    uint32_t v = 0;
    uc_reg_read(uc, r, &v);
    return v;
  }
  void set_reg(int r, uint32_t v) { uc_reg_write(uc, r, &v); }

  // Common path of every start. Counters keep rising over the machine's life and the result is the
  // difference, while the lowest SP restarts with each run.
  RunResult run(uint32_t start_pc, uint64_t run_limit) {
    Counts before = counts;
    RunResult result;
    result.entry_sp = reg(UC_ARM_REG_SP);
    min_sp = result.entry_sp;
    run_start = counts.instructions;
    limit = run_limit;
    stop_requested = false;
    // Bit 0 selects Thumb state. The two zeros switch off Unicorn's own time and instruction
    // limits, since on_code enforces `limit`.
    uc_err err = uc_emu_start(uc, start_pc | 1u, kReturnAddress, 0, 0);
    result.counts = counts - before;
    result.min_sp = min_sp;
    result.pc = reg(UC_ARM_REG_PC);
    result.r0 = reg(UC_ARM_REG_R0);
    // Asked first, because a requested stop also leaves Unicorn with UC_ERR_OK and would pass for
    // a return.
    if (stop_requested) {
      result.stop = stop_reason;
      result.detail = stop_detail;
    } else if (err != UC_ERR_OK) {
      result.stop = Stop::Error;
      result.detail = uc_strerror(err);
    } else {
      result.stop = Stop::Returned;
    }
    return result;
  }
};

namespace {

// Called before each instruction executes. It counts the instruction first and lets stop_before
// take it back if the run has to end in front of it.
void on_code(uc_engine*, uint64_t address, uint32_t size, void* user) {
  auto& m = *static_cast<Machine::Impl*>(user);
  // A stop noted by a peripheral access takes effect here, before this
  // instruction runs; the run resumes with it.
  if (m.stop_requested) {
    uc_emu_stop(m.uc);
    return;
  }
  ++m.counts.instructions;
  // Any start other than the end of the previous instruction is a taken branch.
  if (m.prev_end != 0 && address != m.prev_end) ++m.counts.branches;
  m.prev_end = address + size;
  uint32_t pc = static_cast<uint32_t>(address);
  if (size == 4) {
    const uint8_t* p = nullptr;
    // Two bytes suffice: the first halfword tells a division. Code running from the alias at
    // address 0 is not looked up.
    if (pc >= kFlashBase && pc + 2 <= kFlashBase + kFlashSize) p = &m.flash[pc - kFlashBase];
    else if (pc >= kRamBase && pc + 2 <= kRamBase + kRamSize) p = &m.ram[pc - kRamBase];
    if (p) {
      uint16_t hw = static_cast<uint16_t>(p[0] | (p[1] << 8));
      if ((hw & 0xFFF0) == 0xFB90 || (hw & 0xFFF0) == 0xFBB0) ++m.counts.divides;
    }
  }
  // SP as the previous instructions left it; a push shows up at the following instruction.
  uint32_t sp = m.reg(UC_ARM_REG_SP);
  if (sp < m.min_sp) m.min_sp = sp;
  // Stops decided here leave this instruction unexecuted and uncounted.
  auto stop_before = [&](Stop reason, std::string detail = {}) {
    --m.counts.instructions;
    // With no previous end, the run that continues here does not count its first instruction as a
    // branch target.
    m.prev_end = 0;
    m.request_stop(reason, std::move(detail));
  };
  // The count is 1 at a run's first instruction, so resume() can leave the stop address instead of
  // stopping there again.
  if (m.pc_stop != 0 && pc == m.pc_stop && m.counts.instructions - m.run_start > 1)
    return stop_before(Stop::Condition);
  for (const auto& h : m.halts)
    if (pc >= h.begin && pc < h.end) return stop_before(Stop::Halted, h.name);
  // With a limit of 100, the 101st instruction is the one refused, so exactly 100 execute.
  if (m.counts.instructions - m.run_start > m.limit) return stop_before(Stop::Limit);
}

// The hook's range ends below the peripherals, whose accesses count_bus() counts. Reads through
// the flash alias at 0 count as flash too.
void on_memory(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* user) {
  auto& m = *static_cast<Machine::Impl*>(user);
  uint32_t a = static_cast<uint32_t>(address);
  if (a >= kRamBase && a < kRamBase + kRamSize) ++m.counts.ram;
  else if (a < kFlashBase + kFlashSize) ++m.counts.flash_data;
}

uint64_t on_mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
  auto* r = static_cast<Region*>(user);
  return r->m->mmio_read(r->base + static_cast<uint32_t>(offset), size);
}

void on_mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  auto* r = static_cast<Region*>(user);
  r->m->mmio_write(r->base + static_cast<uint32_t>(offset), size, value);
}

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
}

}  // namespace

// Sets up an engine that can already call(): RAM is zero and SP is at the top of the stack. A
// failing Unicorn step throws.
Machine::Machine(const ElfImage& image, MachineOptions options)
    : image_(image), impl_(std::make_unique<Impl>(image, options)) {
  Impl& m = *impl_;
  for (const auto& seg : image.segments()) {
    if (seg.bytes.empty()) continue;
    // The load address is used, not the run address: initial values of variables sit in flash
    // until the start-up code copies them.
    uint32_t a = seg.load_address;
    if (a >= kFlashBase && a + seg.bytes.size() <= kFlashBase + kFlashSize)
      std::memcpy(&m.flash[a - kFlashBase], seg.bytes.data(), seg.bytes.size());
    else if (a >= kRamBase && a + seg.bytes.size() <= kRamBase + kRamSize)
      continue;  // loaded into RAM by a debugger; applied at every reset
    else if (!seg.bytes.empty())
      throw std::runtime_error("image segment at 0x" + std::to_string(a) + " lies outside flash");
  }
  // A symbol without a size still covers 2 bytes, so arriving at its first instruction is noticed.
  for (const char* name : kHaltSites)
    if (auto s = image.symbol(name)) m.halts.push_back({s->address, s->address + std::max(s->size, 2u), name});

  check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &m.uc), "uc_open");
  check(uc_ctl_set_cpu_model(m.uc, UC_CPU_ARM_CORTEX_M3), "cpu model");
  // Both mappings share one buffer, so the image appears at 0, as when booting from flash, and at
  // its own address.
  check(uc_mem_map_ptr(m.uc, 0x00000000, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, m.flash.data()),
        "flash alias");
  check(uc_mem_map_ptr(m.uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, m.flash.data()),
        "flash");
  check(uc_mem_map_ptr(m.uc, kRamBase, kRamSize, UC_PROT_ALL, m.ram.data()), "ram");
  check(uc_mem_map_ptr(m.uc, kReturnAddress, m.sysmem.size(), UC_PROT_ALL, m.sysmem.data()),
        "system memory");
  // Covers 0x40000000 to 0x4002FFFF, which takes in APB1, APB2 and the AHB blocks modelled here.
  check(uc_mmio_map(m.uc, 0x40000000, 0x30000, on_mmio_read, &m.periph_region, on_mmio_write,
                    &m.periph_region),
        "peripherals");
  check(uc_mmio_map(m.uc, 0xE0000000, 0x100000, on_mmio_read, &m.system_region, on_mmio_write,
                    &m.system_region),
        "system control space");
  uc_hook hook;
  // A begin above the end (1, 0) tells Unicorn to hook all addresses.
  check(uc_hook_add(m.uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_code), &m, 1, 0), "code hook");
  check(uc_hook_add(m.uc, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                    reinterpret_cast<void*>(on_memory), &m, 0, 0x3FFFFFFF),
        "memory hook");
  m.reset_peripherals();
  m.set_reg(UC_ARM_REG_SP, kStackTop);
}

// The engine is closed before impl_ frees the buffers it points into.
Machine::~Machine() {
  if (impl_->uc) uc_close(impl_->uc);
}

// Starts like the hardware: the first two words of the vector table give SP and the entry point.
// RAM is cleared first and then gets the segments that load there. Counters and trace are not
// reset.
RunResult Machine::reset(uint64_t limit) {
  Impl& m = *impl_;
  std::fill(m.ram.begin(), m.ram.end(), 0);
  for (const auto& seg : image_.segments())
    if (!seg.bytes.empty() && seg.load_address >= kRamBase && seg.load_address + seg.bytes.size() <= kRamBase + kRamSize)
      std::memcpy(&m.ram[seg.load_address - kRamBase], seg.bytes.data(), seg.bytes.size());
  m.reset_peripherals();
  uint32_t sp = 0, pc = 0;
  std::memcpy(&sp, &m.flash[0], 4);
  std::memcpy(&pc, &m.flash[4], 4);
  m.set_reg(UC_ARM_REG_SP, sp);
  m.set_reg(UC_ARM_REG_LR, 0xFFFFFFFF);
  m.prev_end = 0;
  return m.run(pc & ~1u, limit);
}

// Calls on the present stack and leaves the registers as the function left them. The symbol and
// the argument count are checked before a register is touched, so a throw leaves the core
// unchanged.
RunResult Machine::call(const std::string& function, std::vector<uint32_t> args, uint64_t limit) {
  Impl& m = *impl_;
  uint32_t entry = address_of(function);
  if (args.size() > 4) throw std::invalid_argument("at most four arguments");
  static constexpr int kArgRegs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3};
  for (size_t i = 0; i < args.size(); ++i) m.set_reg(kArgRegs[i], args[i]);
  m.set_reg(UC_ARM_REG_LR, kReturnAddress | 1u);
  m.prev_end = 0;
  return m.run(entry, limit);
}

// Goes on at the instruction the last stop left unexecuted.
RunResult Machine::resume(uint64_t limit) {
  Impl& m = *impl_;
  return m.run(m.reg(UC_ARM_REG_PC), limit);
}

// Runs a handler as a plain call between two runs, then restores the core's registers. What it did
// to memory, peripherals, counters and trace stays.
RunResult Machine::interrupt(const std::string& handler, uint64_t limit) {
  Impl& m = *impl_;
  uc_context* saved = nullptr;
  check(uc_context_alloc(m.uc, &saved), "context");
  check(uc_context_save(m.uc, saved), "context save");
  uint32_t sp = m.reg(UC_ARM_REG_SP);
  uint64_t prev_end = m.prev_end;
  // Makes room for the exception frame as the core would, aligned to 8 and 32 bytes deep, without
  // filling it in. From 0x20004FEC this gives 0x20004FC8.
  m.set_reg(UC_ARM_REG_SP, (sp & ~7u) - 32);
  // The interrupted run's stop conditions do not apply inside the handler.
  auto write_stop = std::move(m.write_stop);
  m.write_stop = nullptr;
  uint32_t pc_stop = std::exchange(m.pc_stop, 0u);
  RunResult r = call(handler, {}, limit);
  m.write_stop = std::move(write_stop);
  m.pc_stop = pc_stop;
  // Reporting the interrupted SP makes entry_sp - min_sp include the frame and its padding.
  r.entry_sp = sp;
  uc_context_restore(m.uc, saved);
  uc_context_free(saved);
  // The interrupted code goes on where it was, which must not look like a branch.
  m.prev_end = prev_end;
  return r;
}

// An empty function removes the condition.
void Machine::stop_on_write(std::function<bool(const RegWrite&)> predicate) {
  impl_->write_stop = std::move(predicate);
}
// Address 0 removes the stop.
void Machine::stop_at(uint32_t address) { impl_->pc_stop = address; }

bool Machine::has(const std::string& symbol) const { return image_.symbol(symbol).has_value(); }

uint32_t Machine::address_of(const std::string& symbol) const {
  auto s = image_.symbol(symbol);
  if (!s) throw std::runtime_error(symbol + " is not in the image");
  return s->address;
}

// Goes straight to the buffer, so it is not counted or traced. Only RAM is accepted.
void Machine::write_memory(uint32_t address, const void* data, size_t size) {
  if (address < kRamBase || address + size > kRamBase + kRamSize)
    throw std::out_of_range("write outside RAM");
  std::memcpy(&impl_->ram[address - kRamBase], data, size);
}

void Machine::read_memory(uint32_t address, void* data, size_t size) const {
  if (address >= kRamBase && address + size <= kRamBase + kRamSize)
    std::memcpy(data, &impl_->ram[address - kRamBase], size);
  else if (address >= kFlashBase && address + size <= kFlashBase + kFlashSize)
    std::memcpy(data, &impl_->flash[address - kFlashBase], size);
  else
    throw std::out_of_range("read outside RAM and flash");
}

void Machine::write_global(const std::string& symbol, const void* data, size_t size) {
  auto s = image_.symbol(symbol);
  if (!s) throw std::runtime_error(symbol + " is not in the image");
  if (s->size != 0 && size > s->size) throw std::out_of_range("data larger than " + symbol);
  write_memory(s->address, data, size);
}

uint32_t Machine::read_global_u32(const std::string& symbol) const {
  auto s = image_.symbol(symbol);
  if (!s) throw std::runtime_error(symbol + " is not in the image");
  // Zero first, so narrow globals come back zero-extended.
  uint32_t v = 0;
  read_memory(s->address, &v, s->size == 1 || s->size == 2 ? s->size : 4);
  return v;
}

void Machine::write_global_u32(const std::string& symbol, uint32_t value) {
  auto s = image_.symbol(symbol);
  if (!s) throw std::runtime_error(symbol + " is not in the image");
  // For a 1- or 2-byte global only the low bytes of `value` are stored, and its neighbours stay
  // untouched.
  write_memory(s->address, &value, s->size == 1 || s->size == 2 ? s->size : 4);
}

// Any number other than 1 selects USART2. The caller works on the live model, for example to place
// a received byte in it.
Usart& Machine::usart(int n) { return impl_->usart[n == 1 ? 0 : 1]; }
uint32_t Machine::sp() const { return impl_->reg(UC_ARM_REG_SP); }
uint32_t Machine::lr() const { return impl_->reg(UC_ARM_REG_LR); }
uint64_t Machine::instructions() const { return impl_->counts.instructions; }
// The level kept by update_pins(); any port other than 'B' is taken as A.
bool Machine::pin(char port, int pin) const {
  return ((impl_->gpio[port == 'B' ? 1 : 0].levels >> pin) & 1) != 0;
}
const std::vector<RegWrite>& Machine::writes() const { return impl_->writes; }
const std::vector<PinEdge>& Machine::edges() const { return impl_->edges; }
// Counters and the set of unmodelled addresses are kept.
void Machine::clear_trace() {
  impl_->writes.clear();
  impl_->edges.clear();
}
const std::set<uint32_t>& Machine::unmodelled() const { return impl_->unmodelled; }

}  // namespace trekbox::bench
