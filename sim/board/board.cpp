/*
 * Joins the simulated chip, two serial devices, three lamps and the display into one bench that is
 * powered on, run to a chosen time and inspected. All of them share the one chip, whose clock is
 * the bench's time; firmware() adds the halt and host-link state that the wires don't show.
 */
#include "board.h"

#include "lib_pcd8544.h"
#include "main.h"  // the host link's state
#include "stm32f10x_gpio.h"
#include "wiring.h"
#include "simchip/emulated_core.h"

namespace trekbox::sim {

namespace {

// Takes a plain int because the value may come raw out of emulated memory; a number that matches
// no named state reads as Idle.
LinkState link_state(int state) {
  switch (state) {
    case ::LinkState::SendingHeader: return LinkState::SendingHeader;
    case ::LinkState::SendingPoint: return LinkState::SendingPoint;
    case ::LinkState::WaitingForFix: return LinkState::WaitingForFix;
    case ::LinkState::Paused: return LinkState::Paused;
    case ::LinkState::FinishingPoint: return LinkState::FinishingPoint;
    case ::LinkState::SendingFooter: return LinkState::SendingFooter;
    default: return LinkState::Idle;
  }
}

// The firmware drives the pins the board wires the devices to.
static_assert(wiring::kDisplay.port == simchip::Port::A && wiring::kDisplay.mask() == PCD8544_PINS);
static_assert(wiring::kLamps.port == simchip::Port::B &&
              wiring::kLamps.mask() == (GPIO_Pin_8 | GPIO_Pin_9 | GPIO_Pin_10));

}  // namespace

// Members are built in board.h's order, so options_ is filled before the devices read their baud
// rates from it.
Board::Board(BoardOptions options)
    : chip_(simchip::Chip::instance()),
      options_(std::move(options)),
      gps_(chip_, wiring::kGpsUsart, options_.gps_baud),
      host_(chip_, wiring::kHostUsart, options_.host_baud),
      lamps_(chip_, wiring::kLamps),
      lcd_(chip_, wiring::kDisplay) {}

// The chip restarts first because the display's power_on reads the chip's clock and pin levels for
// its fresh controller.
void Board::power_on() {
  simchip::PowerOnOptions o;
  o.crystal = options_.crystal;
  o.hse_startup = options_.hse_startup;
  o.pll_lock = options_.pll_lock;
  o.entry = options_.entry;
  chip_.power_on(o);
  lcd_.power_on();
  lamps_.power_on();
  gps_.power_on();
  host_.power_on();
}

void Board::run_until(Picos t) { chip_.run_until(t); }
Picos Board::now() const { return chip_.now(); }

FirmwareState Board::firmware() const {
  FirmwareState s;
  s.halted = chip_.halted();
  if (s.halted) s.halt_site = chip_.halt_site();
  s.link = link_state(OutputState);
  // On the emulated core the firmware's variable lives in the image's memory.
  if (simchip::EmulatedCore* core = chip_.emulated_core()) {
    // The link read above stands unless the symbol exists, is exactly four bytes wide and can be
    // read.
    int32_t state = 0;
    const auto symbol = core->image().symbol("OutputState");
    if (symbol && symbol->size == sizeof state && core->read_memory(symbol->address, &state, sizeof state)) {
      s.link = link_state(state);
    }
  }
  return s;
}

}  // namespace trekbox::sim
