#include "demo_route.h"

#include <cmath>
#include <cstdio>
#include <numbers>

#include "nmea/nmea.h"

namespace trekbox::sim::demo {

namespace {

constexpr int kSearching = 6;      // epochs before the first fix
constexpr int kLostFrom = 96;      // under the bridge
constexpr int kLostUntil = 116;    // first epoch with the fix back
constexpr int kStopBeforeEnd = 15;  // braking from here, standing at the end
constexpr double kStartTod = 9 * 3600.0 + 41 * 60.0 + 7.0;  // 09:41:07 UTC
constexpr const char* kDate = "170524";

// Heading in degrees at second `t` of the ride: river bends as smooth turns.
double heading(double t) {
  struct Leg {
    double until, heading;
  };
  static constexpr Leg kLegs[] = {{30, 72}, {62, 104}, {92, 131}, {124, 97}, {150, 58}, {1e9, 35}};
  double prev = kLegs[0].heading;
  double from = 0;
  for (const auto& leg : kLegs) {
    // Turn over the first 8 s of each leg.
    if (t < leg.until) {
      const double k = std::fmin(1.0, (t - from) / 8.0);
      return prev + (leg.heading - prev) * (k < 0 ? 0 : k);
    }
    prev = leg.heading;
    from = leg.until;
  }
  return prev;
}

// Speed in km/h at second `t` of the ride.
double speed_kmh(double t, double ride_end) {
  double v = 19.0 + 2.2 * std::sin(t / 9.0) + 0.8 * std::sin(t / 2.3);
  if (t < 12) v *= t / 12.0;                                  // setting off
  const double brake = ride_end - t;
  if (brake < 0) return 0.0;
  if (brake < 10) v *= brake / 10.0;                          // braking
  return v < 0 ? 0 : v;
}

// One decimal, as the GGA's dilution and altitude fields carry it.
std::string one_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

std::string route(int epochs) {
  const int stop_at = epochs - kStopBeforeEnd;
  std::string out;
  double lat = 47.0 + 15.8213 / 60.0;   // a riverside path
  double lon = 11.0 + 21.4470 / 60.0;
  double last_lat = lat, last_lon = lon;
  const double ride_end = stop_at + 10;
  constexpr double kEarth = 6371000.0;
  for (int k = 0; k < epochs; ++k) {
    const double tod = kStartTod + k;
    const std::string time = nmea::hhmmss_sss(tod);
    const double t = k - kSearching;  // seconds since setting off
    double v = 0, h = heading(0);
    if (t >= 0) {
      v = speed_kmh(t, ride_end - kSearching);
      h = heading(t);
      const double d = v / 3.6;  // metres in this second
      const double hr = h * std::numbers::pi / 180.0;
      lat += d * std::cos(hr) / kEarth * 180.0 / std::numbers::pi;
      lon += d * std::sin(hr) / (kEarth * std::cos(lat * std::numbers::pi / 180.0)) * 180.0 /
             std::numbers::pi;
    }
    const bool searching = k < kSearching;
    const bool lost = k >= kLostFrom && k < kLostUntil;
    const int sats = searching ? 0 : lost ? 2 : 7 + (k / 37) % 3;

    const std::string date = kDate;
    nmea::Fix fix;
    fix.time_of_day = tod;
    fix.date = date;
    fix.valid = !searching && !lost;
    fix.lat_deg = fix.valid ? lat : last_lat;
    fix.lon_deg = fix.valid ? lon : last_lon;
    fix.speed_knots = fix.valid ? v / 1.852 : 0.0;
    fix.speed_kmh = fix.valid ? v : 0.0;
    fix.course_deg = fix.valid && v > 0.5 ? std::fmod(h + 360.0, 360.0) : 0.0;
    // Searching, the receiver has no position to send; under the bridge it
    // repeats the last one in a void fix. The Venus keeps the VTG's widths
    // without a fix, zeros in them; the firmware reads it at fixed positions
    // whatever the fix.
    out += searching ? nmea::sentence("GPRMC," + time + ",V,,,,,,," + date + ",,,N")
                     : nmea::render_rmc(fix);
    out += nmea::render_vtg(fix);
    if (fix.valid) {
      last_lat = lat;
      last_lon = lon;
    }
    if (searching) {
      out += nmea::sentence("GPGGA," + time + ",,,,,0,00,,,M,,M,,");
    } else {
      const std::string sat_count = {static_cast<char>('0' + sats / 10), static_cast<char>('0' + sats % 10)};
      out += nmea::sentence("GPGGA," + time + "," + nmea::degrees_minutes(*fix.lat_deg, 2) + ",N," +
                            nmea::degrees_minutes(*fix.lon_deg, 3) + ",E," + (lost ? "0" : "1") +
                            "," + sat_count + "," + one_decimal(lost ? 0.0 : 0.9 + 0.1 * (k % 4)) +
                            "," + one_decimal(574.0 + 3.0 * std::sin(k / 30.0)) + ",M,47.6,M,,0000");
    }
    out += nmea::sentence(searching || lost ? "GPGSA,A,1,,,,,,,,,,,,,0.0,0.0,0.0"
                                            : "GPGSA,A,3,05,12,14,15,18,24,25,,,,,,1.7,0.9,1.4");
  }
  return out;
}

RouteFacts route_facts(int epochs) {
  const int lost = kLostUntil - kLostFrom;
  return {epochs, epochs - kSearching - lost, kSearching + lost};
}

}  // namespace trekbox::sim::demo
