// What must hold of everything the host receives, whatever the receiver sent
// and whenever the host typed: one checker for the sweeps, the fault scenarios
// and the fuzzer. It reads only the wires (wire_session.h): the fixes expected
// come from the GPS bytes and their times, the link state from the host's
// commands and the bytes it received.
//
//   - The stream is documents: the 369-byte header, whole 124-byte trackpoints
//     in the template's shape, the 28-byte footer; nothing else, no framing
//     error; every complete document is well-formed XML (libxml2).
//   - Every trackpoint is one fix the receiver reported (position and time of
//     one $GPRMC, speed of a $GPVTG of its own epoch when the receiver sent
//     one), sent after that fix arrived, and the latest fix converted when it
//     started; the header time is likewise one fix's, or zero before any.
//     A trackpoint names no sentence: two $GPRMC of one second and place
//     give the same text. Where its text fits more than one, the run is
//     repeated with those sentences traced (trace_sentences): each gets
//     position digits of its own that the firmware converts and nothing else
//     reads, and the traced trackpoint says which sentence it carries
//     (Provenance). It is judged against that one; untraced, against every
//     fix it may carry, standing when one of them explains it.
//   - Within a document fixes never go back; while recording (after the
//     header, not paused) every fix converted appears exactly once, in order,
//     with no second the receiver reported skipped. No trackpoint before the
//     first fix, none while paused, none begun after an end was acted on.
//   - A "g" when idle begins a document; an "e" acted on ends it with a footer.
//   - The lamps agree with the link state and the latest stored $GPRMC.
//   - The core never halted, the simulated chip saw no fault, the GPS
//     receiver lost no byte to an overrun.
// Times are compared with margins of a few link characters and one main-loop
// latency: what lands inside a margin may go either way.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire_session.h"

namespace trekbox::test {

// The document texts as the host must receive them, fields at zero.
extern const std::string_view kHeaderText;  // 369 bytes
extern const std::string_view kPointText;   // 124 bytes
extern const std::string_view kFooterText;  // 28 bytes
constexpr size_t kHeaderTimeAt = 306;       // "YYYY-MM-DDTHH:MM:SS" in the header
constexpr size_t kPointTimeAt = 55;

// A fix the receiver reported, as the firmware must take it.
struct ExpectedFix {
  size_t rmc_index;       // among the $GPRMC lines with a sound checksum
  Picos rmc_end;          // end of the $GPRMC line on the GPS wire
  std::string position;   // trackpoint bytes 15..40 (lat="..." lon="...")
  std::string time;       // "YYYY-MM-DDTHH:MM:SS"
  std::string key;        // date and time of day: a fix is new when this changes
  // Speeds of $GPVTG lines that agree with it (same knots and course), in order of arrival.
  std::vector<std::string> own_speeds;
  std::vector<Picos> own_speed_ends;
  // Speeds any $GPVTG held between this $GPRMC and the next could give.
  std::vector<std::string> held_speeds;
  // For a new fix, those its later repeats of the same second could give.
  std::vector<std::string> repeat_speeds;
  Picos earliest = 0;  // the soonest it can have been converted
  std::optional<Picos> deadline;  // by when it must have been converted (none: may wait for ever)
  bool new_fix = true;  // its date and time differ from the fix before it
};

// The receiver's side as the checker reads it: valid fixes and, for the fix
// lamp, the status letter of every $GPRMC stored.
struct ReceiverView {
  std::vector<ExpectedFix> fixes;
  struct Stored {
    Picos end;
    bool valid_status;  // "A" at position 18
  };
  std::vector<Stored> rmc_stored;
  size_t lines = 0;
};
ReceiverView read_receiver(const WireLog& log);

struct Breach {
  Picos at;
  std::string what;
};

// The trackpoint's text as the checker compares it with a fix: position
// (bytes 15..40) and time.
struct PointText {
  std::string position;
  std::string time;
  auto operator<=>(const PointText&) const = default;
};

// Which $GPRMC each traced trackpoint carries, by the index of its first byte
// in the received stream: the sentence's index among the $GPRMC lines with a
// sound checksum (ExpectedFix::rmc_index), or none when its traced position
// is of no single one (fields of two sentences mixed).
using Provenance = std::map<size_t, std::optional<size_t>>;

struct DocumentReport {
  std::vector<Breach> breaches;
  size_t documents = 0;          // begun
  size_t complete_documents = 0;
  size_t trackpoints = 0;
  size_t fixes = 0;              // valid new fixes the receiver reported
  size_t fixes_required = 0;     // of those, fixes that had to be recorded
  size_t traced_points = 0;      // trackpoints judged by the sentence they carry
  // Texts of trackpoints that fit more than one $GPRMC and were judged
  // without knowing which they carry: what a traced run resolves.
  std::vector<PointText> ambiguous;
  bool ok() const { return breaches.empty(); }
  // The breaches, one a line, at most `limit`.
  std::string describe(size_t limit = 12) const;
};

// With `provenance`, a trackpoint it names is judged against its own sentence.
DocumentReport check_documents(const WireLog& log, const Provenance* provenance = nullptr);

// A traced run: the same GPS bytes, except that every $GPRMC whose text an
// ambiguous trackpoint has gets lat and lon minute digits of its own (the
// third and fourth decimals of each: converted, never drawn on the page,
// checked only as digits), distinct trackpoint positions among the sentences
// of one text, and its checksum's second character changed to match (still a
// decimal digit, or a letter of the same case). A coordinate at 90 or 180
// degrees keeps its zero minutes. A text whose sentences cannot all be told
// apart so is left untraced. A $GPVTG cannot be traced so: every digit of it
// the conversion reads is drawn on the page, and another glyph takes the
// image another number of cycles; the speed is judged by the speeds the
// traced $GPRMC allows.
struct Tracer {
  std::map<size_t, uint8_t> gps_bytes;     // index in WireLog::gps: the byte sent instead
  struct Traced {
    PointText text;        // its trackpoint's text as sent
    std::string position;  // and the position traced
  };
  std::map<size_t, Traced> sentences;      // by rmc_index
  std::vector<PointText> texts;            // the texts traced
  bool empty() const { return texts.empty(); }
};
Tracer trace_sentences(const WireLog& log, const std::vector<PointText>& texts);

// What the traced run says each trackpoint of a traced text carries. The
// traced run must take the firmware's course exactly (every byte at the same
// instant, the same lamps), differing only in the traced trackpoints'
// position digits; where it does not, `diverged` says how and nothing is
// attributed.
Provenance read_provenance(const WireLog& log, const WireLog& traced, const Tracer& tracer,
                          std::string& diverged);

}  // namespace trekbox::test
