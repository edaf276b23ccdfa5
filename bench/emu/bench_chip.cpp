/*
 * Runs a firmware image on the emulated core and turns the core's callbacks into counts, stack
 * depths and traces. The back of contexts_ is what executes now: on_block and on_access charge it,
 * an exception entry pushes a new one, and its return moves the finished one to runs_. A block is
 * charged whole when it is reported, so on_block_cut and stamp work back to single instructions
 * through the decoded block. Device time advances through run, on which call and run_to_return
 * build with a breakpoint at the return address. The image is held by reference and must outlive
 * the object.
 */
#include "bench_chip.h"

#include "simchip/thumb.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace trekbox::bench {
namespace {

using simchip::CoreReg;
using simchip::EmulatedCore;

constexpr uint32_t kUsart1 = 0x40013800, kUsart2 = 0x40004400;
constexpr uint32_t kUsartRxne = 0x20;

bool is_usart(uint32_t base) { return base == kUsart1 || base == kUsart2; }

// Whatever is not 1 or 2 bytes counts as one word, also a symbol of size 0 or an array.
uint32_t global_size(const simchip::Symbol& s) { return s.size == 1 || s.size == 2 ? s.size : 4; }

}  // namespace

// The fields are unsigned, so o must be the earlier snapshot of the same counters or the
// differences wrap.
Counts Counts::operator-(const Counts& o) const {
  return Counts{instructions - o.instructions, branches - o.branches, ram - o.ram,
                flash_data - o.flash_data,     apb1 - o.apb1,         apb2 - o.apb2,
                ahb - o.ahb,                   ppb - o.ppb,           divides - o.divides};
}

BenchChip::BenchChip(const ElfImage& image, Options options) : image_(image) {
  // The stack grows down from the top of SRAM towards the image's data.
  for (const auto& s : image.sections()) {
    if (!s.allocated || s.address < kRamBase || s.address >= kStackTop) continue;
    // A reserved stack or heap section would lift the floor into the area where on_access looks
    // for stack stores.
    if (s.name.find("stack") != std::string::npos || s.name.find("heap") != std::string::npos) continue;
    stack_floor_ = std::max(stack_floor_, s.address + s.size);
  }
  simchip::Chip& c = chip();
  c.set_image(image.path().string());
  c.set_skipping(false);
  simchip::PowerOnOptions o;
  o.crystal = options.crystal;
  o.hse_startup = 0;
  o.pll_lock = 0;
  c.power_on(o);
  // Set before the pin observers are added, so these levels leave no edges in the trace.
  for (int p = 4; p <= 8; ++p) c.set_input_level(simchip::Port::A, p, true);
  // An edge takes the stamp left by the latest peripheral write, so on_access must have run for a
  // store before its pin change is reported.
  auto trace = [this](const simchip::PinEdge& e) {
    edges_.push_back(PinEdge{store_stamp_, e.port == simchip::Port::A ? 'A' : 'B', e.pin, e.level});
  };
  // Mask 0x01F0 is bits 4 to 8, and 0x0700 below is bits 8 to 10.
  pin_observers_.push_back(c.add_pin_observer(simchip::Port::A, 0x01F0, trace));
  pin_observers_.push_back(c.add_pin_observer(simchip::Port::B, 0x0700, trace));
  c.uart(1).device_listen(kHostBaud, [this](const simchip::UartLine::Received& r) {
    host_received_.push_back(static_cast<char>(r.byte));
    if (host_listener_) host_listener_(r);
  });
  Context thread;
  thread.entry_sp = thread.min_sp = core().reg(CoreReg::Sp);
  contexts_.push_back(thread);
  // Attached last: the callbacks use contexts_.back(), which needs the thread context in place.
  core().set_observer(this);
}

// The chip outlives this object, so each callback that captured it has to be taken off here.
BenchChip::~BenchChip() {
  simchip::Chip& c = chip();
  if (simchip::EmulatedCore* e = c.emulated_core()) {
    e->set_observer(nullptr);
    e->set_breakpoints({});
  }
  for (int id : pin_observers_) c.remove_pin_observer(id);
  c.uart(1).device_listen(kHostBaud, nullptr);
  c.set_skipping(true);
}

simchip::Chip& BenchChip::chip() const { return simchip::Chip::instance(); }
simchip::EmulatedCore& BenchChip::core() const { return *chip().emulated_core(); }

// ---- counting (called by the core) ----

