// Documents as the device streams them, for the kept track's tests: the
// firmware's own templates with the fields patched in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trekbox::test {

struct WirePoint {
  int64_t time;  // seconds since 1970
  double lat, lon;
  double speed_mps;
};

// The header (with the zero time the device sends before a fix), then each
// trackpoint, then the footer unless `complete` is false.
std::string wire_document(const std::vector<WirePoint>& points, bool complete = true);
// One trackpoint block.
std::string wire_point(const WirePoint& p);
// "YYYY-MM-DDTHH:MM:SSZ".
std::string iso_time(int64_t time);

}  // namespace trekbox::test
