#include "wire_session.h"

#include <algorithm>

#include "document_invariants.h"

namespace trekbox::test {

namespace {

simchip::Chip& chip() { return simchip::Chip::instance(); }

Picos character_time(double baud) { return static_cast<Picos>(10 * 1e12 / baud + 0.5); }

// One pass of the main loop redraws the page over the display link: about
// 2.9 ms at 72 MHz and nine times that on the internal oscillator (bench/run's
// pass rows, at a cycle an instruction). Two passes and some, since the news
// can arrive just after the pass read it. The handlers take their share of the
// processor first: about 100 cycles for each host character sent or received
// and 60 for each receiver byte (bench/run's handler rows), which with links
// run faster than their rate is up to half of it; the loop gets the rest.
Picos loop_latency_of(bool crystal, double link_scale) {
  const double hz = crystal ? 72e6 : 8e6;
  const double handlers = link_scale * (100 / hz * kHostBaud / 10 + 60 / hz * kGpsBaud / 10);
  return simchip::seconds((crystal ? 0.006 : 0.054) / (1 - std::min(handlers, 0.9)));
}

}  // namespace

Session::Session(SessionOptions options) : options_(options) {
  lamp_observer_ = chip().add_pin_observer(simchip::Port::B, 0x0700, [this](const simchip::PinEdge& e) {
    log_.lamps.push_back(LampEdge{e.pin, e.level, e.time});
  });
}

Session::~Session() {
  chip().remove_pin_observer(lamp_observer_);
  chip().uart(1).device_listen(0, nullptr);
}

void Session::power_on() {
  log_ = WireLog{};
  log_.gps_char = character_time(kGpsBaud * options_.link_scale);
  log_.host_char = character_time(kHostBaud * options_.link_scale);
  log_.loop_latency = loop_latency_of(options_.crystal, options_.link_scale);
  simchip::PowerOnOptions o;
  o.crystal = options_.crystal;
  o.serial_rate_scale = options_.link_scale;
  chip().power_on(o);
  chip().uart(1).device_listen(kHostBaud * options_.link_scale,
                               [this](const simchip::UartLine::Received& r) {
                                 log_.host_received.push_back(HostByte{r.byte, r.time, r.framing_ok});
                               });
  // The crystal's start-up, the PLL, the board configuration and the display's.
  chip().run_until(kStartUp);
}

Picos Session::gps(std::string_view bytes, Picos at, double rate_factor) {
  const double baud = kGpsBaud * options_.link_scale * rate_factor;
  const Picos frame = character_time(baud);
  const bool at_rate = rate_factor == 1.0;
  Picos t = std::max({at, now(), gps_line_free()});
  for (char c : bytes) {
    const uint8_t b = static_cast<uint8_t>(c);
    const Picos end = chip().uart(2).device_send({b}, baud, t);
    const Picos start = end - frame;
    // After opaque bytes the chip's receiver may still be inside a frame of
    // its own: a clean byte needs a whole idle frame before it.
    bool clean = at_rate;
    if (clean && !log_.gps.empty() && !log_.gps.back().clean &&
        start < log_.gps.back().end + log_.gps_char) {
      clean = false;
    }
    log_.gps.push_back(GpsByte{b, start, end, clean});
    t = end;
  }
  return t;
}

Picos Session::host(std::string_view bytes, Picos at) {
  const double baud = kHostBaud * options_.link_scale;
  Picos t = std::max({at, now(), host_line_free()});
  for (char c : bytes) {
    t = chip().uart(1).device_send({static_cast<uint8_t>(c)}, baud, t);
    log_.host_sent.push_back(HostByte{static_cast<uint8_t>(c), t, true});
  }
  return t;
}

Picos Session::gps_line_free() const { return chip().uart(2).device_line_free(); }
Picos Session::host_line_free() const { return chip().uart(1).device_line_free(); }

void Session::run_until(Picos t) { chip().run_until(t); }
Picos Session::now() const { return chip().now(); }

bool Session::run_until_received(size_t count, Picos limit) {
  // Steps of a quarter character bound how far the clock overshoots the wanted byte; count is the
  // total since power_on, not further bytes.
  const Picos step = std::max<Picos>(log_.host_char / 4, 1);
  while (log_.host_received.size() < count) {
    if (now() >= limit) return false;
    run_until(std::min(now() + step, limit));
  }
  return true;
}

void Session::run_until_quiet(Picos quiet, Picos limit) {
  while (now() < limit) {
    const Picos received = log_.host_received.empty() ? 0 : log_.host_received.back().time;
    const Picos sent = log_.host_sent.empty() ? 0 : log_.host_sent.back().time;
    // Queued host bytes can end after now, so the wait covers them as well. GPS bytes don't count
    // as activity.
    const Picos busy_until = std::max(received, sent);
    if (now() >= busy_until + quiet) return;
    run_until(std::min(std::max(busy_until + quiet, now() + log_.host_char), limit));
  }
}

const WireLog& Session::log() {
  log_.end = now();
  log_.halted = chip().halted();
  log_.halt_site = log_.halted ? chip().halt_site() : std::string();
  log_.chip_faults = chip().chip_faults();
  log_.gps_overruns = chip().uart(2).overruns();
  log_.host_overruns = chip().uart(1).overruns();
  return log_;
}

bool document_open(const std::vector<HostByte>& received) {
  if (received.empty()) return false;
  const size_t n = kFooterText.size();
  if (received.size() < n) return true;
  for (size_t i = 0; i < n; ++i) {
    if (received[received.size() - n + i].byte != static_cast<uint8_t>(kFooterText[i])) return true;
  }
  return false;
}

}  // namespace trekbox::test

#include "nmea/nmea.h"

namespace trekbox::test {

Epoch ride_epoch(int n, bool valid) {
  trekbox::sim::nmea::Fix fix;
  fix.time_of_day = 12 * 3600.0 + n;
  fix.date = "240526";
  fix.valid = valid;
  fix.lat_deg = 47.2639 + 0.0001 * n;
  fix.lon_deg = -11.3606 - 0.00013 * n;
  fix.speed_kmh = 10.0 + (n * 37 % 200) / 10.0;
  fix.speed_knots = *fix.speed_kmh / 1.852;
  fix.course_deg = (n * 53) % 3600 / 10.0;
  return Epoch{trekbox::sim::nmea::render_rmc(fix), trekbox::sim::nmea::render_vtg(fix)};
}

}  // namespace trekbox::test
