/*
 * Adds up a track in one pass over its segments. Distance and moving time grow only between
 * neighbours in the same segment, while the jump from one segment to the next becomes a Gap,
 * measured straight across and kept out of the distance. An empty track gives all zeros.
 */
#include "figures.h"

#include <GeographicLib/Geodesic.hpp>

#include <algorithm>

namespace trekbox::track {

double geodesic_m(double lat1, double lon1, double lat2, double lon2) {
  double s12 = 0;
  GeographicLib::Geodesic::WGS84().Inverse(lat1, lon1, lat2, lon2, s12);
  return s12;
}

Figures figures_of(const Track& t) {
  Figures f;
  if (t.empty()) return f;
  f.points = t.points();
  f.segments = static_cast<int>(t.segments.size());
  f.start = t.first().time;
  f.end = t.last().time;
  // A clock that steps back starts a new segment in read_track, so the end can lie before the
  // start; the duration is then 0.
  f.duration_s = std::max<int64_t>(0, f.end - f.start);
  const Point* before_segment = nullptr;
  for (const Segment& s : t.segments) {
    if (before_segment) {
      // Segments must hold at least one point, because front() and back() are read unchecked.
      const Point& after = s.points.front();
      f.gaps.push_back({before_segment->time, after.time,
                        geodesic_m(before_segment->lat, before_segment->lon, after.lat, after.lon)});
    }
    f.recorded_s += s.points.back().time - s.points.front().time;
    for (size_t i = 0; i < s.points.size(); ++i) {
      const Point& p = s.points[i];
      f.top_speed_mps = std::max(f.top_speed_mps, p.speed);
      if (i == 0) continue;
      const Point& q = s.points[i - 1];
      const double d = geodesic_m(q.lat, q.lon, p.lat, p.lon);
      f.distance_m += d;
      // The speed at a step's end decides for the whole step: from 10 s to 13 s, arriving at 2
      // m/s, adds 3 s.
      if (p.speed >= kMovingSpeedMps) {
        f.moving_s += p.time - q.time;
        f.moving_distance_m += d;
      }
    }
    before_segment = &s.points.back();
  }
  if (f.duration_s > 0) f.average_speed_mps = f.distance_m / static_cast<double>(f.duration_s);
  if (f.moving_s > 0) f.moving_average_speed_mps = f.moving_distance_m / static_cast<double>(f.moving_s);
  return f;
}

}  // namespace trekbox::track
