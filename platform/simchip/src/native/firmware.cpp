// The native core's execution context: the firmware on its own thread, taking
// turns with the harness, its data image restored at every power-on.
#include "native/access_path.h"

#include <cstring>
#include <exception>
#include <typeinfo>

#include "native/firmware_sections.h"

extern "C" {
// The start-up path; either may be missing from a test's firmware.
void SystemInit(void) __attribute__((weak));
}
int trekbox_main() __attribute__((weak));

namespace trekbox::simchip::detail {

constinit thread_local bool t_firmware_thread = false;

namespace {

// Copies that must not be checked byte by byte against ASan's redzones, which
// lie between the firmware's globals.
__attribute__((no_sanitize_address)) void copy_out(const unsigned char* from, size_t n,
                                                   unsigned char* to) {
  // Volatile keeps the compiler from turning the loop into a memcpy call, which ASan would
  // intercept and check against the redzones after all.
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

// ---- execution context ----

void NativeCore::yield_to_harness() {
  // A turn of the harness that changed nothing leaves a repeat whole.
  const uint64_t before = k_.repeats.before_harness();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    firmware_turn_ = false;
    cv_.notify_all();
    cv_.wait(lock, [this] { return firmware_turn_; });
    // stop() also hands over the turn, so the wait ends for an abandoned run too. The throw
    // unwinds the firmware's nested calls and releases the lock on its way.
    if (abandon_) throw PowerOff{};
  }
  k_.repeats.after_harness(before);
}

void NativeCore::reset_handler() {
  const PowerOnOptions& options = k_.options();
  if (options.run_system_init && SystemInit != nullptr) SystemInit();
  if (options.entry) {
    options.entry();
  } else if (trekbox_main != nullptr) {
    trekbox_main();
  }
}

// The new thread runs no firmware code until its first turn, and a run stopped before that leaves
// without entering the reset vector.
void NativeCore::firmware_thread() {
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
  k_.repeats.start(__builtin_frame_address(0));
  const char* site = "main returned";
  // The inner try turns a firmware exception into a chip fault, after which the core idles as
  // halted. PowerOff is rethrown first so that catch (...) does not report it as a fault. The
  // outer try also covers idle_forever(), which never returns and is left only by PowerOff.
  try {
    try {
      vector_table[1]();
    } catch (const PowerOff&) {
      throw;
    } catch (const std::exception& e) {
      k_.chip_fault(std::string("firmware threw ") + typeid(e).name() + ": " + e.what());
      site = "firmware threw";
    } catch (...) {
      k_.chip_fault("firmware threw an unknown exception");
      site = "firmware threw";
    }
    idle_forever(site);
  } catch (const PowerOff&) {
  }
  std::lock_guard<std::mutex> lock(mutex_);
  firmware_turn_ = false;
  cv_.notify_all();
}

// Both flags change under one lock, so the woken thread sees the abandonment along with its turn.
// The join comes after the lock is released, because the thread takes the mutex once more before
// it ends.
void NativeCore::stop() {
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

// Without a thread only the clock moves, straight to t. Otherwise the target is set before the
// turn is given, and the firmware yields at the first check that finds the clock at or past it. A
// step adds its whole cost before that check, so the clock can end beyond t.
void NativeCore::run_until(Picos t) {
  if (!thread_.joinable()) {
    k_.now_ = t;
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  k_.target_ = t;
  firmware_turn_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return !firmware_turn_; });
}

// ---- power-on ----

void NativeCore::snapshot_memory() {
  // Taken once, before any run has changed the data; a later copy would hold values left by the
  // previous run.
  if (have_image_) return;
  have_image_ = true;
  if (__start_trekbox_data == nullptr || __stop_trekbox_data == nullptr) return;
  const size_t n = static_cast<size_t>(__stop_trekbox_data - __start_trekbox_data);
  data_image_.resize(n);
  copy_out(__start_trekbox_data, n, data_image_.data());
}

void NativeCore::restore_memory() {
  if (__start_trekbox_data != nullptr && !data_image_.empty()) {
    copy_in(data_image_.data(), data_image_.size(), __start_trekbox_data);
  }
  if (__start_trekbox_bss != nullptr && __stop_trekbox_bss != nullptr) {
    zero(__start_trekbox_bss, static_cast<size_t>(__stop_trekbox_bss - __start_trekbox_bss));
  }
}

void NativeCore::reset() {
  snapshot_memory();
  primask_ = false;
  nops_ = 0;
  nop_grant_ = 0;
  halt_depth_ = 0;
}

// Memory is restored before the thread exists, so nothing runs on half-restored data. The previous
// run must have been stopped: assigning to a std::thread that is still joinable terminates the
// process.
void NativeCore::start() {
  restore_memory();
  thread_ = std::thread([this] { firmware_thread(); });
}

}  // namespace trekbox::simchip::detail
