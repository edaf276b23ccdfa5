// The simulated core: virtual clock, register dispatch, exception entry, halt
// detection, the firmware's execution context and power-on.
//
// Where the core differs from a Cortex-M3:
// - Code between register accesses takes no time; each access costs
//   CoreCosts::kRegisterAccess cycles, standing for the access and the code
//   around it. Flash wait states and the prefetch buffer cost nothing.
// - Interrupts are taken only at register accesses, barriers, __enable_irq()
//   and long __NOP() runs; a handler runs as a nested call on the firmware's
//   context (no stacking, no stack limit but the host thread's).
// - Up to 127 NOPs in a row only take their cycles; from 256 on the core counts
//   as halted and the clock skips to the next event, so a finite delay loop of
//   that length would run long in virtual time (the firmware has none).
// - AFIO stores EVCR, MAPR and EXTICR but remaps nothing; there is no EXTI,
//   SysTick, DMA, timer or any block beyond RCC, FLASH, GPIOA/B, USART1/2,
//   NVIC and SCB (their windows do not exist).
#include "kernel.h"

#include <cstring>
#include <exception>
#include <stdexcept>
#include <typeinfo>

extern "C" {
// The firmware's writable data, gathered by firmware_sections.ld.
extern unsigned char __start_trekbox_data[] __attribute__((weak));
extern unsigned char __stop_trekbox_data[] __attribute__((weak));
extern unsigned char __start_trekbox_bss[] __attribute__((weak));
extern unsigned char __stop_trekbox_bss[] __attribute__((weak));
// The start-up path; either may be missing from a test's firmware.
void SystemInit(void) __attribute__((weak));
}
int trekbox_main() __attribute__((weak));

