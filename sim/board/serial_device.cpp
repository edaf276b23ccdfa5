/*
 * Sends bytes into one of the chip's UARTs and collects what the chip transmits there. power_on
 * empties the shared buffer in place, so the listener and the device keep looking at the same one.
 */
#include "serial_device.h"

#include <algorithm>

namespace trekbox::sim {

SerialDevice::SerialDevice(simchip::Chip& chip, int port, double baud)
    : chip_(chip), port_(port), baud_(baud) {
  listen();
}

Picos SerialDevice::send_at(Picos t, std::string_view bytes, double baud) {
  return chip_.uart(port_).device_send(std::vector<uint8_t>(bytes.begin(), bytes.end()),
                                       baud > 0 ? baud : baud_, t);
}

std::string SerialDevice::text() const {
  std::string s;
  s.reserve(received_->size());
  for (const Byte& b : *received_) s.push_back(static_cast<char>(b.byte));
  return s;
}

bool SerialDevice::all_framed() const {
  return std::all_of(received_->begin(), received_->end(), [](const Byte& b) { return b.framing_ok; });
}

uint64_t SerialDevice::overruns() const { return chip_.uart(port_).overruns(); }

void SerialDevice::power_on() {
  received_->clear();
  listen();
}

// The callback holds its own copy of the shared pointer and not this, so the buffer lives as long
// as the listener does.
void SerialDevice::listen() {
  chip_.uart(port_).device_listen(baud_, [received = received_](const Byte& b) { received->push_back(b); });
}

}  // namespace trekbox::sim
