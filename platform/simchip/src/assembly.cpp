// The chip's assembly: every model built from its row of the chip's table and
// the ports it names, attached to the bus in the table's order (the order of
// power-on resets), and the serial ports' pins wired. A new block is one line
// here.
#include "chip_table.h"
#include "kernel.h"
#include "simchip/emulated_core.h"

namespace trekbox::simchip::detail {

Kernel::Kernel()
    : rcc(table::kRcc, timebase(), ports_, ports_),
      flash(table::kFlash, rcc, ports_),
      afio(table::kAfio),
      gpio{Gpio{table::kGpioA, Port::A, timebase(), pin_watch_, ports_},
           Gpio{table::kGpioB, Port::B, timebase(), pin_watch_, ports_}},
      usart1(table::kUsart1, table::kUsart1Pins, timebase(), bus.gates(), rcc, gpio[0], nvic),
      usart2(table::kUsart2, table::kUsart2Pins, timebase(), bus.gates(), rcc, gpio[0], nvic),
      nvic(table::kNvic),
      scb(table::kScb, nvic),
      systick(table::kSysTick) {
  for (Peripheral* block : std::initializer_list<Peripheral*>{
           &rcc, &flash, &afio, &gpio[0], &gpio[1], &usart1, &usart2, &nvic, &scb, &systick}) {
    bus.attach(*block);
  }
  gpio[0].connect_lines(&usart1, &usart2);
  gpio[0].set_peripheral_pins(
      static_cast<uint16_t>((1u << table::kUsart1Pins.tx) | (1u << table::kUsart2Pins.tx)),
      static_cast<uint16_t>((1u << table::kUsart1Pins.rx) | (1u << table::kUsart2Pins.rx)));
  set_hclk(8'000'000);
}

Kernel::~Kernel() {
  stop_firmware();
  emulated_.reset();
}

void Kernel::chip_fault(const std::string& message) {
  for (const std::string& f : faults_) {
    if (f == message) return;
  }
  faults_.push_back(message);
}

}  // namespace trekbox::simchip::detail
