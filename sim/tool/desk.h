// The device on the desk as trekbox-sim drives it: the Board (the simulated
// chip with the firmware, the GPS receiver and host ports as byte streams, the
// lamps, the display) and the few firmware facts the summary reports. One per
// process (the simulated chip is a singleton).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "lcd/pcd8544.h"

namespace trekbox {

using simchip::Picos;

struct LampEdge {
  Picos time;
  int lamp;  // 0 fix (PB8), 1 link active (PB9), 2 recording (PB10)
  bool level;
};
inline constexpr const char* kLampNames[3] = {"fix", "link", "recording"};

using HostByte = sim::SerialDevice::Byte;

class Desk {
 public:
  Desk();
  ~Desk();
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  // Powers the board on (crystal fitted or not); time 0.
  void power_on(bool crystal);
  Picos now() const;
  void run_until(Picos t);

  // The receiver sends bytes at 9600 baud 8N1 from `start` (or when its line is
  // next free). Returns the end of the last stop bit.
  Picos gps_send(std::string_view bytes, Picos start);
  // The host sends bytes at 115200 baud 8N1.
  Picos host_send(std::string_view bytes, Picos start);

  // Every byte the host received, with its time.
  const std::vector<HostByte>& host_received() const;
  // Every lamp change since power-on (all lamps start low), in time order.
  std::vector<LampEdge> lamp_edges() const;
  bool lamp(int index) const;
  // What the glass shows now.
  lcd::Glass glass() const;

  // A processor fault at device time t, as a failing bus would raise it: the
  // HardFault exception made pending.
  void fault_at(Picos t);

  bool halted() const;
  std::string halt_site() const;
  std::vector<std::string> chip_faults() const;
  uint64_t gps_overruns() const;

  // Firmware state the summary reports, read between runs.
  uint32_t sentences_stored() const;      // sentences the receiver kept
  int link_state() const;                 // the host link's state, 0 = idle
  std::string trackpoint_template() const;  // the trackpoint as it would be sent

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trekbox