namespace simchip::detail {

constinit thread_local bool t_firmware_thread = false;

namespace {

// Copies that must not be checked byte by byte against ASan's redzones, which
// lie between the firmware's globals.
__attribute__((no_sanitize_address)) void copy_out(const unsigned char* from, size_t n,
                                                   unsigned char* to) {
  const volatile unsigned char* src = from;
  for (size_t i = 0; i < n; ++i) to[i] = src[i];
}

__attribute__((no_sanitize_address)) void copy_in(const unsigned char* from, size_t n,
                                                  unsigned char* to) {
  volatile unsigned char* dst = to;
  for (size_t i = 0; i < n; ++i) dst[i] = from[i];
}

__attribute__((no_sanitize_address)) void zero(unsigned char* to, size_t n) {
  volatile unsigned char* dst = to;
  for (size_t i = 0; i < n; ++i) dst[i] = 0;
}

}  // namespace

Kernel::Kernel() {
  gpio[0].set_peripheral_pins(static_cast<uint16_t>((1u << 9) | (1u << 2)),
                              static_cast<uint16_t>((1u << 10) | (1u << 3)));
  set_hclk(8'000'000);
}

Kernel::~Kernel() { stop_firmware(); }

void Kernel::set_hclk(uint32_t hz) {
  if (hz == 0) hz = 1;
  ps_per_cycle_q32_ =
      static_cast<uint64_t>((static_cast<unsigned __int128>(kPicosPerSecond) << 32) / hz);
}

void Kernel::fire_due() {
  const bool was = in_event_;
  in_event_ = true;
  sched_.run_due(now_);
  in_event_ = was;
}

// ---- register dispatch ----

uint32_t Kernel::bus_read(unsigned window, unsigned offset, unsigned bytes) {
  if (window >= kWindowCount || !clocked_[window]) return 0;
  const unsigned shift = (offset & 3) * 8;
  const unsigned aligned = offset & ~3u;
  switch (window) {
    case kWindowRcc: return rcc.read(aligned) >> shift;
    case kWindowFlash: return flash.read(aligned) >> shift;
    case kWindowGpioA: return gpio[0].read(aligned) >> shift;
    case kWindowGpioB: return gpio[1].read(aligned) >> shift;
    case kWindowAfio: return aligned < sizeof afio_ ? afio_[aligned / 4] >> shift : 0;
    case kWindowUsart1: return usart1.read(aligned) >> shift;
    case kWindowUsart2: return usart2.read(aligned) >> shift;
    case kWindowNvic: return nvic.read_nvic(offset, bytes);
    case kWindowScb: return nvic.read_scb(offset, bytes);
    default: return 0;
  }
}

void Kernel::bus_write(unsigned window, unsigned offset, unsigned bytes, uint32_t value) {
  if (window >= kWindowCount || !clocked_[window]) return;
  const unsigned aligned = offset & ~3u;
  switch (window) {
    case kWindowRcc: rcc.write(aligned, value); break;
    case kWindowFlash: flash.write(aligned, value); break;
    case kWindowGpioA: gpio[0].write(aligned, value); break;
    case kWindowGpioB: gpio[1].write(aligned, value); break;
    case kWindowAfio:
      if (aligned < sizeof afio_) afio_[aligned / 4] = value;
      break;
    case kWindowUsart1: usart1.write(aligned, value); break;
    case kWindowUsart2: usart2.write(aligned, value); break;
    case kWindowNvic: nvic.write_nvic(offset, bytes, value); break;
    case kWindowScb: nvic.write_scb(offset, bytes, value); break;
    default: break;
  }
}

void Kernel::update_clock_gates() {
  const uint32_t apb2 = rcc.apb2enr(), apb1 = rcc.apb1enr();
  clocked_[kWindowRcc] = true;
  clocked_[kWindowFlash] = true;
  clocked_[kWindowNvic] = true;
  clocked_[kWindowScb] = true;
  clocked_[kWindowAfio] = apb2 & (1u << 0);
  clocked_[kWindowGpioA] = apb2 & (1u << 2);
  clocked_[kWindowGpioB] = apb2 & (1u << 3);
  clocked_[kWindowUsart1] = apb2 & (1u << 14);
  clocked_[kWindowUsart2] = apb1 & (1u << 17);
}

void Kernel::chip_fault(const std::string& message) {
  for (const std::string& f : faults_) {
    if (f == message) return;
  }
  faults_.push_back(message);
}

// ---- pins ----

void Kernel::pins_changed(Port port, uint16_t changed, uint16_t levels) {
  // Index loop: an observer may add observers; removal waits until the end.
  ++notifying_;
  for (size_t i = 0; i < observers_.size(); ++i) {
    uint16_t bits = changed & observers_[i].mask;
    if (observers_[i].port != port) bits = 0;
    while (bits != 0 && observers_[i].mask != 0) {
      const int pin = __builtin_ctz(bits);
      bits &= static_cast<uint16_t>(bits - 1);
      observers_[i].fn(PinEdge{port, pin, static_cast<bool>((levels >> pin) & 1), now_});
    }
  }
  if (--notifying_ == 0) std::erase_if(observers_, [](const Observer& o) { return o.mask == 0; });
}

int Kernel::add_observer(Port port, uint16_t mask, std::function<void(const PinEdge&)> fn) {
  const int id = next_observer_id_++;
  if (mask == 0) return id;
  observers_.push_back(Observer{id, port, mask, std::move(fn)});
  observed_[static_cast<int>(port)] |= mask;
  return id;
}

void Kernel::remove_observer(int id) {
  for (Observer& o : observers_) {
    if (o.id == id) o.mask = 0;
  }
  if (notifying_ == 0) std::erase_if(observers_, [](const Observer& o) { return o.mask == 0; });
  observed_ = {};
  for (const Observer& o : observers_) observed_[static_cast<int>(o.port)] |= o.mask;
}

// ---- exceptions ----

void Kernel::take_interrupts() {
  int e = nvic.select(primask_);
  uint32_t cost = CoreCosts::kExceptionEntry;
  while (e >= 0) {
    run_exception(e, cost);
    e = nvic.select(primask_);
    if (e >= 0) {
      cost = CoreCosts::kTailChain;
      continue;
    }
    step(CoreCosts::kExceptionExit);
    e = nvic.select(primask_);
    cost = CoreCosts::kExceptionEntry;
  }
}

void Kernel::run_exception(int e, uint32_t entry_cycles) {
  nvic.activate(e);
  ++entries_[e];
  nops_ = 0;
  step(entry_cycles);
  void (*handler)(void) = vector_table[e];
  if (handler != nullptr) handler();
  nops_ = 0;
  nvic.deactivate(e);
}

// ---- halt detection ----

void Kernel::halt(const char* site) {
  halted_ = true;
  halt_site_ = site;
  halt_exception_ = nvic.current();
  halt_depth_ = nvic.depth();
}

void Kernel::access_after_nops() {
  // The NOPs were a finite delay, not an endless loop, if the code that ran
  // them goes on to touch a register.
  nops_ = 0;
  if (halted_ && nvic.depth() <= halt_depth_) halted_ = false;
}

void Kernel::nop_spinning(const char* site) {
  if (nops_ >= CoreCosts::kHaltNops && (!halted_ || halt_depth_ != nvic.depth())) halt(site);
  if (halted_ && halt_depth_ == nvic.depth()) {
    halted_point();
    return;
  }
  step(CoreCosts::kNop);
  if (nvic.candidate()) take_interrupts();
}

void Kernel::halted_point() {
  // Skip the spinning: straight to the next event or the run's end.
  const Picos next = sched_.next() < target_ ? sched_.next() : target_;
  if (next > now_) {
    now_ = next;
    frac_ = 0;
  }
  if (now_ >= sched_.next()) fire_due();
  if (now_ >= target_) yield_to_harness();
  if (nvic.candidate()) take_interrupts();
}

void Kernel::idle_forever(const char* site) {
  nvic.drop_active();
  halt(site);
  for (;;) {
    halt_depth_ = nvic.depth();
    halted_ = true;
    halted_point();
  }
}

// ---- execution context ----

void Kernel::yield_to_harness() {
  std::unique_lock<std::mutex> lock(mutex_);
  firmware_turn_ = false;
  cv_.notify_all();
  cv_.wait(lock, [this] { return firmware_turn_; });
  if (abandon_) throw PowerOff{};
}

void Kernel::reset_handler() {
  if (options_.run_system_init && SystemInit != nullptr) SystemInit();
  if (options_.entry) {
    options_.entry();
  } else if (trekbox_main != nullptr) {
    trekbox_main();
  }
}

void Kernel::firmware_thread() {
  t_firmware_thread = true;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return firmware_turn_; });
    if (abandon_) {
      firmware_turn_ = false;
      cv_.notify_all();
      return;
    }
  }
  const char* site = "main returned";
  try {
    try {
      vector_table[1]();
    } catch (const PowerOff&) {
      throw;
    } catch (const std::exception& e) {
      chip_fault(std::string("firmware threw ") + typeid(e).name() + ": " + e.what());
      site = "firmware threw";
    } catch (...) {
      chip_fault("firmware threw an unknown exception");
      site = "firmware threw";
    }
    idle_forever(site);
  } catch (const PowerOff&) {
  }
  std::lock_guard<std::mutex> lock(mutex_);
  firmware_turn_ = false;
  cv_.notify_all();
}

