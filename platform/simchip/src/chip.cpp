// simchip::Chip: the harness's view of the simulated chip.
#include "simchip/chip.h"

#include <stdexcept>

#include "kernel.h"
#include "models/rcc.h"
#include "models/usart.h"

namespace trekbox::simchip {

namespace detail {
// Null until the Chip constructor sets it; first_kernel() gets a kernel by having instance() build
// the chip.
Kernel* the_kernel = nullptr;
Kernel& first_kernel() { return Chip::instance().impl(); }
}  // namespace detail

// The chip is built on the first call and lives until the program exits; later calls return the
// same one.
Chip& Chip::instance() {
  static Chip chip;
  return chip;
}

// The pointer is set in the body, after impl_ is complete, so it never points at a half-built
// kernel.
Chip::Chip() : impl_(std::make_unique<Impl>()) { detail::the_kernel = impl_.get(); }
Chip::~Chip() = default;
Chip::Impl& Chip::impl() { return *impl_; }

void Chip::set_image(const std::string& elf_path) { impl_->set_image(elf_path); }
const std::string& Chip::image() const { return impl_->image(); }
// An empty image path is what selects the native core; emulated_core() tests the same condition
// and returns nullptr then.
const char* Chip::core_name() const { return impl_->image().empty() ? "native" : "emulated"; }
EmulatedCore* Chip::emulated_core() { return impl_->image().empty() ? nullptr : impl_->emulated(); }

void Chip::power_on(const PowerOnOptions& options) { impl_->power_on(options); }
bool Chip::powered() const { return impl_->powered(); }
void Chip::run_until(Picos t) { impl_->run_until(t); }
Picos Chip::now() const { return impl_->now(); }
bool Chip::halted() const { return impl_->halted(); }
// The site and the exception number are passed on only while the chip is halted; otherwise they
// read as an empty string and 0.
std::string Chip::halt_site() const { return impl_->halted() ? impl_->halt_site() : std::string(); }
int Chip::halt_exception() const { return impl_->halted() ? impl_->halt_exception() : 0; }
const std::vector<std::string>& Chip::chip_faults() const { return impl_->faults(); }
// Numbers 0 (thread mode) and 1 (reset) cannot be raised, and numbers from kExceptionCount up are
// ignored too, so the interrupt controller sees only 2 to kExceptionCount - 1.
void Chip::raise_exception(int exception_number) {
  if (exception_number >= 2 && exception_number < detail::kExceptionCount) {
    impl_->nvic.raise(exception_number);
  }
}
uint32_t Chip::sysclk_hz() const { return impl_->rcc.sysclk_hz(); }
uint32_t Chip::hclk_hz() const { return impl_->rcc.hclk_hz(); }
uint32_t Chip::pclk1_hz() const { return impl_->rcc.pclk1_hz(); }
uint32_t Chip::pclk2_hz() const { return impl_->rcc.pclk2_hz(); }

// A port has pins 0 to 15; any other number reads low here and is ignored by set_input_level(), so
// neither passes it to the port model.
bool Chip::pin_level(Port port, int pin) const {
  if (pin < 0 || pin > 15) return false;
  return impl_->gpio[static_cast<int>(port)].level(pin);
}

void Chip::set_input_level(Port port, int pin, bool level) {
  if (pin < 0 || pin > 15) return;
  impl_->gpio[static_cast<int>(port)].set_external(pin, level);
}

int Chip::add_pin_observer(Port port, uint16_t mask, std::function<void(const PinEdge&)> fn) {
  return impl_->add_observer(port, mask, std::move(fn));
}
int Chip::add_pin_sink(Port port, uint16_t mask, PinSink& sink) {
  return impl_->add_sink(port, mask, sink);
}
void Chip::remove_pin_observer(int id) { impl_->remove_observer(id); }
void Chip::set_skipping(bool on) { impl_->repeats.set_skipping(on); }
bool Chip::skipping() const { return impl_->repeats.skipping(); }
Picos Chip::skipped_time() const { return impl_->repeats.skipped_time(); }
uint64_t Chip::native_passes_replayed() const { return impl_->repeats.passes_replayed(); }
uint64_t Chip::native_passes_with_pin_runs() const { return impl_->repeats.passes_with_pin_runs(); }
uint64_t Chip::native_replays_ended_part_way() const { return impl_->repeats.replays_ended_part_way(); }
std::string Chip::native_main_loop_view() const { return impl_->repeats.describe_view(); }
Picos Chip::quiet_until() const { return impl_->repeats.quiet_until(); }
void Chip::set_wire_only_turns(bool on) { impl_->repeats.set_wire_only_turns(on); }

// Unlike a bad pin number, a bad port number throws, since a reference has no empty value to
// return.
UartLine& Chip::uart(int n) {
  if (n == 1) return impl_->usart1;
  if (n == 2) return impl_->usart2;
  throw std::out_of_range("simchip::Chip::uart: ports are 1 and 2");
}

void Chip::schedule(Picos t, std::function<void()> fn) { impl_->schedule(t, std::move(fn)); }
uint64_t Chip::exception_entries(int exception_number) const {
  return impl_->entries(exception_number);
}
int Chip::active_exception() const { return impl_->nvic.current(); }

}  // namespace trekbox::simchip
