// Helpers for the start-up tests: power-on of the whole firmware or of a test's
// own start-up routine, register fields; the bench's serial device and
// sentence renderer.
#pragma once

#include <simchip/chip.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "board/serial_device.h"
#include "firmware_buffer.h"
#include "main.h"
#include "nmea/nmea.h"
#include "stm32f10x_conf.h"

namespace trekbox::test {

using simchip::Picos;

constexpr double kGpsBaud = 9600;
constexpr double kHostBaud = 115200;
constexpr Picos kMs = 1'000'000'000;

simchip::Chip& Chip();

// Power-on of the firmware as built (SystemInit, then main), run until its
// start-up is over and the main loop runs.
void PowerOnFirmware(bool crystal, Picos hse_startup = simchip::PowerOnOptions{}.hse_startup);

// Power-on with `entry` in place of main (after SystemInit unless told not
// to), run for `run` of virtual time.
void PowerOnEntry(std::function<void()> entry, bool crystal = true, bool system_init = true,
                  Picos run = 20 * kMs);

// The four board routines in main's order.
void ConfigureBoard();

// A routine's last act: stay here for good, idle, taking interrupts.
[[noreturn]] void Idle();

// The 4-bit configuration field of pin `pin` of a port (CRL/CRH).
uint32_t PinConfig(GPIO_TypeDef* port, int pin);

using trekbox::sim::nmea::sentence;
// A device at a port: bytes in at its own baud, every byte the chip sends
// captured.
using trekbox::sim::SerialDevice;

// `n` bytes of a firmware buffer.

}  // namespace trekbox::test
