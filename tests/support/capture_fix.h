// A valid fix as the SkyTraq receiver in tests/data/nmea sent it, for tests
// that need one stored $GPRMC without replaying the capture.
#pragma once

namespace trekbox::test {

inline constexpr const char* kFixRmc =
    "$GPRMC,171002.972,A,5200.8519,N,00421.7812,E,000.0,000.0,120610,,,A*6A\r\n";

}  // namespace trekbox::test
