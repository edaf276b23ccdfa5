#include "board.h"

#include <algorithm>

namespace sim {

namespace {
constexpr uint16_t kDisplayPins = 0x01F0;  // PA4..PA8
}

Picos SerialDevice::send_at(Picos t, const std::vector<uint8_t>& bytes, double baud) {
  return simchip::Chip::instance().uart(port_).device_send(bytes, baud > 0 ? baud : baud_, t);
}

Picos SerialDevice::send_at(Picos t, std::string_view text, double baud) {
  return send_at(t, std::vector<uint8_t>(text.begin(), text.end()), baud);
}

Picos SerialDevice::line_free() const {
  return simchip::Chip::instance().uart(port_).device_line_free();
}

std::string SerialDevice::text() const {
  std::string s;
  s.reserve(received_.size());
  for (const Byte& b : received_) s.push_back(static_cast<char>(b.byte));
  return s;
}

void SerialDevice::listen() {
  simchip::Chip::instance().uart(port_).device_listen(
      baud_, [this](const simchip::UartLine::Received& r) {
        received_.push_back(Byte{r.byte, r.time, r.framing_ok});
      });
}

bool Lamps::lit(Lamp lamp) const {
  const auto& h = history(lamp);
  return !h.empty() && h.back().level;
}

bool Lamps::lit_at(Lamp lamp, Picos t) const {
  bool level = false;
  for (const LevelChange& c : history(lamp)) {
    if (c.time > t) break;
    level = c.level;
  }
  return level;
}

Board::Board(BoardOptions options)
    : chip_(simchip::Chip::instance()),
      options_(std::move(options)),
      gps_(2, options_.gps_baud),
      host_(1, options_.host_baud),
      lcd_(chip_) {
  const uint16_t a_mask = options_.log_display_pins ? 0xFFFF : static_cast<uint16_t>(~kDisplayPins);
  observers_[0] = chip_.add_pin_observer(simchip::Port::A, a_mask,
                                         [this](const simchip::PinEdge& e) { on_edge(e); });
  observers_[1] = chip_.add_pin_observer(simchip::Port::B, 0xFFFF,
                                         [this](const simchip::PinEdge& e) { on_edge(e); });
  gps_.listen();
  host_.listen();
}

Board::~Board() {
  for (int id : observers_) chip_.remove_pin_observer(id);
  chip_.uart(1).device_listen(0, nullptr);
  chip_.uart(2).device_listen(0, nullptr);
}

void Board::power_on() {
  simchip::PowerOnOptions o;
  o.crystal = options_.crystal;
  o.hse_startup = options_.hse_startup;
  o.pll_lock = options_.pll_lock;
  o.entry = options_.entry;
  chip_.power_on(o);
  lcd_.power_on();
  pin_log_.clear();
  for (auto& h : lamps_.history_) h.clear();
  gps_.clear_received();
  host_.clear_received();
  // Listening again starts the devices' receivers on the fresh line.
  gps_.listen();
  host_.listen();
}

void Board::run_until(Picos t) { chip_.run_until(t); }
Picos Board::now() const { return chip_.now(); }

void Board::on_edge(const simchip::PinEdge& e) {
  pin_log_.push_back(e);
  if (e.port != simchip::Port::B) return;
  for (size_t i = 0; i < Lamps::kPins.size(); ++i) {
    if (e.pin == Lamps::kPins[i]) lamps_.history_[i].push_back(LevelChange{e.time, e.level});
  }
}

std::vector<LevelChange> Board::pin_history(simchip::Port port, int pin) const {
  std::vector<LevelChange> h;
  for (const simchip::PinEdge& e : pin_log_) {
    if (e.port == port && e.pin == pin) h.push_back(LevelChange{e.time, e.level});
  }
  return h;
}

}  // namespace sim
