// The simulated STM32F103 and its harness.
//
// The firmware's own sources and our peripheral library run unchanged on it:
// every register access goes through the proxies of trekbox_target.h into the
// models here. A test or tool drives it like this:
//
//   simchip::Chip& chip = simchip::Chip::instance();
//   chip.power_on({.crystal = true});         // globals restored, main on a fresh context
//   chip.uart(2).device_send(bytes, 9600, t);  // a device line into USART2's RX pin
//   chip.run_until(simchip::seconds(2.0));     // firmware runs in virtual time, then pauses
//   ... inspect globals, pins, captured bytes; inject more ...
//   chip.run_until(simchip::seconds(3.0));     // and runs on
//
// Time is virtual: it advances only by the cost of register accesses, exception
// entries and __NOP(), never with the host's wall clock (costs: CoreCosts below,
// in core cycles at the HCLK that RCC's state gives). Devices attach to pins and
// serial lines; their callbacks run inside the simulation, in virtual time, and
// must not call run_until or power_on. Interrupts are taken where the core
// would notice them: at register accesses, at __enable_irq() and in __NOP()
// loops; a handler runs as a nested call on the firmware's context.
//
// The firmware runs on its own execution context (a thread that runs only while
// the harness waits in run_until; exactly one of the two runs at any moment).
// power_on abandons a previous run cleanly and may be called any number of
// times in one process. PowerOnOptions::entry runs a test's own routine in place
// of main, after SystemInit, e.g. to poke registers through the device header.
//
// A register access made from the harness's own thread (a test reading
// GPIOB->ODR between runs) is a debugger access: same side effects, no time, no
// interrupts.
//
// Build: link `simchip` for the chip running trekbox's firmware; a test with a
// firmware of its own uses simchip_add_firmware (platform/simchip/CMakeLists.txt).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "simchip/time.h"

