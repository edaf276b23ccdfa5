// The trekbox board on the bench: the simulated chip with its devices wired as
// the real board is wired.
//
//   USART2 (PA2 TX, PA3 RX)  the GPS receiver: NMEA bytes in at 9600 baud
//   USART1 (PA9 TX, PA10 RX) the host terminal: commands in at 115200 baud,
//                            every byte the chip sends captured with its time
//   PB8, PB9, PB10           the fix, link-active and recording lamps
//   PA4..PA8                 the display link (the PCD8544 model attaches here)
//
// A Board uses the one simulated chip (simchip::Chip::instance()); make one at
// a time. It attaches on construction and detaches on destruction.
//
//   sim::Board board({.crystal = true});
//   board.power_on();
//   board.gps().send_at(simchip::seconds(0.1), "$GPRMC,...\r\n");
//   board.host().send_at(simchip::seconds(0.5), "g");
//   board.run_until(simchip::seconds(3));
//   board.host().text();                      // what the host received
//   board.lamps().history(sim::Lamp::Fix);    // every change of the fix lamp
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lcd/on_chip.h"
#include "simchip/chip.h"

namespace sim {

using simchip::Picos;

struct BoardOptions {
  bool crystal = true;
  simchip::Picos hse_startup = simchip::PowerOnOptions{}.hse_startup;
  simchip::Picos pll_lock = simchip::PowerOnOptions{}.pll_lock;
  // Runs in place of the firmware's main when set (after SystemInit).
  std::function<void()> entry = nullptr;
  double gps_baud = 9600;     // the receiver's rate, both directions
  double host_baud = 115200;  // the terminal's rate, both directions
  // Record the display link's pins (PA4..PA8) in the pin log too: they change
  // some ten thousand times per main-loop pass.
  bool log_display_pins = false;
};

// A byte-stream device on one serial port: sends bytes into the chip's RX pin
// at its own baud and captures every byte the chip sends on its TX pin.
class SerialDevice {
 public:
  struct Byte {
    uint8_t byte;
    Picos time;       // end of the frame as the device sampled it
    bool framing_ok;  // the stop bit the device saw was high
  };

  SerialDevice(int port, double baud) : port_(port), baud_(baud) {}

  // Bytes back to back from `t` (or from when the line is free, if later), at
  // `baud` (the device's own rate if 0). Returns when the last stop bit ends.
  Picos send_at(Picos t, const std::vector<uint8_t>& bytes, double baud = 0);
  Picos send_at(Picos t, std::string_view text, double baud = 0);
  // Time the device's line is idle again.
  Picos line_free() const;

  const std::vector<Byte>& received() const { return received_; }
  // The received bytes as text (framing errors included as sampled).
  std::string text() const;
  void clear_received() { received_.clear(); }
  double baud() const { return baud_; }
  int port() const { return port_; }

 private:
  friend class Board;
  void listen();
  int port_;
  double baud_;
  std::vector<Byte> received_;
};

enum class Lamp { Fix, LinkActive, Recording };

struct LevelChange {
  Picos time;
  bool level;
};

// The three lamps: the level history of each since power-on (all start dark).
class Lamps {
 public:
  static constexpr std::array<int, 3> kPins = {8, 9, 10};  // PB8, PB9, PB10
  const std::vector<LevelChange>& history(Lamp lamp) const {
    return history_[static_cast<int>(lamp)];
  }
  bool lit(Lamp lamp) const;  // now
  bool lit_at(Lamp lamp, Picos t) const;

 private:
  friend class Board;
  std::array<std::vector<LevelChange>, 3> history_;
};

class Board {
 public:
  explicit Board(BoardOptions options = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Power-on (again): the chip restarts at time 0, the logs are emptied.
  void power_on();
  void run_until(Picos t);
  void run_for(Picos dt) { run_until(now() + dt); }
  Picos now() const;

  SerialDevice& gps() { return gps_; }
  SerialDevice& host() { return host_; }
  const Lamps& lamps() const { return lamps_; }
  // The PCD8544 controller on PA4..PA8 (a fresh one at every power-on).
  lcd::Pcd8544& lcd() { return lcd_.model(); }
  const lcd::Pcd8544& lcd() const { return lcd_.model(); }
  // Every level change of the logged pins of GPIOA and GPIOB since power-on.
  const std::vector<simchip::PinEdge>& pin_log() const { return pin_log_; }
  std::vector<LevelChange> pin_history(simchip::Port port, int pin) const;

  simchip::Chip& chip() { return chip_; }
  const BoardOptions& options() const { return options_; }

 private:
  void on_edge(const simchip::PinEdge& e);

  simchip::Chip& chip_;
  BoardOptions options_;
  SerialDevice gps_;
  SerialDevice host_;
  Lamps lamps_;
  lcd::LcdOnChip lcd_;
  std::vector<simchip::PinEdge> pin_log_;
  std::array<int, 2> observers_{};
};

}  // namespace sim
