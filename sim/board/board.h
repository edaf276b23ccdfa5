// The trekbox board on the bench: the simulated chip with its devices wired as
// the real board is wired.
//
//   USART2 (PA2 TX, PA3 RX)  the GPS receiver: NMEA bytes in at 9600 baud
//   USART1 (PA9 TX, PA10 RX) the host terminal: commands in at 115200 baud,
//                            every byte the chip sends captured with its time
//   PB8, PB9, PB10           the fix, link-active and recording lamps
//   PA4..PA8                 the display link (the PCD8544 model attaches here)
//
// The pins are board/wiring.h's, handed to each device.
//
// A Board uses the one simulated chip (simchip::Chip::instance()); make one at
// a time. It attaches on construction and detaches on destruction.
//
//   trekbox::sim::Board board({.crystal = true});
//   board.power_on();
//   board.gps().send_at(simchip::seconds(0.1), "$GPRMC,...\r\n");
//   board.host().send_at(simchip::seconds(0.5), "g");
//   board.run_until(simchip::seconds(3));
//   board.host().text();                      // what the host received
//   board.lamps().history(Lamp::Fix);         // every change of the fix lamp
#pragma once

#include <functional>
#include <string>

#include "board/lamps.h"
#include "board/serial_device.h"
#include "lcd/on_chip.h"
#include "simchip/chip.h"

namespace trekbox::sim {

struct BoardOptions {
  bool crystal = true;
  simchip::Picos hse_startup = simchip::PowerOnOptions{}.hse_startup;
  simchip::Picos pll_lock = simchip::PowerOnOptions{}.pll_lock;
  // Runs in place of the firmware's main when set (after SystemInit).
  std::function<void()> entry = nullptr;
  double gps_baud = 9600;     // the receiver's rate, both directions
  double host_baud = 115200;  // the terminal's rate, both directions
};

// The host link's state in the firmware, by the firmware's names.
enum class LinkState {
  Idle,
  SendingHeader,
  SendingPoint,
  WaitingForFix,
  Paused,
  FinishingPoint,
  SendingFooter,
};

// What the bench reads of the device beyond its wires.
struct FirmwareState {
  bool halted = false;
  std::string halt_site;  // where the core stopped, if it did
  LinkState link = LinkState::Idle;
};

class Board {
 public:
  explicit Board(BoardOptions options = {});
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Power-on (again): the chip restarts at time 0, the devices' captures are
  // emptied.
  void power_on();
  void run_until(Picos t);
  Picos now() const;

  SerialDevice& gps() { return gps_; }
  const SerialDevice& gps() const { return gps_; }
  SerialDevice& host() { return host_; }
  const SerialDevice& host() const { return host_; }
  const Lamps& lamps() const { return lamps_; }
  // The PCD8544 controller on PA4..PA8 (a fresh one at every power-on).
  lcd::Pcd8544& lcd() { return lcd_.model(); }
  const lcd::Pcd8544& lcd() const { return lcd_.model(); }
  // What its glass shows now (the same as lcd().glass(), without decoding a
  // replayed run that leaves the glass as it is).
  lcd::Glass glass() const { return lcd_.glass(); }
  // Pcd8544::glass_changes (the same count, the same glass).
  std::uint64_t glass_changes() const { return lcd_.glass_changes(); }

  // The firmware's state, read between runs.
  FirmwareState firmware() const;

  simchip::Chip& chip() { return chip_; }
  const simchip::Chip& chip() const { return chip_; }

 private:
  simchip::Chip& chip_;
  BoardOptions options_;
  SerialDevice gps_;
  SerialDevice host_;
  Lamps lamps_;
  lcd::LcdOnChip lcd_;
};

}  // namespace trekbox::sim
