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
// times without the crystal; on the image 8 and 2 times), and the
// schedule is cut at a fixed number of receiver seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "document_invariants.h"

namespace trekbox::test::fuzz {

// Where and how a schedule runs: the firmware linked into this program on the
// native core, or an image (the arm preset's trekbox.elf) on the emulated
// core; with the chip's skipping of exact repeats, or without it (--exact).
// Settled, the schedule's gaps are left out and each line end and command
// waits until the firmware has acted on all before it: no instant then decides
// the document, and the two cores, whose instants differ, must agree on it.
struct Core {
  std::string image;  // empty: the native core
  bool skipping = true;
  bool settled = false;
  std::string name() const;
};

struct Outcome {
  test::DocumentReport report;
  size_t gps_bytes = 0, host_bytes = 0;
  simchip::Picos device_time = 0;
  // The wires: what the host received and the lamps did, for comparing runs.
  test::WireLog log;
  // Which $GPRMC each trackpoint of an ambiguous text carries (a traced run).
  test::Provenance provenance;
};

// The schedule run and held to the invariants; where a trackpoint's text fits
// more than one $GPRMC, run again with those sentences traced
// (test::trace_sentences) and judged by the sentence each carries.
Outcome RunSchedule(const uint8_t* data, size_t size, const Core& core = {});

// One schedule run on several cores, each held to the invariants, and the
// runs compared: with skipping on and off on one core, the document is byte
// for byte the same and every byte and lamp edge comes at the same instant;
// settled, the document is byte for byte the same on both cores.
struct Verdict {
  std::vector<Core> cores;
  std::vector<Outcome> outcomes;
  std::vector<std::string> differences;
  bool ok() const;
  std::string describe() const;
};
Verdict RunEveryWay(const uint8_t* data, size_t size, const std::vector<Core>& cores);

// The image the image-core runs use: $TREKBOX_IMAGE, else the arm preset's
// (TREKBOX_IMAGE_DIR). Empty when none is built.
std::string DefaultImage();
// Both cores, skipping on and off, and both cores settled: the native core
// alone, skipping on and off, when `image` is empty.
std::vector<Core> EveryWay(const std::string& image);

// The operations' kinds (the opcode's top three bits), and a schedule
// written one operation at a time: the seeds and the tests' cases.
enum Kind : uint8_t { Gps, Host, Gap, LongGap, Epoch, Command, Token, Sentence };
struct Writer {
  std::vector<uint8_t> bytes = {0};  // the board: with the crystal
  void op(Kind k, uint8_t a);
  void gps(std::string_view text);  // in operations of up to 32 bytes
  void gap(int chars);              // host characters
  void command(char c);             // "g", "p" or "e"
};

// Inputs to start from: the receiver captures (the first kCaptureSeeds, one
// schedule per capture with "g" at the start and "e" at the end) and the
// sweeps' kinds of cases.
constexpr size_t kCaptureSeeds = 3;
std::vector<std::vector<uint8_t>> SeedSchedules(const std::string& capture_dir);

}  // namespace trekbox::test::fuzz
