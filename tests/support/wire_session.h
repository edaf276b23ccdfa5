// The firmware on the simulated chip, seen only through its wires: a GPS
// receiver and a host terminal at their ports, the lamps, and a log of every
// byte each side put on a line with its time. The document checker reads the
// log (document_invariants.h); sweeps, fault scenarios and the fuzzer drive a
// session and hand its log over.
#pragma once

#include <simchip/chip.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trekbox::test {

using simchip::Picos;

constexpr double kGpsBaud = 9600;
// Power-on to the main loop, with room to spare.
constexpr Picos kStartUp = simchip::seconds(0.01);
constexpr double kHostBaud = 115200;

// A byte the GPS receiver sent. `clean` when it went out at the rate the chip
// listens at and with an idle line before it long enough for the chip's
// receiver to be waiting for its start bit: the chip then reads exactly this
// byte. Other bytes (a receiver at another rate, noise) are opaque.
struct GpsByte {
  uint8_t byte;
  Picos start;
  Picos end;  // end of its stop bit
  bool clean;
};

// A byte on the host line: sent by the terminal (end of its stop bit), or
// received from the chip (the terminal's last sample of the stop bit).
struct HostByte {
  uint8_t byte;
  Picos time;
  bool framing_ok = true;
};

struct LampEdge {
  int pin;  // 8 fix, 9 link active, 10 recording (GPIOB)
  bool level;
  Picos time;
};

// Everything one power-on put on the wires, up to `end`.
struct WireLog {
  std::vector<GpsByte> gps;
  std::vector<HostByte> host_sent;
  std::vector<HostByte> host_received;
  std::vector<LampEdge> lamps;
  Picos end = 0;
  Picos gps_char = 0;   // one 8N1 character at the chip's GPS rate
  Picos host_char = 0;  // and at its host rate
  // The longest the main loop may take to act on what it reads (a new fix,
  // the link state for the lamps): one pass of the loop with its interrupts,
  // with room for the pass under way when the news arrived.
  Picos loop_latency = 0;
  bool halted = false;
  std::string halt_site;
  std::vector<std::string> chip_faults;
  uint64_t gps_overruns = 0;
  uint64_t host_overruns = 0;
};

struct SessionOptions {
  bool crystal = true;
  // Both links this many times their nominal rate (see PowerOnOptions).
  double link_scale = 1.0;
};

// One power-on of the firmware with a receiver, a terminal and the lamps
// attached. The chip is a singleton: one session at a time.
class Session {
 public:
  explicit Session(SessionOptions options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Power-on (again): a fresh log, time 0, then the start-up until the main loop runs.
  void power_on();

  // Bytes from the receiver, back to back from `at` (or when the GPS line is
  // free) at the nominal rate times `rate_factor` (1: the rate the chip
  // expects). Returns the end of the last stop bit.
  Picos gps(std::string_view bytes, Picos at, double rate_factor = 1.0);
  // Bytes from the terminal, back to back from `at` (or when its line is free).
  Picos host(std::string_view bytes, Picos at);
  Picos gps_line_free() const;
  Picos host_line_free() const;

  void run_until(Picos t);
  void run_for(Picos dt) { run_until(now() + dt); }
  Picos now() const;
  // Runs in steps of a quarter of a host character until the terminal has
  // received `count` bytes, or `limit` passes. Returns whether it did.
  bool run_until_received(size_t count, Picos limit);
  // Runs until the host line has been silent for `quiet`, or `limit` passes.
  void run_until_quiet(Picos quiet, Picos limit);

  const std::vector<HostByte>& received() const { return log_.host_received; }
  Picos gps_char() const { return log_.gps_char; }
  Picos host_char() const { return log_.host_char; }
  const SessionOptions& options() const { return options_; }

  // The log so far (with the chip's halt state, faults and counters now).
  const WireLog& log();

 private:
  SessionOptions options_;
  WireLog log_;
  int lamp_observer_ = -1;
};

// A document that the terminal's received bytes leave open: true when the
// stream since the last footer holds anything.
bool document_open(const std::vector<HostByte>& received);

}  // namespace trekbox::test

namespace trekbox::test {

// One epoch of a receiver in the layout the firmware reads: its $GPRMC and
// $GPVTG (agreeing on speed and course), CR LF ended. Epoch n is second n of
// a ride from 12:00:00 UTC, moving and changing speed every second, so that
// every epoch's trackpoint differs from the one before in every field.
struct Epoch {
  std::string rmc;
  std::string vtg;
};
Epoch ride_epoch(int n, bool valid = true);

}  // namespace trekbox::test
