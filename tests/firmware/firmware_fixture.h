// Helpers for the firmware tests on the simulated chip: power-on, the GPS
// receiver and host terminal at their ports, lamp recording, sentence texts.
#pragma once

#include <simchip/chip.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "board/lamps.h"
#include "board/wiring.h"
#include "board/serial_device.h"
#include "firmware_buffer.h"
#include "nmea/nmea.h"

// The firmware's globals and functions.
#include "main.h"

namespace trekbox::test {

using simchip::Picos;

constexpr double kGpsBaud = 9600;
constexpr double kHostBaud = 115200;
// One 8N1 character at each rate.
constexpr Picos kGpsChar = static_cast<Picos>(10 * 1e12 / kGpsBaud);
constexpr Picos kHostChar = static_cast<Picos>(10 * 1e12 / kHostBaud);

simchip::Chip& Chip();

// Power on with the crystal and run the firmware's start-up until its main loop runs.
void PowerOnIdle();

// Power on with a workbench in place of main: optionally the board configuration
// (Configuration_RCC, _GPIO, _UART, _Interrupts), then a loop that runs the jobs
// handed to RunOnChip on the firmware's own context, as main would run them.
void PowerOnWorkbench(bool configure_board);
// Runs `job` on the firmware's context of the workbench and returns when it has.
void RunOnChip(std::function<void()> job);

// `n` bytes of a firmware buffer as a string.

// "$" body "*hh" CR LF, hh the upper-case NMEA checksum of body.
inline constexpr auto& Sentence = trekbox::sim::nmea::sentence;
// The NMEA checksum (XOR of the characters) of body.
inline constexpr auto& Checksum = trekbox::sim::nmea::checksum;

// The lines of a capture in tests/data/nmea, each with its CR LF.
std::vector<std::string> CaptureLines(const std::string& name);

// A GPS receiver on USART2: bytes back to back at 9600 baud from `start` (or
// when the line is next free). Returns the end of the last stop bit.
Picos SendGps(std::string_view bytes, Picos start);
// Sends now and runs until the handler has taken the last byte.
void FeedGps(std::string_view bytes);

// The host terminal on USART1: commands in at 115200, every byte out captured.
class HostTerminal {
 public:
  HostTerminal() : device_(Chip(), 1, kHostBaud) {}
  Picos send(std::string_view bytes, Picos start) { return device_.send_at(start, bytes); }
  std::string received() const { return device_.text(); }
  const std::vector<simchip::UartLine::Received>& frames() const { return device_.received(); }
  void clear() { device_.clear_received(); }

 private:
  trekbox::sim::SerialDevice device_;
};

// Level history of the lamps PB8, PB9, PB10.
class LampRecorder {
 public:
  LampRecorder() : lamps_(Chip(), trekbox::sim::wiring::kLamps) {}
  // Level of PBpin at time t, from the start-up level (low) and the edges seen.
  bool level_at(int pin, Picos t) const;

 private:
  trekbox::sim::Lamps lamps_;
};

}  // namespace trekbox::test
