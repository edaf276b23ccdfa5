// The simulated chip's hub: the virtual clock and scheduler (clock.cpp), the
// bus (bus.cpp), the models (models/, one file each, built from the chip's
// table and their ports in assembly.cpp, the one file that includes them all;
// the hub holds the GPIO ports and the NVIC itself and owns the others
// through Kernel::Models), the pins (pins.cpp), what repeats and may be
// skipped (repeats/), power-on, and what either core reports to the harness
// (halts, exception entries). The two cores run on the same clock, bus and
// models: the native core (native/, NativeCore, held here by value because
// every register access of the native firmware goes through it) and the
// emulated core (emulated/, EmulatedCore, made when an image is set).
// Internal to platform/simchip; the harness uses simchip::Chip.
#pragma once

#include <array>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "bus.h"
#include "chip_table.h"
#include "models/gpio.h"
#include "models/nvic.h"
#include "native/native_core.h"
#include "repeats/repeat_detector.h"
#include "scheduler.h"
#include "simchip/chip.h"
#include "trekbox_target.h"

namespace trekbox::simchip {
class EmulatedCore;
}

namespace trekbox::simchip::detail {

// The other models the rest of the chip reaches (models/); assembly.cpp, the
// one file that includes every model, builds them all.
class Rcc;
class Scb;
class Usart;

class Kernel {
  // The clock comes first: the models are built on it.
  // Time is exact: now_ picoseconds and rem_ / hz_ of one more, so that a
  // stretch of so many cycles always takes the same time from the same phase.
  Picos now_ = 0;
  uint64_t rem_ = 0;
  uint64_t hz_ = 1;
  static constexpr uint32_t kCachedCycles = 32;
  std::array<Picos, kCachedCycles> whole_{};     // picoseconds of n cycles, rounded down
  std::array<uint64_t, kCachedCycles> part_{};  // and the remainder, in 1/hz_ ps
  Picos target_ = 0;
  Scheduler sched_;
  bool in_event_ = false;

 public:
  // The bus comes before the models, which attach to it in the board table's
  // order (the constructor).
  Bus bus;
  // Skipping what repeats (before the models, which report disturbances to it).
  RepeatDetector repeats{*this};

  // ---- the models every register access reaches (built in assembly.cpp) ----
  // Held here, at a fixed place in the hub, so that the access path (a GPIO
  // write, the NVIC's check after an access) stays one load from the chip.
  Gpio gpio[2];
  Nvic nvic;
  // The native core, by value for the same reason (native/native_core.h).
  NativeCore native{*this};

 private:
  // The other models, defined where they are built (assembly.cpp), after the
  // bus and the repeat detector they attach and report to.
  struct Models;
  std::unique_ptr<Models> models_;

 public:
  Kernel();
  ~Kernel();

  // ---- virtual time ----
  Picos now() const { return now_; }
  void set_hclk(uint32_t hz);
  void advance(uint32_t cycles) {
    if (cycles >= kCachedCycles) [[unlikely]] {
      advance_long(cycles);
      return;
    }
    now_ += whole_[cycles];
    rem_ += part_[cycles];
    if (rem_ >= hz_) {
      rem_ -= hz_;
      ++now_;
    }
  }
  void advance_long(uint32_t cycles);
  // The clock's phase within a picosecond, in units of 1/hclk ps.
  uint64_t phase() const { return rem_; }
  // The core clock the phase counts in, in Hz.
  uint64_t hz() const { return hz_; }
  // The time `cycles` from now, as advance(cycles) would reach it.
  Picos after(uint32_t cycles) const {
    if (cycles < kCachedCycles) return now_ + whole_[cycles] + (rem_ + part_[cycles] >= hz_ ? 1 : 0);
    const unsigned __int128 total = static_cast<unsigned __int128>(cycles) * kPicosPerSecond + rem_;
    return now_ + static_cast<Picos>(total / hz_);
  }
  Scheduler& scheduler() { return sched_; }
  void fire_due();

  // ---- the firmware's side of the seam ----
  // True when the calling code is the firmware on its context (not the
  // harness, not a device callback inside an event).
  bool on_firmware() const { return t_firmware_thread && !in_event_; }

  // ---- the other models a core or the harness calls (in models_) ----
  // A file that uses one includes its header; AFIO, flash and SysTick are
  // reached only through the bus.
  Rcc& rcc;
  Usart& usart1;
  Usart& usart2;
  Scb& scb;
  // ---- the models' ports (assembly.cpp) ----
  Timebase timebase() { return Timebase{now_, sched_}; }
  void chip_fault(const std::string& message);
  const std::vector<std::string>& faults() const { return faults_; }

  // A register write of either core, at the access's time: the GPIO ports'
  // registers (the display link's bit-banging makes most writes) straight to
  // their model, the others through the bus.
  void write_register(uint32_t address, unsigned bytes, uint32_t value) {
    static_assert(table::kGpioB.base == table::kGpioA.base + table::kGpioA.size &&
                  table::kGpioB.size == table::kGpioA.size);
    const uint32_t in_ports = address - table::kGpioA.base;
    if (in_ports < 2 * table::kGpioA.size) [[likely]] {
      const bool b = in_ports >= table::kGpioA.size;
      if (bus.clocked(b ? table::kGpioB.gate : table::kGpioA.gate)) {
        gpio[b].write_register((in_ports % table::kGpioA.size) & ~3u, value, now_);
      }
      return;
    }
    bus.write(address, bytes, value);
  }

