// The demo route: three minutes of a bicycle ride along a river, as a receiver
// in the firmware's fixed-width layout sends it at 1 Hz (RMC, VTG, GGA, GSA).
// It begins with a few seconds of searching, loses the fix for twenty seconds
// under a road bridge (void RMC carrying the last position, as such receivers
// do) and ends standing still. Generated here, the same bytes every time.
#pragma once

#include <string>

namespace trekbox::sim::demo {

struct RouteFacts {
  int epochs;        // one RMC each
  int valid_fixes;   // RMC status A
  int void_fixes;    // RMC status V
};

constexpr int kRouteEpochs = 180;  // three minutes at 1 Hz

// The ride as `epochs` seconds at 1 Hz: the same start, bends and bridge, the
// braking in its last fifteen seconds.
std::string route(int epochs = kRouteEpochs);
RouteFacts route_facts(int epochs = kRouteEpochs);

}  // namespace trekbox::sim::demo
