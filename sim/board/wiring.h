// The board's wiring of its devices to the chip's pins, in one place. The
// Board hands each device its pins; the devices know no pin of their own.
#pragma once

#include <array>

#include "board/lamps.h"
#include "lcd/on_chip.h"
#include "simchip/chip.h"

namespace trekbox::sim::wiring {

// The fix, link-active and recording lamps, in kLamps' order: PB8, PB9, PB10.
inline constexpr LampPins kLamps = {simchip::Port::B, {8, 9, 10}};

// The display link, in the controller's Line order: PA4 RES, PA5 SCE, PA6 D/C,
// PA7 SDIN, PA8 SCLK.
inline constexpr lcd::LcdPins kDisplay = {simchip::Port::A, {4, 5, 6, 7, 8}};

// The serial ports: USART2 (PA2 TX, PA3 RX) to the GPS receiver, USART1
// (PA9 TX, PA10 RX) to the host terminal.
inline constexpr int kGpsUsart = 2;
inline constexpr int kHostUsart = 1;

}  // namespace trekbox::sim::wiring