namespace trekbox::simchip {

enum class Port { A, B };

// A device's pins on the chip: one port, a pin for each of its N lines in the
// device's order.
template <size_t N>
struct PinGroup {
  Port port;
  std::array<int, N> pins;
  constexpr uint16_t mask() const {
    uint16_t m = 0;
    for (int pin : pins) m = static_cast<uint16_t>(m | 1u << pin);
    return m;
  }
  // The lines on neighbouring pins in their order: a port's bits then give
  // the lines by one shift.
  constexpr bool in_a_row() const {
    for (size_t i = 1; i < N; ++i)
      if (pins[i] != pins[0] + static_cast<int>(i)) return false;
    return true;
  }
};

struct PowerOnOptions {
  bool crystal = true;                  // 8 MHz HSE fitted and starting
  // From HSEON to HSERDY. Code between register accesses costs no time here, so
  // the library's 0x500 polls of HSERDY span about 1.3 ms at 8 MHz (8 cycles a
  // poll); a start-up time beyond that makes the firmware give up the crystal.
  Picos hse_startup = 500'000'000;      // 0.5 ms
  Picos pll_lock = 200'000'000;         // 200 us from PLLON to PLLRDY
  // Runs in place of main (still after SystemInit) when set: a test's scripted
  // firmware, or the board routines in start-up order.
  std::function<void()> entry = nullptr;
  bool run_system_init = true;          // call SystemInit first, if it is linked
  // Both USARTs run this many times faster than BRR and the bus clock give, and
  // devices at baud x scale match them: long link scenarios in less virtual
  // time, with the firmware unchanged.
  double serial_rate_scale = 1.0;
};

// What things cost in virtual time, in core cycles at HCLK.
struct CoreCosts {
  static constexpr uint32_t kRegisterAccess = 8;   // any peripheral or core register
  static constexpr uint32_t kNop = 1;              // __NOP()
  static constexpr uint32_t kBarrier = 1;          // __DSB(), __ISB()
  static constexpr uint32_t kIrqMask = 1;          // __disable_irq(), __enable_irq()
  static constexpr uint32_t kExceptionEntry = 12;
  static constexpr uint32_t kExceptionExit = 12;
  static constexpr uint32_t kTailChain = 6;        // exit straight into the next handler
  static constexpr uint32_t kHaltNops = 256;       // this many NOPs in a row: the core spins
};

// One serial port of the chip, seen from the device wired to its pins.
class UartLine {
 public:
  virtual ~UartLine() = default;
  // A device sends bytes into the chip's RX pin at its own baud, 8N1, back to
  // back from `start` (or from when the line is next idle, if later). Returns the
  // time the last stop bit ends.
  virtual Picos device_send(const std::vector<uint8_t>& bytes, double baud, Picos start) = 0;
  // Time at which the device's line is idle again.
  virtual Picos device_line_free() const = 0;
  // A device listens on the chip's TX pin at its own baud: `on_byte` is called at
  // the end of each frame it samples, with the byte and whether its stop bit was
  // good. One listener per port; a new one replaces the old.
  struct Received {
    uint8_t byte;
    bool framing_ok;
    Picos time;
  };
  virtual void device_listen(double baud, std::function<void(const Received&)> on_byte) = 0;
  // Counters the bench reports.
  virtual uint64_t overruns() const = 0;        // bytes lost to ORE in the chip's receiver
  virtual uint64_t framing_errors() const = 0;  // frames the chip's receiver saw with FE
};

// A pin level change seen by an observer.
struct PinEdge {
  Port port;
  int pin;
  bool level;
  Picos time;
};

class EmulatedCore;

// One change of a port's pins: the sink's pins that changed, and the port's
// levels then.
struct PinChange {
  Picos time;
  uint16_t changed;
  uint16_t levels;
};

// A run of one port's changes handed to a sink in one call (a stretch the
// chip replays rather than runs), in time order, none before the sink's last
// change and none after the chip's time when the call returns. Runs with the
// same nonzero `recording` replay one recorded sequence: change i of each
// carries the pins and levels of the sequence's change `first + i` (of
// `length`), and only the times differ from one run to the next.
//
// A chip that knows the cycles behind a recording's changes may give them
// (`cycles`: change k of the sequence `cycles[k]` core cycles from its start,
// the same for every run of the recording) with the core clock `hz` they
// pass at: then for changes j < k of one run, whatever the pieces it comes
// in, t_k - t_j >= floor((cycles[k] - cycles[j]) * 10^12 / hz), as the cycles
// between them pass on the clock and a handler taken in between only adds
// its own. A sink may bound a run's intervals by that without looking at
// each.
//
// A sink that works the changes' times out itself (PinSink::clocked_runs) may
// be handed the clock instead (`clock`, with `cycles` and `hz`): the changes'
// `time`s are then not set, and change k of the recording is at
// clock->at(cycles[k]) (the time `cycles[k] - clock->cycles` cycles from the
// clock's instant, as the chip's clock passes them).
struct PinRunClock {
  Picos now = 0;        // the clock's instant
  uint64_t phase = 0;   // within its picosecond, in 1/hz ps
  uint64_t cycles = 0;  // the recording's cycles then
  uint64_t hz = 1;
  Picos at(uint64_t cycles_then) const {
    const unsigned __int128 total =
        static_cast<unsigned __int128>(cycles_then - cycles) * 1'000'000'000'000u + phase;
    return now + static_cast<Picos>(total / hz);
  }
};

struct PinRun {
  Port port;
  std::span<const PinChange> changes;
  uint64_t recording = 0;
  size_t first = 0;
  size_t length = 0;
  std::span<const uint64_t> cycles = {};
  uint64_t hz = 0;
  const PinRunClock* clock = nullptr;
};

// A device on a port's pins told of their changes in one call per change of the
// port (the masked pins that changed, and the port's levels then), without the
// per-edge call of an observer, or a run of them at once. A sink may also let
// the chip skip stretches in which everything repeats exactly
// (Chip::set_skipping): it then gives its whole state and accounts for the
// repeats it did not see.
class PinSink {
 public:
  virtual ~PinSink() = default;
  virtual void pins_changed(Port port, uint16_t changed, uint16_t levels, Picos t) = 0;
  // A run of changes: by default each one as pins_changed would have it, so
  // every sink is right without knowing runs; a sink may take them faster.
  virtual void pins_run(const PinRun& run) {
    for (const PinChange& c : run.changes) pins_changed(run.port, c.changed, c.levels, c.time);
  }
  // True: a replayed run may come with its clock instead of its changes'
  // times (PinRun::clock).
  virtual bool clocked_runs() const { return false; }
  // False: the chip never skips a stretch in which this sink saw a change
  // (asked once, when the sink is added).
  virtual bool repeatable() const { return false; }
  // The sink's whole state, every time in it relative to `now`, appended to
  // `out`: equal bytes at two moments mean the sink behaves alike from either,
  // given the same changes at the same relative times.
  virtual void state(std::vector<uint8_t>& /*out*/, Picos /*now*/) const {}
  // The stretch (now - period, now] repeats `count` more times: what the sink
  // counts or logs grows as it would have, and its times move on by
  // count * period.
  virtual void repeat(uint64_t /*count*/, Picos /*period*/, Picos /*now*/) {}
};

class Chip {
 public:
  static Chip& instance();

  // Which core runs at the next power-on: with an empty path the firmware
  // linked into this program, on the native core (register proxies); with the
  // path of an ARM ELF image, that image on the emulated core (unicorn, see
  // simchip/emulated_core.h). Everything else in this API is the same on both.
  void set_image(const std::string& elf_path);
  const std::string& image() const;
  // "native" or "emulated".
  const char* core_name() const;
  // The emulated core, once powered on with an image; nullptr otherwise.
  EmulatedCore* emulated_core();

