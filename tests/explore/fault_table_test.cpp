// Receiver and host faults, one table: each row drives a recording through a
// fault and holds it to the document invariants: no halt, no chip fault, every
// complete document sound, every valid fix of the recording present.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "document_invariants.h"
#include "wire_session.h"

namespace trekbox::test {
namespace {

using simchip::Picos;
using simchip::seconds;

// Both links at 32 times their rate (8 on the internal oscillator, where the
// core is nine times slower): the receiver's second shrinks alike.
constexpr double kScale = 32;
// At 4 a receiver second lasts 250 ms of simulated time, against 31.25 ms at 32.
constexpr double kSlowScale = 4;

// Places every stimulus on one time axis counted in receiver seconds, so a row reads the same at
// either link scale. Only the lead-in `t0` is unscaled. At scale 32, at(1.5) is 50 ms + 1.5 x
// 31.25 ms = 96.875 ms.
struct Ride {
  Session& s;
  Picos t0 = seconds(0.05);
  Picos period() const { return static_cast<Picos>(1e12 / s.options().link_scale); }
  Picos at(double epochs) const { return t0 + static_cast<Picos>(epochs * static_cast<double>(period())); }
  // Epoch n's sentences at its second, or behind what the line still carries.
  Picos epoch(int n, bool valid = true, std::string (*change)(std::string) = nullptr) {
    const test::Epoch e = ride_epoch(n, valid);
    std::string text = e.rmc + e.vtg;
    // The change sees both sentences as one string, so it reaches the line end between them as
    // well as the last one.
    if (change) text = change(text);
    return s.gps(text, at(n));
  }
  void host(std::string_view bytes, double epochs) { s.host(bytes, at(epochs)); }
};

// A recording of epochs [0, n): "g" in epoch 1, "e" in epoch n - 1, and
// `between(ride, k)` after each epoch k.
void Record(Session& s, int n, const std::function<void(Ride&, int)>& between = nullptr) {
  // Each call makes its own Ride, so epochs count from 0 again. `n` must be at least 3: with 2,
  // "g" and "e" would both be due at 1.5.
  Ride ride{s};
  for (int k = 0; k < n; ++k) {
    ride.epoch(k);
    if (k == 1) ride.host("g", 1.5);
    if (k == n - 1) ride.host("e", n - 0.5);
    // Runs after the last epoch too, so a burst placed at k + 0.5 can coincide with "e" at n -
    // 0.5.
    if (between) between(ride, k);
  }
  // One and a half receiver seconds after "e", in which the document can be finished before the
  // log is read.
  s.run_until(ride.at(n + 1));
}

// Flips single bits, so damage can still look plausible: bit 0 turns '4' into '5'. The fixed seed
// makes a failure repeatable. Two flips may hit the same bit and cancel out, and `text` must not
// be empty because its size is the divisor.
std::string Garble(std::string text, uint32_t seed, int flips) {
  std::mt19937 rng(seed);
  for (int i = 0; i < flips; ++i) {
    const size_t at = rng() % text.size();
    text[at] = static_cast<char>(text[at] ^ (1u << (rng() % 8)));
  }
  return text;
}

std::string Noise(uint32_t seed, size_t n, bool line_ends) {
  std::mt19937 rng(seed);
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    char c = static_cast<char>(rng() % 256);
    // The high bit is ignored, so 0x8D and 0x8A are replaced along with CR and LF. Replacing
    // instead of skipping keeps the length at exactly `n`. With `line_ends` set, line ends occur
    // only by chance; none are inserted.
    if (!line_ends && ((c & 0x7F) == '\r' || (c & 0x7F) == '\n')) c = 'x';
    s.push_back(c);
  }
  return s;
}

std::string LineEnds(std::string text, const char* end) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a complete CR LF pair is replaced; a lone CR or LF is copied as it stands. The extra
    // increment skips the pair's LF.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += end;
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string LfOnly(std::string t) { return LineEnds(std::move(t), "\n"); }
std::string CrOnly(std::string t) { return LineEnds(std::move(t), "\r"); }

// Six epochs with other line ends, then eight with CR LF, recorded throughout.
std::vector<WireLog> LineEndsFirst(Session& s, std::string (*ends)(std::string)) {
  Ride ride{s};
  ride.host("g", 0.5);
  for (int k = 0; k < 14; ++k) ride.epoch(k, true, k < 6 ? ends : nullptr);
  ride.host("e", 13.5);
  s.run_until(ride.at(15));
  return {s.log()};
}

struct Row {
  const char* name;
  test::SessionOptions options;
  // Drives the session; returns the logs of its power-ons, the last one open.
  std::function<std::vector<WireLog>(Session&)> run;
  size_t min_required_fixes;   // the presence check had this many fixes to look for
  size_t complete_documents;   // in the last power-on
};

// The vector holds a copy of the log, independent of what the session does next.
std::vector<WireLog> One(Session& s) { return {s.log()}; }

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const Row kRows[] = {
    {"clean ride", {true, kScale},
     [](Session& s) { Record(s, 12); return One(s); }, 8, 1},
    {"bit errors in every third epoch",
     {true, kScale},
     [](Session& s) {
       Ride ride{s};
       for (int k = 0; k < 14; ++k) {
         const test::Epoch e = ride_epoch(k);
         std::string text = e.rmc + e.vtg;
         // Hits epochs 2, 5, 8 and 11 with 3, 2, 1 and 4 flips, leaving ten of the fourteen epochs
         // intact.
         if (k % 3 == 2) text = Garble(text, 100 + k, 1 + k % 4);
         s.gps(text, ride.at(k));
         if (k == 1) ride.host("g", 1.5);
       }
       ride.host("e", 13.5);
       s.run_until(ride.at(15));
       return One(s);
     },
     6, 1},
    {"noise bursts without line ends between epochs",
     {true, kScale},
     [](Session& s) {
       // Bursts grow from 20 to 163 bytes. With no line end to close them, the next $GPRMC follows
       // on the same unfinished line.
       Record(s, 12, [&](Ride& ride, int k) { s.gps(Noise(7 + k, 20 + 13 * k, false), ride.at(k + 0.5)); });
       return One(s);
     },
     8, 1},
    {"noise bursts with line ends between epochs",
     {true, kScale},
     [](Session& s) {
       Record(s, 12, [&](Ride& ride, int k) { s.gps(Noise(70 + k, 40 + 7 * k, true), ride.at(k + 0.5)); });
       return One(s);
     },
     8, 1},
    {"framing errors: bursts at another rate between epochs",
     {true, kScale},
     [](Session& s) {
       Record(s, 12, [&](Ride& ride, int k) {
         // Both factors are far beyond the few percent of rate mismatch an asynchronous link
         // tolerates. They lie on either side of 1, so bits come both too long and too short; the
         // epochs themselves keep the right rate.
         s.gps(Noise(300 + k, 30, true), ride.at(k + 0.4), k % 2 ? 1.37 : 0.61);
       });
       return One(s);
     },
     8, 1},
    {"receiver at the wrong rate, then at the right one",
     {true, kScale},
     [](Session& s) {
       Ride ride{s};
       for (int k = 0; k < 6; ++k) {
         const test::Epoch e = ride_epoch(k);
         s.gps(e.rmc + e.vtg, ride.at(k), k % 2 ? 0.5 : 2.0);
       }
       // "g" falls among the epochs sent at the wrong rate, so the recording is requested before
       // the first readable sentence. Its place is set by the time given, not by the order of the
       // calls.
       ride.host("g", 1.5);
       for (int k = 6; k < 14; ++k) ride.epoch(k);
       ride.host("e", 13.5);
       s.run_until(ride.at(15));
       return One(s);
     },
     5, 1},
    {"receiver silent mid-recording",
     {true, kScale},
     [](Session& s) {
       Ride ride{s};
       for (int k = 0; k < 20; ++k) {
         // Epochs 5 to 11 are never sent, a gap of seven receiver seconds inside the recording.
         // Numbering goes on through the gap, so the fixes after it carry later times.
         if (k < 5 || k >= 12) ride.epoch(k);
         if (k == 1) ride.host("g", 1.5);
       }
       ride.host("e", 19.5);
       s.run_until(ride.at(21));
       return One(s);
     },
     9, 1},
    {"LF-only receiver, then CR LF", {true, kScale}, [](Session& s) { return LineEndsFirst(s, LfOnly); }, 5, 1},
    {"CR-only receiver, then CR LF", {true, kScale}, [](Session& s) { return LineEndsFirst(s, CrOnly); }, 5, 1},
    {"lines of 300, 1000 and 5000 bytes before epochs",
     {true, kScale},
     [](Session& s) {
       Ride ride{s};
       const size_t lengths[] = {300, 1000, 5000};
       ride.host("g", 0.5);
       for (int k = 0; k < 12; ++k) {
         // The index gives 300, 1000, 5000 and again 300 bytes at epochs 0, 3, 6 and 9. The noise
         // has no line end and the epoch is queued behind it, so the overlong line is ended only
         // by the $GPRMC's own CR LF.
         if (k % 3 == 0) s.gps(Noise(900 + k, lengths[k / 3 % 3], false), ride.at(k));
         const test::Epoch e = ride_epoch(k);
         s.gps(e.rmc + e.vtg, ride.at(k));
       }
       ride.host("e", 12.5);
       s.run_until(ride.at(14));
       return One(s);
     },
     6, 1},
    {"power cycle mid-document, then a new document",
     {true, kScale},
     [](Session& s) {
       std::vector<WireLog> logs;
       Ride ride{s};
       for (int k = 0; k < 6; ++k) ride.epoch(k);
       ride.host("g", 1.5);
       // Stops after epoch 5 without an "e", so this log ends with the document still open. It has
       // to be copied before power_on() starts the next one.
       s.run_until(ride.at(5.7));
       logs.push_back(s.log());
       s.power_on();
       Record(s, 8);
       logs.push_back(s.log());
       return logs;
     },
     4, 1},
    {"no crystal", {false, kSlowScale},
     [](Session& s) { Record(s, 10); return One(s); }, 6, 1},
    {"no crystal, noise bursts", {false, kSlowScale},
     [](Session& s) {
       // The same kind of fault as in the crystal rows, with bursts fixed at 25 bytes.
       Record(s, 10, [&](Ride& ride, int k) { s.gps(Noise(40 + k, 25, true), ride.at(k + 0.5)); });
       return One(s);
     },
     6, 1},
};

class FaultTable : public ::testing::TestWithParam<Row> {};

TEST_P(FaultTable, EveryDocumentSoundAndEveryFixRecorded) {
  const Row& row = GetParam();
  Session s(row.options);
  s.power_on();
  const std::vector<WireLog> logs = row.run(s);
  // Without any log the loop below would check nothing and the row would pass.
  ASSERT_FALSE(logs.empty());
  for (size_t i = 0; i < logs.size(); ++i) {
    const test::DocumentReport r = test::check_documents(logs[i]);
    EXPECT_TRUE(r.ok()) << row.name << ", power-on " << i << ": " << r.describe();
    // Earlier power-ons may end mid-document, so they are held to the invariants but not to the
    // counts. The lower bound on fixes keeps a row from passing because its fault left nothing to
    // look for.
    if (i + 1 == logs.size()) {
      EXPECT_EQ(r.complete_documents, row.complete_documents) << r.describe();
      EXPECT_GE(r.fixes_required, row.min_required_fixes) << r.describe();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           // Test names may hold only letters, digits and underscores, and must be
                           // unique, so two rows must not differ in punctuation alone. "no
                           // crystal, noise bursts" becomes no_crystal__noise_bursts.
                           std::string n;
                           for (const char* c = info.param.name; *c; ++c)
                             n.push_back(std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_');
                           return n;
                         });

}  // namespace
}  // namespace trekbox::test
