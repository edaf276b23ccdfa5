// The simulated chip: the virtual clock and scheduler (clock.cpp), the bus and
// its models (bus.cpp, one file per model), the pins (pins.cpp), and the native
// core: its exception machinery and halt detection (exceptions.cpp), the
// firmware's execution context and power-on (firmware.cpp). The emulated core
// (emulated_core.h) runs an image on the same clock, bus and models. Internal
// to platform/simchip; the harness uses simchip::Chip.
#pragma once

#include <array>
#include <condition_variable>
#include <memory>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "afio.h"
#include "board_table.h"
#include "bus.h"
#include "flash.h"
#include "gpio.h"
#include "nvic.h"
#include "rcc.h"
#include "scb.h"
#include "scheduler.h"
#include "simchip/chip.h"
#include "trekbox_target.h"
#include "usart.h"

namespace simchip {
class EmulatedCore;
}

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
  // The bus comes before the models, which attach to it in the board table's
  // order (the constructor).
  Bus bus;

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
  // The time `cycles` from now, as advance(cycles) would reach it.
  Picos after(uint32_t cycles) const {
    return now_ + static_cast<Picos>((frac_ + cycles * ps_per_cycle_q32_) >> 32);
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
  Afio afio;
  Gpio gpio[2] = {Gpio{*this, Port::A}, Gpio{*this, Port::B}};
  Usart usart1{*this, board::kUsart1, board::kUsart1Pins};
  Usart usart2{*this, board::kUsart2, board::kUsart2Pins};
  Nvic nvic;
  Scb scb{nvic};
  // Called by RCC when an enable register changes.
  void update_clock_gates() { bus.set_clock_enables(rcc.ahbenr(), rcc.apb1enr(), rcc.apb2enr()); }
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
  // The image the next power-on runs on the emulated core; empty: the
  // firmware linked into this program, on the native core.
  void set_image(const std::string& path);
  const std::string& image() const { return image_; }
  EmulatedCore* emulated() { return emulated_.get(); }
  void power_on(const PowerOnOptions& options);
  bool powered() const { return powered_; }
  void run_until(Picos t);
  bool halted() const { return halted_; }
  const std::string& halt_site() const { return halt_site_; }
  int halt_exception() const { return halt_exception_; }
  uint64_t entries(int e) const { return (e >= 0 && e < kExceptionCount) ? entries_[e] : 0; }
  // Both cores report through these.
  void count_entry(int e) { ++entries_[e]; }
  void set_halt(std::string site, int exception) {
    halted_ = true;
    halt_site_ = std::move(site);
    halt_exception_ = exception;
  }
  void clear_halt() { halted_ = false; }
  // The run's end, for a core that checks it itself.
  Picos target() const { return target_; }
  // The clock jumps to `t` (a halted core waiting for the next event).
  void skip_to(Picos t) {
    if (t > now_) {
      now_ = t;
      frac_ = 0;
    }
  }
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
  std::string image_;
  std::unique_ptr<EmulatedCore> emulated_;
};

// The one chip (Chip::instance()), reached without a function-local static on
// the hot path.
extern Kernel* the_kernel;
Kernel& first_kernel();
inline Kernel& kernel() { return the_kernel != nullptr ? *the_kernel : first_kernel(); }

}  // namespace simchip::detail

struct simchip::Chip::Impl : simchip::detail::Kernel {};
