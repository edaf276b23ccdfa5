// The virtual clock and the chip's construction: the models attach to the bus
// in the board table's order, and the serial ports' pins are wired.
#include "kernel.h"

#include "simchip/emulated_core.h"

namespace simchip::detail {

Kernel::Kernel() {
  for (Peripheral* block : std::initializer_list<Peripheral*>{
           &rcc, &flash, &afio, &gpio[0], &gpio[1], &usart1, &usart2, &nvic, &scb}) {
    bus.attach(*block);
  }
  gpio[0].set_peripheral_pins(
      static_cast<uint16_t>((1u << board::kUsart1Pins.tx) | (1u << board::kUsart2Pins.tx)),
      static_cast<uint16_t>((1u << board::kUsart1Pins.rx) | (1u << board::kUsart2Pins.rx)));
  set_hclk(8'000'000);
}

Kernel::~Kernel() {
  stop_firmware();
  emulated_.reset();
}

void Kernel::set_hclk(uint32_t hz) {
  if (hz == 0) hz = 1;
  ps_per_cycle_q32_ =
      static_cast<uint64_t>((static_cast<unsigned __int128>(kPicosPerSecond) << 32) / hz);
}

void Kernel::fire_due() {
  const bool was = in_event_;
  in_event_ = true;
  sched_.run_due(now_);
  in_event_ = was;
}

void Kernel::chip_fault(const std::string& message) {
  for (const std::string& f : faults_) {
    if (f == message) return;
  }
  faults_.push_back(message);
}

void Kernel::schedule(Picos t, std::function<void()> fn) { sched_.at(t, std::move(fn)); }

}  // namespace simchip::detail
