// Power-on and runs, for either core: the chip's clock, models and reports
// reset, then the core the image selects started; a run handed to it.
#include "kernel.h"
#include "models/rcc.h"
#include "models/usart.h"

#include <stdexcept>

#include "simchip/emulated_core.h"

namespace trekbox::simchip::detail {

void Kernel::set_image(const std::string& path) {
  if (path == image_) return;
  native.stop();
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
  native.run_until(t);
}

void Kernel::power_on(const PowerOnOptions& options) {
  if (t_firmware_thread) throw std::logic_error("simchip: power_on called from inside the simulation");
  native.stop();
  native.reset();
  options_ = options;

  now_ = 0;
  rem_ = 0;
  target_ = 0;
  sched_.clear();
  in_event_ = false;
  // Repeats are looked for by the native core's firmware thread, from its start.
  repeats.power_on();
  halted_ = false;
  halt_site_.clear();
  halt_exception_ = 0;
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
  native.start();
}

}  // namespace trekbox::simchip::detail