const BenchChip::Decoded& BenchChip::decode(uint32_t address, uint32_t instructions) {
  Decoded& d = decoded_[address];
  // The same address can start blocks of different lengths; a different count is decoded afresh in
  // the same entry. Entries of an unordered_map keep their address when it grows, which lets
  // block_ point at one.
  if (d.instructions.size() == instructions) return d;
  d = Decoded{};
  uint32_t a = address;
  for (uint32_t i = 0; i < instructions; ++i) {
    uint16_t h = 0;
    core().read_memory(a, &h, 2);
    const uint32_t length = simchip::thumb::length(h);
    const bool divide = simchip::thumb::is_divide(h);
    d.instructions.push_back(Instruction{static_cast<uint8_t>(length), divide});
    d.divides += divide ? 1 : 0;
    a += length;
  }
  d.end = a;
  return d;
}

void BenchChip::note_sp(Context& c, uint32_t sp) const {
  if (sp < c.min_sp) c.min_sp = sp;
}

void BenchChip::on_block(uint32_t address, uint32_t /*bytes*/, uint32_t instructions) {
  Context& c = contexts_.back();
  const Decoded& d = decode(address, instructions);
  block_ = &d;
  block_address_ = address;
  block_base_ = total_instructions_;
  total_instructions_ += instructions;
  c.counts.instructions += instructions;
  c.counts.divides += d.divides;
  // A block that does not start where this context's last one ended was reached by a taken branch.
  // After three 2-byte instructions at 0x08000100, a block at 0x08000106 adds none and one at
  // 0x08000200 adds one. Zero means no predecessor. As each context has its own value, an
  // interrupt between two blocks does not look like a branch.
  if (c.next_in_line != 0 && address != c.next_in_line) ++c.counts.branches;
  c.next_in_line = d.end;
  note_sp(c, core().reg(CoreReg::Sp));
}

// Only the block's first instructions ran: the rest is taken back.
void BenchChip::on_block_cut(uint32_t address, uint32_t not_run) {
  // Exception entry and return clear block_, so a cut reported after them is ignored; it has to
  // come first.
  if (block_ == nullptr || address != block_address_ || not_run > block_->instructions.size()) return;
  Context& c = contexts_.back();
  // With 5 instructions and 2 not run, 3 stay counted, divisions among the last 2 are taken back,
  // and next_in_line becomes the fourth's address, so going on there is no branch.
  const size_t ran = block_->instructions.size() - not_run;
  uint32_t end = address;
  for (size_t i = 0; i < block_->instructions.size(); ++i) {
    const Instruction& insn = block_->instructions[i];
    if (i < ran) end += insn.length;
    else if (insn.divide) --c.counts.divides;
  }
  total_instructions_ -= not_run;
  c.counts.instructions -= not_run;
  c.next_in_line = end;
}

uint64_t BenchChip::stamp(uint32_t instruction) const {
  if (block_ == nullptr || instruction == 0) return total_instructions_;
  uint32_t a = block_address_;
  for (size_t i = 0; i < block_->instructions.size(); ++i) {
    // With block_base_ 1000 and lengths 2, 4, 2, a store at offset 6 is the third instruction and
    // gets 1003, however long the block goes on.
    if (a == instruction) return block_base_ + i + 1;
    a += block_->instructions[i].length;
  }
  return total_instructions_;
}

void BenchChip::on_access(uint32_t address, unsigned bytes, bool write, uint32_t value, uint32_t instruction) {
  Context& c = contexts_.back();
  if (address >= kRamBase && address < kStackTop) {
    ++c.counts.ram;
    // Unsigned wrap makes this a range test. Watching 0x20000102, a 4-byte access at 0x20000100
    // gives 2 and matches; one at 0x20000104 wraps to a huge value. A watched 0 matches no SRAM
    // address.
    if (watched_address_ - address < bytes) touches_.push_back(chip().now());
    // A store into the stack area reaches as deep as the stack goes, also in
    // a block that gives the stack back before it ends.
    if (write && address >= stack_floor_) note_sp(c, address);
    return;
  }
  if (address < 0x40000000) {
    ++c.counts.flash_data;
    return;
  }
  // Tested from the highest base down, so the order matters: 0x40021000 is AHB, 0x40013804 APB2
  // and 0x40004404 APB1.
  if (address >= 0xE0000000) ++c.counts.ppb;
  else if (address >= 0x40020000) ++c.counts.ahb;
  else if (address >= 0x40010000) ++c.counts.apb2;
  else ++c.counts.apb1;
  const uint32_t base = address & ~0x3FFu;
  if (is_usart(base) && contexts_.size() > 1) {
    const uint32_t reg = address & 0x3FF;
    // A data register read counts as a received byte only if the latest status read showed RXNE;
    // otherwise the value is stale.
    if (!write && reg == 0x00) usart_rxne_ = (value & kUsartRxne) != 0;
    if (!write && reg == 0x04 && usart_rxne_) {
      c.run.received = static_cast<uint8_t>(value);
      usart_rxne_ = false;
    }
    if (write && reg == 0x04) ++c.run.sent;
  }
  if (write) {
    store_stamp_ = stamp(instruction);
    writes_.push_back(RegWrite{store_stamp_, address, value, bytes});
    if (is_mark_ && contexts_.size() == 1 && is_mark_(writes_.back())) {
      // The rest of the store's block is already counted.
      Counts at = c.counts;
      // With a total of 1012 and a stamp of 1005, 7 instructions come off.
      at.instructions -= total_instructions_ - writes_.back().instr;
      marks_.push_back(Mark{writes_.back(), at, chip().now()});
    }
  }
}

