// The track as people keep it, made from the document the device streams:
// its trackpoints read from the wire's bytes, cut into segments where GPX
// means one (a gap in the fix, a clock that steps back), the same-time resend
// kept once. One library for the recorder and the simulator, so that both
// keep the same file from the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trekbox::track {

// One trackpoint as the device sent it: the texts kept for the file, the
// numbers for the figures and the page.
struct Point {
  std::string lat_text, lon_text, time_text, speed_text;
  double lat = 0, lon = 0;  // degrees, south and west negative
  int64_t time = 0;         // seconds since 1970, UTC
  double speed = 0;         // metres per second
};

struct Segment {
  std::vector<Point> points;
};

// How the trackpoints are cut into segments.
struct SegmentRules {
  // A new segment after a gap in the fix longer than this many seconds;
  // 0 keeps one segment across gaps (a clock stepping back still cuts).
  double split_gap_s = 5;
};

struct Track {
  std::vector<Segment> segments;  // none empty
  int duplicates_dropped = 0;     // same-time resends left out
  int unreadable_points = 0;      // trackpoints without a real time or position

  int points() const;
  bool empty() const { return segments.empty(); }
  const Point& first() const { return segments.front().points.front(); }
  const Point& last() const { return segments.back().points.back(); }
};

// Seconds since 1970 of "YYYY-MM-DDTHH:MM:SSZ"; nullopt unless it is a real
// UTC date and time (the device's zero time is not).
std::optional<int64_t> utc_seconds(std::string_view time);

// The trackpoints in the device's bytes (a whole document, one cut short, or
// several in a row as a host port receives them), in the order sent. A new
// document's `<trkseg>` begins a new segment; so does a gap longer than the
// rules' split gap and a time not after the one before; a trackpoint with
// the same time and fields as the one before it is the resend after a pause
// and is kept once.
Track read_track(std::string_view wire, const SegmentRules& rules = {});

}  // namespace trekbox::track
