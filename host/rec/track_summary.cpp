/*
 * Folds trackpoints in one at a time, in order, storing no list.
 */
#include "track_summary.h"

namespace trekbox::rec {

void TrackSummary::add(const Trackpoint& p) {
  if (points_ == 0) first_time_ = p.time;
  last_time_ = p.time;
  last_ = p;
  ++points_;
}

}  // namespace trekbox::rec
