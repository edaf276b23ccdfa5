// The chip's assembly: every model built from its row of the chip's table and
// the ports it names, attached to the bus in the table's order (the order of
// power-on resets), and the serial ports' pins wired. The one file that
// includes every model; a new block is one line here.
#include "chip_table.h"
#include "kernel.h"
#include "models/afio.h"
#include "models/flash.h"
#include "models/gpio.h"
#include "models/nvic.h"
#include "models/rcc.h"
#include "models/scb.h"
#include "models/systick.h"
#include "models/usart.h"
#include "simchip/emulated_core.h"

namespace trekbox::simchip::detail {

// The models but the GPIO ports and the NVIC (the Kernel's own), in the chip
// table's order. A model holds references to those it names, which may come
// later: it calls them only after construction.
struct Kernel::Models {
  Rcc rcc;
  Flash flash;
  Afio afio;
  Usart usart1;
  Usart usart2;
  Scb scb;
  SysTick systick;

  Models(Timebase time, Ports& ports, const ClockGates& gates, Gpio& gpio_a, Nvic& nvic)
      : rcc(table::kRcc, time, ports, ports),
        flash(table::kFlash, rcc, ports),
        afio(table::kAfio),
        usart1(table::kUsart1, table::kUsart1Pins, time, gates, rcc, gpio_a, nvic),
        usart2(table::kUsart2, table::kUsart2Pins, time, gates, rcc, gpio_a, nvic),
        scb(table::kScb, nvic),
        systick(table::kSysTick) {}
};

Kernel::Kernel()
    : gpio{Gpio{table::kGpioA, Port::A, timebase(), pin_watch_, ports_},
           Gpio{table::kGpioB, Port::B, timebase(), pin_watch_, ports_}},
      nvic(table::kNvic),
      models_(std::make_unique<Models>(timebase(), ports_, bus.gates(), gpio[0], nvic)),
      rcc(models_->rcc),
      usart1(models_->usart1),
      usart2(models_->usart2),
      scb(models_->scb) {
  Models& m = *models_;
  for (Peripheral* block : std::initializer_list<Peripheral*>{
           &m.rcc, &m.flash, &m.afio, &gpio[0], &gpio[1], &m.usart1, &m.usart2, &nvic, &m.scb, &m.systick}) {
    bus.attach(*block);
  }
  gpio[0].connect_lines(&m.usart1, &m.usart2);
  gpio[0].set_peripheral_pins(
      static_cast<uint16_t>((1u << table::kUsart1Pins.tx) | (1u << table::kUsart2Pins.tx)),
      static_cast<uint16_t>((1u << table::kUsart1Pins.rx) | (1u << table::kUsart2Pins.rx)));
  set_hclk(8'000'000);
}

Kernel::~Kernel() {
  native.stop();
  emulated_.reset();
}

void Kernel::chip_fault(const std::string& message) {
  for (const std::string& f : faults_) {
    if (f == message) return;
  }
  faults_.push_back(message);
}

// ---- the ports the Kernel gives its models ----
void Kernel::Ports::clock_gates_changed(uint32_t ahbenr, uint32_t apb1enr, uint32_t apb2enr) {
  k.bus.set_clock_enables(ahbenr, apb1enr, apb2enr);
}
void Kernel::Ports::reset_rising(ClockBus bus, uint32_t rising) { k.bus.reset_rising(bus, rising); }
void Kernel::Ports::hclk_changed(uint32_t hz) { k.set_hclk(hz); }
void Kernel::Ports::sysclk_changed() { k.models_->flash.check_wait_states(); }
void Kernel::Ports::chip_fault(const std::string& message) { k.chip_fault(message); }
void Kernel::Ports::disturb() { k.disturb(); }
void Kernel::Ports::notify_observers(Port port, uint16_t changed, uint16_t levels) {
  k.notify_observers(port, changed, levels);
}

}  // namespace trekbox::simchip::detail
