// One fuzz input: an interleaved schedule of GPS bytes, host bytes and the
// gaps between them, run through the firmware on the simulated chip and held
// to the document invariants.
//
// Byte 0 chooses the board (bit 0 set: no crystal). Then operations, each an
// opcode byte (kind in the top three bits, argument a in the low five) and
// what follows it:
//   0  GPS bytes: a + 1 bytes follow, sent as they are
//   1  host bytes: a + 1 bytes follow
//   2  a gap of a + 1 host characters
//   3  a gap of (a + 1) x 64 host characters
//   4  the next epoch of a ride ($GPRMC and $GPVTG); a's bits: 1 void,
//      2 $GPVTG first, 4 no $GPVTG, 8 the same second again, 16 a second skipped
//   5  a command: "gpeGPE"[a % 6]
//   6  an NMEA token on the GPS line (see kTokens in schedule.cpp)
//   7  the next epoch's $GPRMC (a < 16) or $GPVTG (a - 16) alone, with the
//      field that mutation a names out of range or out of place (Mutated in
//      schedule.cpp: 0 none, 1 no checksum, 2 a wrong one, then fields)
// GPS and host bytes go out back to back on their lines from the schedule's
// clock, which only the gaps move; both links run 32 times their rate (4
// times without the crystal), and the schedule is cut at a fixed length of
// device time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "document_invariants.h"

namespace trekbox::test::fuzz {

struct Outcome {
  test::DocumentReport report;
  size_t gps_bytes = 0, host_bytes = 0;
  simchip::Picos device_time = 0;
};

Outcome RunSchedule(const uint8_t* data, size_t size);

// Inputs to start from: the receiver captures (the first kCaptureSeeds, one
// schedule per capture with "g" at the start and "e" at the end) and the
// sweeps' kinds of cases.
constexpr size_t kCaptureSeeds = 3;
std::vector<std::vector<uint8_t>> SeedSchedules(const std::string& capture_dir);

}  // namespace trekbox::test::fuzz
