// What a recorded document holds, for the status line and the end of a
// session: its points, the first and last point's time, the last point. The track's figures (distance, speeds, moving
// time) are the kept track's (host/track), read from the saved file.
#pragma once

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
  const std::optional<Trackpoint>& last() const { return last_; }

 private:
  int points_ = 0;
  std::string first_time_, last_time_;
  std::optional<Trackpoint> last_;
};

// Seconds since 1970 of a trackpoint's time, read as the kept track reads it.
using track::utc_seconds;

}  // namespace trekbox::rec