  // ---- pins ----
  int add_observer(Port port, uint16_t mask, std::function<void(const PinEdge&)> fn);
  int add_sink(Port port, uint16_t mask, PinSink& sink);
  void remove_observer(int id);
  uint16_t observed(Port port) const { return pin_watch_.observed(port); }
  // A run of a port's changes at once, where its watchers take one (a
  // replayed stretch's edges; the GPIO model is brought to its end apart).
  bool takes_runs(Port port) const { return pin_watch_.takes_runs(port); }
  // Whether such a run may come with its clock instead (PinRun::clock).
  bool takes_clocked_runs(Port port) const { return pin_watch_.takes_clocked_runs(port); }
  void pins_run(const PinRun& run) { pin_watch_.pins_run(run); }
  // A PinRun::recording no run had before, for as long as the chip lives
  // (sinks keep what a recording did across power-ons and cores).
  uint64_t new_run_recording() { return ++run_recordings_; }

  // ---- repeats (repeat_detector.*) ----
  // Something came in from outside the firmware's own course: a stretch that
  // spans it is no repeat.
  void disturb() { repeats.disturb(); }

  // ---- power and execution ----
  // The image the next power-on runs on the emulated core; empty: the
  // firmware linked into this program, on the native core.
  void set_image(const std::string& path);
  const std::string& image() const { return image_; }
  EmulatedCore* emulated() { return emulated_.get(); }
  void power_on(const PowerOnOptions& options);
  const PowerOnOptions& options() const { return options_; }
  bool powered() const { return powered_; }
  void run_until(Picos t);
  bool halted() const { return halted_; }
  const std::string& halt_site() const { return halt_site_; }
  int halt_exception() const { return halt_exception_; }
  uint64_t entries(int e) const { return (e >= 0 && e < kExceptionCount) ? entries_[e] : 0; }
  // Both cores report through these: a halt and the exception entries are
  // what the harness is told of the chip, whichever core runs.
  void count_entry(int e) {
    ++entries_[e];
    disturb();
  }
  void set_halt(std::string site, int exception) {
    disturb();
    halted_ = true;
    halt_site_ = std::move(site);
    halt_exception_ = exception;
  }
  void clear_halt() { halted_ = false; }
  // The halt goes on (a core idle for ever, after a handler it took).
  void keep_halted() { halted_ = true; }
  // The run's end, for a core that checks it itself.
  Picos target() const { return target_; }
  // The clock jumps to `t` (a halted core waiting for the next event).
  void skip_to(Picos t) {
    if (t > now_) {
      now_ = t;
      rem_ = 0;
    }
  }
  void schedule(Picos t, std::function<void()> fn);

 private:
  struct Observer {
    int id;
    Port port;
    uint16_t mask;
    std::function<void(const PinEdge&)> fn;
    PinSink* sink;  // instead of fn
    bool repeatable;  // the sink's, asked when it was added
  };

  friend class RepeatDetector;  // takes the clock, the models and the sinks as the state
  friend class NativeCore;  // runs the clock to the harness's target on the firmware's thread

  void notify_observers(Port port, uint16_t changed, uint16_t levels);
  void count_observers();

  // What the harness is told (both cores).
  bool halted_ = false;
  std::string halt_site_;
  int halt_exception_ = 0;
  std::array<uint64_t, kExceptionCount> entries_{};

  std::vector<std::string> faults_;
  std::vector<Observer> observers_;
  uint64_t run_recordings_ = 0;
  int next_observer_id_ = 1;
  int notifying_ = 0;

  // power
  PowerOnOptions options_;
  bool powered_ = false;
  std::string image_;
  std::unique_ptr<EmulatedCore> emulated_;

  // The ports the chip gives its models (models/ports.h), answered by the
  // Kernel; last, so that the fields every access reads lie together at the
  // start (the models hold references to these, and call them only after
  // construction).
  struct Ports final : ClockControl, ChipFaults, Disturbances, PinWatch::Observers {
    explicit Ports(Kernel& kernel) : k(kernel) {}
    void clock_gates_changed(uint32_t ahbenr, uint32_t apb1enr, uint32_t apb2enr) override;
    void reset_rising(ClockBus bus, uint32_t rising) override;
    void hclk_changed(uint32_t hz) override;
    void sysclk_changed() override;
    void chip_fault(const std::string& message) override;
    void disturb() override;
    void notify_observers(Port port, uint16_t changed, uint16_t levels) override;
    Kernel& k;
  };
  Ports ports_{*this};
  // Who watches the pins.
  PinWatch pin_watch_{ports_, ports_};
};

// The one chip (Chip::instance()), reached without a function-local static on
// the hot path.
extern Kernel* the_kernel;
Kernel& first_kernel();
inline Kernel& kernel() { return the_kernel != nullptr ? *the_kernel : first_kernel(); }

}  // namespace trekbox::simchip::detail

struct trekbox::simchip::Chip::Impl : trekbox::simchip::detail::Kernel {};
