#include "demo_route.h"

#include <cmath>
#include <cstdio>
#include <numbers>

#include "nmea.h"

namespace trekbox::demo {

namespace {

constexpr int kSearching = 6;      // epochs before the first fix
constexpr int kEpochs = 180;       // three minutes at 1 Hz
constexpr int kLostFrom = 96;      // under the bridge
constexpr int kLostUntil = 116;    // first epoch with the fix back
constexpr int kStopAt = 165;       // braking from here, standing at the end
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

std::string fixed_coord(double deg, int deg_digits) {
  long long total = std::llround(std::fabs(deg) * 600000.0);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%0*lld%02lld.%04lld", deg_digits, total / 600000,
                total % 600000 / 10000, total % 10000);
  return buf;
}

std::string hhmmss(double tod) {
  long long ms = std::llround(tod * 1000.0);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02lld%02lld%02lld.%03lld", ms / 3'600'000 % 24, ms / 60'000 % 60,
                ms / 1000 % 60, ms % 1000);
  return buf;
}

}  // namespace

std::string route() {
  std::string out;
  double lat = 47.0 + 15.8213 / 60.0;   // a riverside path
  double lon = 11.0 + 21.4470 / 60.0;
  double last_lat = lat, last_lon = lon;
  const double ride_end = kStopAt + 10;
  constexpr double kEarth = 6371000.0;
  for (int k = 0; k < kEpochs; ++k) {
    const double tod = kStartTod + k;
    const std::string time = hhmmss(tod);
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

    char rmc[96], vtg[64];
    if (searching) {
      std::snprintf(rmc, sizeof rmc, "GPRMC,%s,V,,,,,,,%s,,,N", time.c_str(), kDate);
      // The Venus keeps the VTG's widths without a fix, zeros in them; the
      // firmware reads it at fixed positions whatever the fix.
      std::snprintf(vtg, sizeof vtg, "GPVTG,000.0,T,,M,000.0,N,000.0,K,N");
    } else if (lost) {
      std::snprintf(rmc, sizeof rmc, "GPRMC,%s,V,%s,N,%s,E,000.0,000.0,%s,,,N", time.c_str(),
                    fixed_coord(last_lat, 2).c_str(), fixed_coord(last_lon, 3).c_str(), kDate);
      std::snprintf(vtg, sizeof vtg, "GPVTG,000.0,T,,M,000.0,N,000.0,K,N");
    } else {
      const double course = v > 0.5 ? std::fmod(h + 360.0, 360.0) : 0.0;
      std::snprintf(rmc, sizeof rmc, "GPRMC,%s,A,%s,N,%s,E,%05.1f,%05.1f,%s,,,A", time.c_str(),
                    fixed_coord(lat, 2).c_str(), fixed_coord(lon, 3).c_str(), v / 1.852, course,
                    kDate);
      std::snprintf(vtg, sizeof vtg, "GPVTG,%05.1f,T,,M,%05.1f,N,%05.1f,K,A", course, v / 1.852, v);
      last_lat = lat;
      last_lon = lon;
    }
    out += nmea::sentence(rmc);
    out += nmea::sentence(vtg);
    char gga[96];
    if (searching) {
      std::snprintf(gga, sizeof gga, "GPGGA,%s,,,,,0,00,,,M,,M,,", time.c_str());
    } else {
      const double lat_out = lost ? last_lat : lat, lon_out = lost ? last_lon : lon;
      std::snprintf(gga, sizeof gga, "GPGGA,%s,%s,N,%s,E,%d,%02d,%.1f,%.1f,M,47.6,M,,0000",
                    time.c_str(), fixed_coord(lat_out, 2).c_str(), fixed_coord(lon_out, 3).c_str(),
                    lost ? 0 : 1, sats, lost ? 0.0 : 0.9 + 0.1 * (k % 4),
                    574.0 + 3.0 * std::sin(k / 30.0));
    }
    out += nmea::sentence(gga);
    out += nmea::sentence(searching || lost ? "GPGSA,A,1,,,,,,,,,,,,,0.0,0.0,0.0"
                                            : "GPGSA,A,3,05,12,14,15,18,24,25,,,,,,1.7,0.9,1.4");
  }
  return out;
}

RouteFacts route_facts() {
  const int lost = kLostUntil - kLostFrom;
  return {kEpochs, kEpochs - kSearching - lost, kSearching + lost};
}

}  // namespace trekbox::demo
