// What a track adds up to, on the WGS84 ellipsoid with GeographicLib's
// geodesics: the figures of the recorder's summary, the simulator's and the
// page's.
#pragma once

#include <cstdint>
#include <vector>

#include "track.h"

namespace trekbox::track {

// A trackpoint's speed at or above this counts as moving (1 km/h, gpxpy's
// threshold for a stop).
constexpr double kMovingSpeedMps = 1.0 / 3.6;

struct Gap {
  int64_t from, to;  // the last time before it, the first after, seconds since 1970
  double across_m;   // straight from the last point before it to the first after
};

struct Figures {
  int points = 0, segments = 0;
  int64_t start = 0, end = 0;  // first and last trackpoint's time
  int64_t duration_s = 0;      // end - start
  int64_t recorded_s = 0;      // within segments (the duration less the gaps)
  int64_t moving_s = 0;        // steps to a trackpoint at kMovingSpeedMps or more
  double distance_m = 0;       // along the trackpoints within each segment (as GPX readers add it up)
  double moving_distance_m = 0;
  double top_speed_mps = 0;    // the device's speed
  double average_speed_mps = 0;         // distance over duration
  double moving_average_speed_mps = 0;  // moving distance over moving time
  std::vector<Gap> gaps;       // between segments
};

Figures figures_of(const Track& track);

// Geodesic distance in metres on WGS84.
double geodesic_m(double lat1, double lon1, double lat2, double lon2);

}  // namespace trekbox::track