void Kernel::stop_firmware() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    abandon_ = true;
    firmware_turn_ = true;
  }
  cv_.notify_all();
  thread_.join();
  abandon_ = false;
  firmware_turn_ = false;
}

void Kernel::run_until(Picos t) {
  if (t_firmware_thread) throw std::logic_error("simchip: run_until called from inside the simulation");
  if (t <= now_) return;
  if (!thread_.joinable()) {
    now_ = t;
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  target_ = t;
  firmware_turn_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return !firmware_turn_; });
}

void Kernel::schedule(Picos t, std::function<void()> fn) { sched_.at(t, std::move(fn)); }

// ---- power-on ----

void Kernel::snapshot_memory() {
  if (have_image_) return;
  have_image_ = true;
  if (__start_trekbox_data == nullptr || __stop_trekbox_data == nullptr) return;
  const size_t n = static_cast<size_t>(__stop_trekbox_data - __start_trekbox_data);
  data_image_.resize(n);
  copy_out(__start_trekbox_data, n, data_image_.data());
}

void Kernel::restore_memory() {
  if (__start_trekbox_data != nullptr && !data_image_.empty()) {
    copy_in(data_image_.data(), data_image_.size(), __start_trekbox_data);
  }
  if (__start_trekbox_bss != nullptr && __stop_trekbox_bss != nullptr) {
    zero(__start_trekbox_bss, static_cast<size_t>(__stop_trekbox_bss - __start_trekbox_bss));
  }
}

void Kernel::power_on(const PowerOnOptions& options) {
  if (t_firmware_thread) throw std::logic_error("simchip: power_on called from inside the simulation");
  stop_firmware();
  snapshot_memory();
  options_ = options;

  now_ = 0;
  frac_ = 0;
  target_ = 0;
  sched_.clear();
  in_event_ = false;
  primask_ = false;
  nops_ = 0;
  halted_ = false;
  halt_site_.clear();
  halt_exception_ = 0;
  halt_depth_ = 0;
  entries_ = {};
  faults_.clear();

  flash.reset();
  nvic.reset();
  for (uint32_t& r : afio_) r = 0;
  rcc.reset(options_);
  update_clock_gates();
  usart1.reset();
  usart2.reset();
  usart1.reset_lines();
  usart2.reset_lines();
  for (Gpio& port : gpio) {
    port.release_inputs();
    port.reset();
  }

  restore_memory();
  powered_ = true;
  thread_ = std::thread([this] { firmware_thread(); });
}

}  // namespace simchip::detail
