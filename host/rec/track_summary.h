// What a recorded document holds, for the end of a session: points, first and
// last time, duration, distance along the points, top and mean speed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "document_shape.h"
#include "track.h"

namespace trekbox::rec {

class TrackSummary {
 public:
  void add(const Trackpoint& p);

  int points() const { return points_; }
  const std::string& first_time() const { return first_time_; }
  const std::string& last_time() const { return last_time_; }
  // Seconds from the first to the last point's time; 0 without two points.
  int64_t duration_s() const;
  double distance_m() const { return distance_m_; }
  double top_speed_mps() const { return top_speed_; }
  // Distance over duration; 0 when no time has passed.
  double mean_speed_mps() const;
  const std::optional<Trackpoint>& last() const { return last_; }

 private:
  int points_ = 0;
  std::string first_time_, last_time_;
  double distance_m_ = 0, top_speed_ = 0;
  std::optional<Trackpoint> last_;
};

// Seconds since 1970 of a trackpoint's time, read as the kept track reads it.
using track::utc_seconds;
// Great-circle distance in metres on the mean Earth sphere.
double distance_m(double lat1, double lon1, double lat2, double lon2);

}  // namespace trekbox::rec
