// What the tool's tests run and read: the built trekbox-sim and the receiver
// captures they replay.
#pragma once

#include <string>

namespace trekbox::test {

inline const std::string kSim = TREKBOX_SIM;
inline const std::string kData = TREKBOX_TEST_DATA_DIR;
inline const std::string kSkytraq = kData + "/gpsd-skytraq-venus6-bluenext-bn9015.nmea";
inline const std::string kSirf = kData + "/gpsd-sirf2-haicom-hi305n.nmea";

}  // namespace trekbox::test
