#include "track_summary.h"

#include <chrono>
#include <cmath>

namespace trekbox::rec {

double distance_m(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kEarthRadius = 6371008.8;  // mean radius, metres
  constexpr double kRad = 3.14159265358979323846 / 180;
  const double dlat = (lat2 - lat1) * kRad, dlon = (lon2 - lon1) * kRad;
  const double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
                   std::cos(lat1 * kRad) * std::cos(lat2 * kRad) * std::sin(dlon / 2) * std::sin(dlon / 2);
  return 2 * kEarthRadius * std::asin(std::sqrt(std::fmin(1.0, a)));
}

void TrackSummary::add(const Trackpoint& p) {
  if (points_ == 0) first_time_ = p.time;
  if (last_) distance_m_ += rec::distance_m(last_->lat, last_->lon, p.lat, p.lon);
  last_time_ = p.time;
  if (p.speed > top_speed_) top_speed_ = p.speed;
  last_ = p;
  ++points_;
}

int64_t TrackSummary::duration_s() const {
  const auto a = utc_seconds(first_time_), b = utc_seconds(last_time_);
  return a && b && *b > *a ? *b - *a : 0;
}

double TrackSummary::mean_speed_mps() const {
  const auto d = duration_s();
  return d > 0 ? distance_m_ / static_cast<double>(d) : 0;
}

}  // namespace trekbox::rec