void BenchChip::on_exception_entry(int exception) {
  Context c;
  c.exception = exception;
  const uint32_t sp = core().reg(CoreReg::Sp);
  uint32_t frame_xpsr = 0;
  core().read_memory(sp + 28, &frame_xpsr, 4);
  // The core has already stacked eight words, with xPSR at offset 28. Its bit 9 tells that a
  // padding word was added to align the stack to 8 bytes. From 0x20004FF4 the frame starts at
  // 0x20004FD0, and adding 32 + 4 gives 0x20004FF4 again.
  c.entry_sp = sp + 32 + ((frame_xpsr & (1u << 9)) ? 4 : 0);
  c.min_sp = sp;
  c.run.exception = exception;
  for (const auto& [name, size] : watched_) {
    // Zeroed first, so a 1- or 2-byte global is zero-extended.
    uint32_t v = 0;
    core().read_memory(address_of(name), &v, size);
    c.run.at_entry.push_back(v);
  }
  // A status read by the interrupted handler must not credit this one with a byte.
  usart_rxne_ = false;
  block_ = nullptr;
  contexts_.push_back(std::move(c));
}

void BenchChip::on_exception_return(int /*exception*/) {
  // The thread context at the bottom is never popped.
  if (contexts_.size() < 2) return;
  Context c = std::move(contexts_.back());
  contexts_.pop_back();
  c.run.counts = c.counts;
  c.run.stack = c.entry_sp - c.min_sp;
  // Runs are stored in order of return: a nested handler comes before the one it interrupted,
  // whose counts leave it out.
  runs_.push_back(std::move(c.run));
  block_ = nullptr;
}

// ---- running ----

Stop BenchChip::run(Picos duration, const std::function<bool()>& done) {
  const Picos until = chip().now() + duration;
  // Asked before the time limit, so a condition that already holds returns without running
  // anything and wins over an expired duration.
  while (!done || !done()) {
    if (chip().now() >= until) return Stop::Time;
    // Without a condition there is nothing to poll, and the core gets the whole duration at once.
    const auto s = core().run(done ? std::min(until, chip().now() + kSlice) : until);
    if (s == EmulatedCore::Stop::Breakpoint) return Stop::Breakpoint;
    if (chip().halted()) return Stop::Halted;
  }
  return Stop::Condition;
}

void BenchChip::set_breakpoints(const std::set<uint32_t>& addresses) { core().set_breakpoints(addresses); }

std::string BenchChip::where() const {
  const uint32_t pc = core().reg(CoreReg::Pc);
  char buf[32];
  std::snprintf(buf, sizeof buf, "pc 0x%08X in ", pc);
  return buf + core().function_at(pc) + (chip().halted() ? " (halted: " + chip().halt_site() + ")" : "");
}

CallResult BenchChip::call(const std::string& function, const std::vector<uint32_t>& args, Picos limit) {
  if (args.size() > 4) throw std::invalid_argument("at most four arguments");
  EmulatedCore& k = core();
  // SP is not in the list: run_to_return accepts a return only with SP back at its starting value.
  constexpr CoreReg kSaved[] = {CoreReg::R0, CoreReg::R1, CoreReg::R2,  CoreReg::R3, CoreReg::R4,
                                CoreReg::R5, CoreReg::R6, CoreReg::R7,  CoreReg::R8, CoreReg::R9,
                                CoreReg::R10, CoreReg::R11, CoreReg::R12, CoreReg::Lr, CoreReg::Pc,
                                CoreReg::Xpsr};
  uint32_t saved[std::size(kSaved)];
  for (size_t i = 0; i < std::size(kSaved); ++i) saved[i] = k.reg(kSaved[i]);
  // The function returns to where the core stands.
  static constexpr CoreReg kArgs[] = {CoreReg::R0, CoreReg::R1, CoreReg::R2, CoreReg::R3};
  for (size_t i = 0; i < args.size(); ++i) k.set_reg(kArgs[i], args[i]);
  // Bit 0 set keeps the core in Thumb state on return; run_to_return masks it off for the
  // breakpoint.
  k.set_reg(CoreReg::Lr, k.reg(CoreReg::Pc) | 1u);
  k.set_reg(CoreReg::Pc, address_of(function));
  // The jump made here is the bench's, not the firmware's, so it must not count as a branch. The
  // same goes for the jump back below.
  contexts_.front().next_in_line = 0;
  CallResult out = run_to_return(limit);
  if (!out.returned) out.detail = function + " did not return: " + out.detail;
  contexts_.front().next_in_line = 0;
  for (size_t i = 0; i < std::size(kSaved); ++i) k.set_reg(kSaved[i], saved[i]);
  return out;
}