  // Power-on: every model to its reset state, every firmware global restored
  // (initialised data from its image, the rest zero), virtual time 0, and the
  // start-up path (SystemInit, then main) beginning on a fresh context. Pin
  // observers and device listeners are kept: detach them yourself if needed.
  // Serial lines are emptied, input pins released (set_input_level again) and
  // the port counters zeroed.
  void power_on(const PowerOnOptions& options = {});
  bool powered() const;

  // Run the firmware until virtual time `t` (no-op if t <= now()).
  void run_until(Picos t);
  void run_for(Picos dt) { run_until(now() + dt); }
  Picos now() const;

  // A core that spins in an endless __NOP() loop is halted; halt_site() names
  // the function it spins in (e.g. "HardFault_Handler", "Default_Handler",
  // "__assert_func", or "main returned"); halt_exception() the exception number
  // it was entered by (0 in thread mode). A halted core costs no host time: the
  // clock skips to the next event, and interrupts the current priority allows
  // are still taken.
  bool halted() const;
  std::string halt_site() const;
  int halt_exception() const;

  // Faults of the simulated chip itself (a configuration the real chip would not
  // survive, e.g. too few flash wait states for SYSCLK). Empty on a sound run.
  const std::vector<std::string>& chip_faults() const;

  // Make an exception pending as hardware would: 2 NMI, 3 HardFault, 11 SVC,
  // 14 PendSV, 15 SysTick, 16 + n interrupt n (sets its NVIC pending bit).
  void raise_exception(int exception_number);

  // Clocks derived from RCC's state, in Hz.
  uint32_t sysclk_hz() const;
  uint32_t hclk_hz() const;
  uint32_t pclk1_hz() const;
  uint32_t pclk2_hz() const;

  // Pins: the level a pin drives (outputs) or sees (inputs).
  bool pin_level(Port port, int pin) const;
  // A device drives an input pin (a floating input nobody drives reads low; the
  // USART receive pins are driven by their serial lines, idle high).
  void set_input_level(Port port, int pin, bool level);
  // Observe level changes of the masked pins, called inside the simulation at
  // the virtual time of the change (mode changes included; the bits of serial
  // frames are not reported: the USART pins stay at their idle level for
  // observers). Returns an id for remove.
  int add_pin_observer(Port port, uint16_t mask, std::function<void(const PinEdge&)> fn);
  // A sink for the masked pins of a port; remove it with remove_pin_observer.
  int add_pin_sink(Port port, uint16_t mask, PinSink& sink);
  void remove_pin_observer(int id);

  // Skipping (on unless switched off): when the firmware reaches a register
  // access in exactly the state it was in at an earlier access at the same
  // place (its memory, stack and registers, every model's and every sink's
  // state, the clock's phase) and nothing from outside came in between (no
  // event fired or was scheduled, no exception, no observer told, no change by
  // the harness), the stretch between them repeats for as long as nothing is
  // due: the clock moves on over every whole repeat that ends before the next
  // event or the run's end, and the sinks account for them. Outputs are the
  // same either way; only the host time differs.
  void set_skipping(bool on);
  bool skipping() const;
  // Device time skipped since power-on.
  Picos skipped_time() const;
  // The native core's main-loop passes replayed instead of run (inside the
  // receiver's bursts), of those the ones whose port writes all reached the
  // pins' sinks as runs, and the replays that ended part way, since power-on.
  uint64_t native_passes_replayed() const;
  uint64_t native_passes_with_pin_runs() const;
  uint64_t native_replays_ended_part_way() const;
  // What the native core found of the main loop's view: the objects its code
  // names, those only the handlers name, the handlers that run exactly.
  std::string native_main_loop_view() const;
  // While the firmware repeats a stretch it was seen to repeat, with nothing
  // from outside since: the time of the next event, up to which the pins, the
  // serial lines and every repeatable sink stay as they are now (a sink's
  // state may still move within a repeat: the display's glass does not).
  // Otherwise now().
  Picos quiet_until() const;
  // The harness's turns (the returns of run_until) look at the pins, the
  // serial lines and the sinks only, never at the firmware's memory: a
  // replayed main-loop pass may then go on across a turn on the native core
  // (meanwhile the memory is the one the pass began with). Off by default.
  void set_wire_only_turns(bool on);

  // Serial ports 1 and 2 as their devices see them.
  UartLine& uart(int n);

  // Run `fn` at virtual time `t` inside the simulation (device events).
  void schedule(Picos t, std::function<void()> fn);

  // Exceptions entered since power-on, by exception number (16 + n for IRQ n).
  uint64_t exception_entries(int exception_number) const;
  // The exception the core is executing (0: thread mode).
  int active_exception() const;

  struct Impl;
  Impl& impl();

 private:
  Chip();
  ~Chip();
  std::unique_ptr<Impl> impl_;
};

}  // namespace trekbox::simchip
