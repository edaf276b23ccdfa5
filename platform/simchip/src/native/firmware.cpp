// The native core's execution context (the firmware on its own thread, taking
// turns with the harness) and power-on, for either core.
#include "kernel.h"
#include "models/rcc.h"
#include "models/usart.h"

#include <cstring>
#include <exception>
#include <stdexcept>
#include <typeinfo>

#include "simchip/emulated_core.h"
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

void Kernel::yield_to_harness() {
  // A turn of the harness that changed nothing leaves a repeat whole.
  const uint64_t before = repeats.before_harness();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    firmware_turn_ = false;
    cv_.notify_all();
    cv_.wait(lock, [this] { return firmware_turn_; });
    if (abandon_) throw PowerOff{};
  }
  repeats.after_harness(before);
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
  repeats.start(__builtin_frame_address(0));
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

void Kernel::set_image(const std::string& path) {
  if (path == image_) return;
  stop_firmware();
  emulated_.reset();
  powered_ = false;
  image_ = path;
}

void Kernel::run_until(Picos t) {
  if (t_firmware_thread) throw std::logic_error("simchip: run_until called from inside the simulation");
  if (t <= now_) return;
  if (emulated_ && !image_.empty()) {
    target_ = t;
    // A turn of the harness that changed nothing leaves a repeat whole.
    repeats.emulated_run_begins();
    emulated_->run(t);
    repeats.emulated_run_ends();
    return;
  }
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
  rem_ = 0;
  target_ = 0;
  sched_.clear();
  in_event_ = false;
  primask_ = false;
  nops_ = 0;
  nop_grant_ = 0;
  // Repeats are looked for by the native core's firmware thread, from its start.
  repeats.power_on();
  halted_ = false;
  halt_site_.clear();
  halt_exception_ = 0;
  halt_depth_ = 0;
  entries_ = {};
  faults_.clear();

  rcc.fit(options_);
  usart1.fit(options_);
  usart2.fit(options_);
  bus.power_on();
  powered_ = true;

  if (!image_.empty()) {
    if (options_.entry) throw std::logic_error("simchip: an entry routine runs on the native core only");
    if (!emulated_) emulated_ = std::make_unique<EmulatedCore>(*this, image_);
    emulated_->power_on();
    return;
  }
  restore_memory();
  thread_ = std::thread([this] { firmware_thread(); });
}

}  // namespace trekbox::simchip::detail