CallResult BenchChip::run_to_return(Picos limit) {
  CallResult out;
  EmulatedCore& k = core();
  const uint32_t back = k.reg(CoreReg::Lr) & ~1u;
  const uint32_t sp = k.reg(CoreReg::Sp);
  Context& thread = contexts_.front();
  // Only thread mode is compared, so interrupts taken meanwhile do not add to the function's cost.
  const Counts before = thread.counts;
  const uint32_t min_sp = thread.min_sp;
  // Lowered to this call's start so that the depth is the function's own: from 0x20004FF0 down to
  // 0x20004FC8 is 40 bytes. The minimum since power-on is merged back at the end.
  thread.min_sp = sp;
  set_breakpoints({back});
  // The limit holds for each stretch: going on after a deeper call's stop starts it afresh.
  Stop s = run(limit);
  // The return address reached by a deeper call is not the return.
  while (s == Stop::Breakpoint && k.reg(CoreReg::Sp) != sp) s = run(limit);
  // Leaves none set, so a caller with its own breakpoints must set them again.
  set_breakpoints({});
  out.returned = s == Stop::Breakpoint;
  out.counts = thread.counts - before;
  out.stack = sp - thread.min_sp;
  out.r0 = k.reg(CoreReg::R0);
  if (!out.returned) out.detail = where();
  thread.min_sp = std::min(min_sp, thread.min_sp);
  return out;
}

size_t BenchChip::runs_of(int exception) const {
  return static_cast<size_t>(std::count_if(runs_.begin(), runs_.end(),
                                           [exception](const HandlerRun& r) { return r.exception == exception; }));
}

void BenchChip::watch_at_entry(const std::vector<std::string>& globals) {
  watched_.clear();
  for (const auto& g : globals) {
    const auto s = image_.symbol(g);
    if (!s) throw std::runtime_error(g + " is not in the image");
    // The order is kept: at_entry[i] belongs to globals[i].
    watched_.emplace_back(g, global_size(*s));
  }
}

// Marks, touches, handler runs and the instruction count stay, so later stamps remain comparable
// with earlier ones.
void BenchChip::clear_trace() {
  writes_.clear();
  edges_.clear();
}

// ---- memory, pins, devices ----

uint32_t BenchChip::address_of(const std::string& symbol) const {
  const auto s = image_.symbol(symbol);
  if (!s) throw std::runtime_error(symbol + " is not in the image");
  return s->address;
}

void BenchChip::read_memory(uint32_t address, void* data, size_t size) const {
  if (!core().read_memory(address, data, size)) throw std::out_of_range("read outside the chip's memory");
}

void BenchChip::write_memory(uint32_t address, const void* data, size_t size) {
  if (!core().write_memory(address, data, size)) throw std::out_of_range("write outside the chip's memory");
}

void BenchChip::write_global(const std::string& symbol, const void* data, size_t size) {
  const auto s = image_.symbol(symbol);
  if (!s) throw std::runtime_error(symbol + " is not in the image");
  // An ELF symbol of size 0 has no known size, so there is no bound to check.
  if (s->size != 0 && size > s->size) throw std::out_of_range("data larger than " + symbol);
  write_memory(s->address, data, size);
}

uint32_t BenchChip::read_global_u32(const std::string& symbol) const {
  const auto s = image_.symbol(symbol);
  if (!s) throw std::runtime_error(symbol + " is not in the image");
  uint32_t v = 0;
  read_memory(s->address, &v, global_size(*s));
  return v;
}

bool BenchChip::pin(simchip::Port port, int pin) const { return chip().pin_level(port, pin); }

Picos BenchChip::send_gps(const std::string& bytes) {
  return chip().uart(2).device_send(std::vector<uint8_t>(bytes.begin(), bytes.end()), kGpsBaud, chip().now());
}

// A start in the past, such as the default 0, becomes the present time.
Picos BenchChip::send_host(const std::string& bytes, Picos start) {
  return chip().uart(1).device_send(std::vector<uint8_t>(bytes.begin(), bytes.end()), kHostBaud,
                                    std::max(start, chip().now()));
}

}  // namespace trekbox::bench
