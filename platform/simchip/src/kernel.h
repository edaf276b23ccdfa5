// The simulated chip's core: the virtual clock, the scheduler, the models, the
// exception machinery and the firmware's execution context. Internal to
// platform/simchip; the harness uses simchip::Chip.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gpio.h"
#include "nvic.h"
#include "rcc.h"
#include "scheduler.h"
#include "simchip/chip.h"
#include "trekbox_target.h"
#include "usart.h"

namespace simchip::detail {

// Set on the firmware's thread.
extern constinit thread_local bool t_firmware_thread;

// The host vector table (platform/simchip/src/vectors.cpp), by exception number.
extern void (*const vector_table[kExceptionCount])(void);

class Kernel {
  // The clock comes first: the models are built on it.
  Picos now_ = 0;
  uint64_t frac_ = 0;
  uint64_t ps_per_cycle_q32_ = 0;
  Picos target_ = 0;
  Scheduler sched_;
  bool in_event_ = false;

 public:
  Kernel();
  ~Kernel();

  // ---- virtual time ----
  Picos now() const { return now_; }
  void set_hclk(uint32_t hz);
  void advance(uint32_t cycles) {
    frac_ += cycles * ps_per_cycle_q32_;
    now_ += static_cast<Picos>(frac_ >> 32);
    frac_ &= 0xFFFFFFFFu;
  }
  Scheduler& scheduler() { return sched_; }
  // The firmware's step of `cycles`: time passes, due events fire, and the
  // harness gets its turn when the run's target is reached.
  void step(uint32_t cycles) {
    advance(cycles);
    if (now_ >= sched_.next()) fire_due();
    if (now_ >= target_) yield_to_harness();
  }
  void fire_due();

  // ---- the firmware's side of the seam ----
  // True when the calling code is the firmware on its context (not the
  // harness, not a device callback inside an event).
  bool on_firmware() const { return t_firmware_thread && !in_event_; }
  uint32_t bus_read(unsigned window, unsigned offset, unsigned bytes);
  void bus_write(unsigned window, unsigned offset, unsigned bytes, uint32_t value);
  void after_access() {
    if (nops_ != 0) access_after_nops();
    if (nvic.candidate()) take_interrupts();
  }
  // A short run of NOPs (the display link's settling delays) only takes its
  // cycles; the next register access fires the events and takes interrupts.
  // A long run is a loop that may never end: each NOP is then a full
  // interrupt point, and the core is reported halted.
  void nop(const char* site) {
    if (++nops_ < CoreCosts::kHaltNops / 2 && !halted_) {
      advance(CoreCosts::kNop);
      return;
    }
    nop_spinning(site);
  }
  void set_primask(bool on) { primask_ = on; }
  void take_interrupts();

  // ---- models ----
  Rcc rcc{*this};
  Flash flash{*this};
  Gpio gpio[2] = {Gpio{*this, Port::A}, Gpio{*this, Port::B}};
  Nvic nvic;
  Usart usart1{*this, 1};
  Usart usart2{*this, 2};
  // Called by RCC when an enable register changes.
  void update_clock_gates();
  bool clocked(unsigned window) const { return clocked_[window]; }
  // Called by RCC/FLASH when SYSCLK or the wait states change.
  void check_flash_wait_states();
  void chip_fault(const std::string& message);
  const std::vector<std::string>& faults() const { return faults_; }

  // ---- pins ----
  void pins_changed(Port port, uint16_t changed, uint16_t levels);
  int add_observer(Port port, uint16_t mask, std::function<void(const PinEdge&)> fn);
  void remove_observer(int id);
  uint16_t observed(Port port) const { return observed_[static_cast<int>(port)]; }

  // ---- power and execution ----
  void power_on(const PowerOnOptions& options);
  bool powered() const { return powered_; }
  double serial_rate_scale() const { return options_.serial_rate_scale; }
  void run_until(Picos t);
  bool halted() const { return halted_; }
  const std::string& halt_site() const { return halt_site_; }
  int halt_exception() const { return halt_exception_; }
  uint64_t entries(int e) const { return (e >= 0 && e < kExceptionCount) ? entries_[e] : 0; }
  void schedule(Picos t, std::function<void()> fn);
  // The start-up path on the firmware's context: SystemInit, then main.
  void reset_handler();

 private:
  struct PowerOff {};
  struct Observer {
    int id;
    Port port;
    uint16_t mask;
    std::function<void(const PinEdge&)> fn;
  };

  void yield_to_harness();
  void access_after_nops();
  void nop_spinning(const char* site);
  void halt(const char* site);
  [[noreturn]] void idle_forever(const char* site);
  void halted_point();
  void run_exception(int e, uint32_t entry_cycles);
  void firmware_thread();
  void stop_firmware();
  void snapshot_memory();
  void restore_memory();

  // core
  bool primask_ = false;
  uint32_t nops_ = 0;
  bool halted_ = false;
  std::string halt_site_;
  int halt_exception_ = 0;
  int halt_depth_ = 0;
  std::array<uint64_t, kExceptionCount> entries_{};

  std::array<bool, kWindowCount> clocked_{};
  uint32_t afio_[6] = {};  // EVCR, MAPR, EXTICR1..4: storage only
  std::vector<std::string> faults_;
  std::vector<Observer> observers_;
  std::array<uint16_t, 2> observed_{};
  int next_observer_id_ = 1;
  int notifying_ = 0;

  // execution context: exactly one of harness and firmware runs
  PowerOnOptions options_;
  bool powered_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool firmware_turn_ = false;
  bool abandon_ = false;
  std::vector<unsigned char> data_image_;
  bool have_image_ = false;
};

// The one chip (Chip::instance()), reached without a function-local static on
// the hot path.
extern Kernel* the_kernel;
Kernel& first_kernel();
inline Kernel& kernel() { return the_kernel != nullptr ? *the_kernel : first_kernel(); }

}  // namespace simchip::detail

struct simchip::Chip::Impl : simchip::detail::Kernel {};
