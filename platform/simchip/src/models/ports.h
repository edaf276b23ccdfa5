// What a model needs from outside itself, as small ports: the chip's time and
// scheduler, the clock gates, the clock tree that RCC makes, an interrupt line,
// the pins. The assembly (assembly.cpp) hands each model the ports it
// names in its constructor; no model reaches the chip itself.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "peripheral.h"
#include "scheduler.h"
#include "simchip/chip.h"

namespace trekbox::simchip::detail {

// The chip's time and its one scheduler.
class Timebase {
 public:
  Timebase(const Picos& now, Scheduler& scheduler) : now_(now), scheduler_(scheduler) {}
  Picos now() const { return now_; }
  Scheduler& scheduler() const { return scheduler_; }

 private:
  const Picos& now_;
  Scheduler& scheduler_;
};

// The clock gates, as RCC's enable registers set them.
class ClockGates {
 public:
  bool clocked(const ClockGate& g) const {
    return g.bus == ClockBus::Always || (enables_[static_cast<int>(g.bus)] & g.bit) != 0;
  }
  void set(uint32_t ahbenr, uint32_t apb1enr, uint32_t apb2enr) {
    enables_[static_cast<int>(ClockBus::Ahb)] = ahbenr;
    enables_[static_cast<int>(ClockBus::Apb1)] = apb1enr;
    enables_[static_cast<int>(ClockBus::Apb2)] = apb2enr;
  }

 private:
  uint32_t enables_[4] = {~0u, 0, 0, 0};  // by ClockBus: Always is always on
};

// The clock tree: what RCC makes of its oscillators and dividers.
class ClockTree {
 public:
  virtual uint32_t sysclk_hz() const = 0;
  // The clock of the bus a block's gate lies on (HCLK for the AHB and the
  // blocks without a gate).
  virtual uint32_t bus_hz(ClockBus bus) const = 0;

 protected:
  ~ClockTree() = default;
};

// What RCC drives in the rest of the chip.
class ClockControl {
 public:
  // The enable registers changed.
  virtual void clock_gates_changed(uint32_t ahbenr, uint32_t apb1enr, uint32_t apb2enr) = 0;
  // Bits of a reset register that rose: their blocks go back to reset.
  virtual void reset_rising(ClockBus bus, uint32_t rising) = 0;
  // The core's clock is now `hz`.
  virtual void hclk_changed(uint32_t hz) = 0;
  // SYSCLK changed (after hclk_changed and the clock tree's own checks).
  virtual void sysclk_changed() = 0;

 protected:
  ~ClockControl() = default;
};

// "72 MHz", "4.500 MHz": a clock as the chip faults name it.
inline std::string mhz(uint32_t hz) {
  char buf[32];
  if (hz % 1'000'000 == 0) {
    std::snprintf(buf, sizeof buf, "%u MHz", hz / 1'000'000);
  } else {
    std::snprintf(buf, sizeof buf, "%.3f MHz", hz / 1e6);
  }
  return buf;
}

// Faults of the chip itself (a clock above its maximum), each reported once.
class ChipFaults {
 public:
  virtual void chip_fault(const std::string& message) = 0;

 protected:
  ~ChipFaults() = default;
};

// Something came in from outside the firmware's own course (a level read
// that follows serial frames in time): a stretch that spans it is no repeat.
class Disturbances {
 public:
  virtual void disturb() = 0;

 protected:
  ~Disturbances() = default;
};

// The NVIC's side of the interrupt lines.
class InterruptLines {
 public:
  virtual void set_line(int exception, bool high) = 0;

 protected:
  ~InterruptLines() = default;
};

// One block's interrupt line.
class InterruptLine {
 public:
  InterruptLine(InterruptLines& lines, int exception) : lines_(lines), exception_(exception) {}
  void set(bool high) const { lines_.set_line(exception_, high); }

 private:
  InterruptLines& lines_;
  int exception_;
};

// A serial port's pins (on GPIOA).
struct UsartPins {
  int tx;
  int rx;
};

// A port's pin modes, as a peripheral using its pins sees them.
class PinModes {
 public:
  virtual bool is_input(int pin) const = 0;
  virtual bool is_af_output(int pin) const = 0;

 protected:
  ~PinModes() = default;
};

// A serial line's pins and their instantaneous levels, for the port's IDR.
class SerialLineLevels {
 public:
  virtual int tx_pin() const = 0;
  virtual int rx_pin() const = 0;
  virtual bool tx_level(Picos t) const = 0;
  virtual bool rx_level(Picos t) const = 0;

 protected:
  ~SerialLineLevels() = default;
};

// Who watches the ports' pins, as a port asks at every level change. A port's
// one watcher when that is a sink (the display link's, which bit-banging
// reaches at most writes) is called from here directly; any other watching
// goes to the chip's list of observers.
class PinWatch {
 public:
  class Observers {
   public:
    virtual void notify_observers(Port port, uint16_t changed, uint16_t levels) = 0;

   protected:
    ~Observers() = default;
  };

  PinWatch(Disturbances& outside, Observers& observers) : outside_(outside), observers_(observers) {}

  uint16_t observed(Port port) const { return observed_[static_cast<int>(port)]; }
  // Levels of `port` changed at `now`: the watchers of the changed pins are told.
  void pins_changed(Port port, uint16_t changed, uint16_t levels, Picos now) {
    const int p = static_cast<int>(port);
    if (PinSink* sink = sole_sink_[p]) {
      if (!sole_sink_repeatable_[p]) outside_.disturb();
      sink->pins_changed(port, changed & observed_[p], levels, now);
      return;
    }
    observers_.notify_observers(port, changed, levels);
  }
  // Whether a run of `port`'s changes can be handed over in one call: nobody
  // watches its pins, or one sink alone does.
  bool takes_runs(Port port) const {
    const int p = static_cast<int>(port);
    return observed_[p] == 0 || sole_sink_[p] != nullptr;
  }
  // Whether a run of `port`'s changes may come with its clock instead of
  // their times: nobody watches its pins, or one sink that works them out.
  bool takes_clocked_runs(Port port) const {
    const int p = static_cast<int>(port);
    return observed_[p] == 0 || (sole_sink_[p] != nullptr && sole_sink_[p]->clocked_runs());
  }
  // A run of changes (takes_runs(run.port)), only the watched pins in it.
  void pins_run(const PinRun& run) {
    const int p = static_cast<int>(run.port);
    if (PinSink* sink = sole_sink_[p]) {
      if (!sole_sink_repeatable_[p]) outside_.disturb();
      sink->pins_run(run);
    }
  }
  // What the list of observers holds now: each port's pins watched, and its
  // one watcher when that is a sink.
  void set(Port port, uint16_t observed, PinSink* sole_sink, bool sole_sink_repeatable) {
    const int p = static_cast<int>(port);
    observed_[p] = observed;
    sole_sink_[p] = sole_sink;
    sole_sink_repeatable_[p] = sole_sink_repeatable;
  }

 private:
  Disturbances& outside_;
  Observers& observers_;
  uint16_t observed_[2] = {};
  PinSink* sole_sink_[2] = {};
  bool sole_sink_repeatable_[2] = {};
};

}  // namespace trekbox::simchip::detail
