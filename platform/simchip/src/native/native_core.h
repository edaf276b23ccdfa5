// The native core: the firmware compiled for the PC, its register proxies
// served by the chip's models. It holds what only this core has: the NOP
// credit, PRIMASK, the halt machinery of an endless __NOP() loop, the
// exception entries as nested calls (exceptions.cpp), and the firmware's
// execution context, its own thread taking turns with the harness, with the
// data image restored at every power-on (firmware.cpp). The register seam's
// entry points are seam.cpp. The hub (kernel.h) holds it by value, so that the
// access path is one load from the chip; its inline part is in access_path.h,
// where the hub is complete.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "simchip/chip.h"
#include "trekbox_target.h"

namespace trekbox::simchip::detail {

class Kernel;
class RepeatDetector;

// Set on the firmware's thread.
extern constinit thread_local bool t_firmware_thread;

// The host vector table (vectors.cpp), by exception number.
extern void (*const vector_table[kExceptionCount])(void);

class NativeCore {
 public:
  explicit NativeCore(Kernel& chip) : k_(chip) {}
  NativeCore(const NativeCore&) = delete;
  NativeCore& operator=(const NativeCore&) = delete;

  // ---- the access path (access_path.h), given the hub that holds the core ----
  // The firmware's step of `cycles`: time passes, due events fire, and the
  // harness gets its turn when the run's target is reached.
  inline void step(Kernel& k, uint32_t cycles);
  // After a register access, a barrier or __enable_irq(): a halt may end and
  // interrupts are taken.
  inline void after_access(Kernel& k);
  // A short run of NOPs (the display link's settling delays) only takes its
  // cycles: the firmware counts them down inline from the credit it was
  // handed, and the core adds them to the clock when the firmware next calls
  // in (settle_nops); the next register access fires the events and takes
  // interrupts. A long run is a loop that may never end: from the credit's end
  // each NOP is a call here, from kHaltNops on a full interrupt point, and the
  // core is reported halted.
  inline void settle_nops(Kernel& k);
  // The NOPs run since the firmware last called in, then `cycles` of its
  // own: one step (one advance makes the same clock as two).
  inline void settle_and_step(Kernel& k, uint32_t cycles);
  // The firmware goes on: its credit of NOPs for the present run.
  inline void resume_firmware(Kernel& k);
  inline void nop(Kernel& k, const char* site);
  void set_primask(bool on) { primask_ = on; }
  void take_interrupts();

  // ---- execution ----
  // Power-on, in the chip's order: the previous run stopped, the core's state
  // reset (the data image taken at the first power-on), and, once the clock
  // and the models are reset, a fresh run started: the data image restored,
  // the bss zeroed, Reset_Handler on a new thread.
  void reset();
  void start();
  // The firmware runs until the clock reaches `t` (the harness waits).
  void run_until(Picos t);
  // The previous run, abandoned by unwinding its thread from its next access
  // point.
  void stop();
  // The start-up path on the firmware's context: SystemInit, then main.
  void reset_handler();

 private:
  // Thrown on the firmware's thread to unwind an abandoned run.
  struct PowerOff {};

  friend class RepeatDetector;  // records and replays the core's passes: its NOPs, PRIMASK, halt depth

  void yield_to_harness();
  void access_after_halt();
  void nop_spinning(const char* site);
  void halt(const char* site);
  [[noreturn]] void idle_forever(const char* site);
  void halted_point();
  void run_exception(int e, uint32_t entry_cycles);
  void firmware_thread();
  void snapshot_memory();
  void restore_memory();

  // The hub that holds the core, for everything off the access path.
  Kernel& k_;

  // The NOP credit and PRIMASK.
  static constexpr uint32_t kFastNops = CoreCosts::kHaltNops / 2 - 1;
  bool primask_ = false;
  uint32_t nops_ = 0;
  uint32_t nop_grant_ = 0;  // the credit the firmware was last handed
  // The exception depth the core halted at (an interrupt's handler may run
  // and return without ending the halt).
  int halt_depth_ = 0;

  // Execution context: exactly one of harness and firmware runs.
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool firmware_turn_ = false;
  bool abandon_ = false;
  std::vector<unsigned char> data_image_;
  bool have_image_ = false;
};

}  // namespace trekbox::simchip::detail
