// A byte-stream device on one of the chip's serial ports, as the GPS receiver
// and the host terminal are wired: it sends bytes into the chip's RX pin at its
// own baud and captures every byte the chip sends on its TX pin, with the time
// its stop bit ended. It listens from construction until another device
// listens on the same port (the chip keeps one listener a port).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "simchip/chip.h"

namespace trekbox::sim {

using simchip::Picos;

class SerialDevice {
 public:
  using Byte = simchip::UartLine::Received;

  SerialDevice(simchip::Chip& chip, int port, double baud);
  SerialDevice(const SerialDevice&) = delete;
  SerialDevice& operator=(const SerialDevice&) = delete;

  // Bytes back to back from `t` (or from when the line is free, if later), at
  // `baud` (the device's own rate if 0). Returns when the last stop bit ends.
  Picos send_at(Picos t, std::string_view bytes, double baud = 0);

  const std::vector<Byte>& received() const { return *received_; }
  // The received bytes as text (framing errors included as sampled).
  std::string text() const;
  // Every received frame ended in a high stop bit.
  bool all_framed() const;
  void clear_received() { received_->clear(); }
  // Bytes this device sent that the chip's receiver lost to an overrun.
  uint64_t overruns() const;

  // Listens again on a freshly powered line, the captured bytes emptied.
  void power_on();

  double baud() const { return baud_; }

 private:
  void listen();

  simchip::Chip& chip_;
  int port_;
  double baud_;
  // Shared with the chip's listener, which may outlive the device.
  std::shared_ptr<std::vector<Byte>> received_ = std::make_shared<std::vector<Byte>>();
};

}  // namespace trekbox::sim
