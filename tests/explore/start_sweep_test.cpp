// "g" at every instant across one receiver second: before the epoch's
// sentences, while they are on the GPS line, between them and their
// conversion, and after it; densely (half a host character apart) where the
// conversion lands on the document in flight, so that it lands on every byte
// of the first trackpoint, on the header's time field and on the step from
// the header to the trackpoint. Each case is a fresh power-on whose log is
// held to the document invariants. Where the conversion landed is read from
// the header template's time field, polled a host character apart: the one
// look inside the firmware, used to aim the sweep, never to judge it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "document_invariants.h"
#include "wire_session.h"

#include "main.h"

namespace trekbox::test {
namespace {

using simchip::Picos;
using simchip::seconds;

constexpr double kScale = 32;
constexpr int kHeader = 369, kPoint = 124;

std::string HeaderTime() {
  std::string s;
  for (int i = 0; i < 19; ++i) s.push_back(OutputPre[kOutputPreTime + i]);
  return s;
}

constexpr Picos kFirstEpoch = seconds(0.011);

struct Epochs {
  Picos second;            // the receiver's second at this link rate
  Picos first = kFirstEpoch;
  Picos rmc_start = 0, rmc_end = 0, vtg_end = 0;  // of epoch 1
};

struct CaseResult {
  std::optional<Picos> conversion;  // of epoch 1
  Picos g = 0;                      // the "g"'s arrival
  size_t doc_first = 0;
  Epochs epochs;
  test::DocumentReport report;
  std::vector<test::HostByte> received;
};

// Power-on, epoch 0 (a fix held), epoch 1 a receiver second later, "g" at
// `g_at`, the conversion of epoch 1 looked for from `watch_from`, and "e"
// once the document has had time for its header and trackpoints.
CaseResult RunCase(Session& s, Picos second, Picos g_at, Picos watch_from) {
  CaseResult r;
  s.power_on();
  Epochs& e = r.epochs;
  e.second = second;
  const test::Epoch e0 = test::ride_epoch(0), e1 = test::ride_epoch(1);
  s.gps(e0.rmc + e0.vtg, e.first);
  e.rmc_start = e.first + e.second;
  e.rmc_end = s.gps(e1.rmc, e.rmc_start);
  e.vtg_end = s.gps(e1.vtg, e.rmc_end);
  r.g = s.host("g", g_at - s.host_char());
  r.doc_first = 0;

  // The conversion of epoch 1, looked for every half host character from
  // `watch_from` by an event inside the simulation.
  const Picos ch = s.host_char();
  const Picos give_up = e.rmc_end + 4 * s.log().loop_latency;
  const std::string fix_time = e1.rmc.substr(7, 2) + ":" + e1.rmc.substr(9, 2) + ":" + e1.rmc.substr(11, 2);
  std::optional<Picos> seen;
  std::function<void(Picos)> probe = [&](Picos t) {
    if (HeaderTime().substr(11, 8) == fix_time) {
      seen = t;
    } else if (t < give_up) {
      simchip::Chip::instance().schedule(t + ch / 2, [&probe, t, ch] { probe(t + ch / 2); });
    }
  };
  const Picos from = std::max(watch_from, s.now());
  simchip::Chip::instance().schedule(from, [&probe, from] { probe(from); });
  while (!seen && s.now() < give_up) s.run_for(seconds(0.0005));
  if (seen && *seen > from) r.conversion = *seen - ch / 4;
  // Long enough after the conversion and the start for every fix converted
  // to be due on the link.
  const Picos end_at = std::max(s.now(), r.g) + s.log().loop_latency + (kHeader + 3 * kPoint + 40) * ch;
  s.host("e", end_at);
  s.run_until_quiet(60 * ch, end_at + seconds(0.01));
  r.received = s.received();
  r.report = test::check_documents(s.log());
  return r;
}

// Index into the document of the byte on the wire at `t`, or -1 before it.
int DocumentByteAt(const std::vector<test::HostByte>& rx, Picos t, Picos ch) {
  if (rx.empty() || t <= rx.front().time - ch) return -1;
  size_t i = 0;
  while (i < rx.size() && rx[i].time < t) ++i;
  return static_cast<int>(i);
}

// The receiver's second at the link rate, and a shorter one for the walks
// over the document, where only the sentences' own timing matters.
constexpr Picos kSecond = static_cast<Picos>(1e12 / kScale);
constexpr Picos kShortSecond = kSecond / 4;

class StartSweep : public ::testing::Test {
 protected:
  explicit StartSweep(Picos second = kSecond) : second_(second) {}

  void SetUp() override { calibrate(second_); }

  // Where the conversion lands without a document in the way, for epochs
  // `second` apart.
  void calibrate(Picos second) {
    second_ = second;
    const Picos gps_ch = static_cast<Picos>(10 * 1e12 / (test::kGpsBaud * kScale));
    const Picos rmc_end = kFirstEpoch + second_ + 73 * gps_ch;
    const CaseResult calibration = RunCase(s_, second_, kFirstEpoch + second_ * 19 / 10, rmc_end - ch_);
    ASSERT_TRUE(calibration.conversion) << "epoch 1 was never converted";
    conversion_ = *calibration.conversion;
    epochs_ = calibration.epochs;
    // A document before the conversion only delays it (its interrupts take time).
    watch_from_ = conversion_ - 24 * ch_;
  }

  // One case, its invariants, and where its start and its conversion landed.
  CaseResult run(Picos g, Picos watch_from, const std::string& label) {
    CaseResult r = RunCase(s_, second_, g, watch_from);
    if (!r.conversion) r = RunCase(s_, second_, g, epochs_.rmc_end);
    ++cases_;
    const int at = r.conversion ? DocumentByteAt(r.received, *r.conversion, ch_) : -2;
    EXPECT_TRUE(r.report.ok()) << label << ", the conversion on document byte " << at << ": " << r.report.describe();
    if (r.g < epochs_.rmc_start) {
      instants_.insert("before the sentences");
    } else if (r.g < epochs_.rmc_end) {
      instants_.insert("during the $GPRMC");
    } else if (r.g < epochs_.vtg_end) {
      instants_.insert("during the $GPVTG");
    }
    if (!r.conversion) return r;
    if (r.g >= epochs_.vtg_end && r.g < *r.conversion) instants_.insert("between the sentences and the conversion");
    if (r.g >= *r.conversion) instants_.insert("after the conversion");
    if (at >= 0 && at < kHeader) header_bytes_.insert(at);
    if (at >= kHeader && at < kHeader + kPoint) point_bytes_.insert(at - kHeader);
    landed_ = at;
    return r;
  }

  // Starts a dense run of cases, half a host character apart, each aimed by
  // where the conversion of the one before fell (a document under way delays
  // the conversion by the time its interrupts take), so that the conversion
  // walks over document bytes [from, to]. Bytes it steps over are aimed at
  // again between the two starts that straddle them.
  void walk_once(double from, double to) {
    struct Landing {
      Picos g;
      int at;
    };
    std::vector<Landing> landings;
    Picos predicted = conversion_;
    for (double b = from - 1; b <= to + 1; b += 0.5) {
      const Picos g = predicted - static_cast<Picos>(b * static_cast<double>(ch_));
      const CaseResult r = run(g, std::max(predicted - 64 * ch_, watch_from_),
                               "conversion aimed at document byte " + std::to_string(b));
      if (!r.conversion) continue;
      predicted = *r.conversion;
      landings.push_back({g, landed_});
    }
    std::sort(landings.begin(), landings.end(), [](const Landing& x, const Landing& y) { return x.g > y.g; });
    for (size_t i = 0; i + 1 < landings.size(); ++i) {
      const Landing& late = landings[i];
      const Landing& early = landings[i + 1];
      if (early.at - late.at > 6) continue;  // a jump: the conversion moved to another pass of the loop
      for (int m = late.at + 1; m < early.at; ++m) {
        if (point_bytes_.count(m - kHeader) || header_bytes_.count(m)) continue;
        for (int k = 1; k < 8 && !(point_bytes_.count(m - kHeader) || header_bytes_.count(m)); ++k) {
          const Picos g = late.g + (early.g - late.g) * k / 8;
          run(g, watch_from_, "conversion aimed between starts");
        }
      }
    }
  }

  // Walks [from, to], then walks again around every byte it missed with the
  // epochs a little further apart: the conversion waits for the main loop's
  // next look at the sentences, and where that falls moves with them.
  void walk(double from, double to, const std::function<bool(int)>& hit) {
    walk_once(from, to);
    for (int shift = 1; shift <= 4; ++shift) {
      std::vector<int> missing;
      for (int m = static_cast<int>(from) + 1; m < static_cast<int>(to); ++m) {
        if (!hit(m)) missing.push_back(m);
      }
      if (missing.empty()) return;
      calibrate(kShortSecond + shift * seconds(0.00061));
      for (int m : missing) {
        if (!hit(m)) walk_once(m - 3, m + 3);
      }
    }
  }

  bool point_hit(int m) const { return m < kHeader ? header_bytes_.count(m) > 0 : point_bytes_.count(m - kHeader) > 0; }

  void TearDown() override { RecordProperty("cases", static_cast<int>(cases_)); }

  Picos second_;
  Session s_{{true, kScale}};
  const Picos ch_ = static_cast<Picos>(10 * 1e12 / (test::kHostBaud * kScale) + 0.5);
  Picos conversion_ = 0, watch_from_ = 0, predicted_ = 0;
  Epochs epochs_;
  std::set<int> point_bytes_, header_bytes_;
  std::set<std::string> instants_;
  int landed_ = -2;
  size_t cases_ = 0;
};

TEST_F(StartSweep, AcrossTheReceiverSecond) {
  // From a fifth of a second before the epoch to nine tenths after it, and
  // around the conversion.
  std::vector<Picos> starts;
  for (int k = 0; k < 44; ++k) starts.push_back(epochs_.rmc_start - epochs_.second / 5 + k * epochs_.second / 40);
  for (double f : {0.25, 0.5, 0.75}) starts.push_back(epochs_.vtg_end + static_cast<Picos>(f * static_cast<double>(conversion_ - epochs_.vtg_end)));
  for (int k : {1, 10, 100, 1000}) starts.push_back(conversion_ + k * ch_);
  for (Picos g : starts) run(g, watch_from_, "g at " + std::to_string(simchip::to_seconds(g - epochs_.rmc_start)) + " s from the epoch");
  const std::set<std::string> every = {"before the sentences", "during the $GPRMC", "during the $GPVTG",
                                       "between the sentences and the conversion", "after the conversion"};
  for (const std::string& i : every) {
    EXPECT_TRUE(instants_.count(i)) << "no start " << i << " (the conversion at "
                                    << simchip::to_seconds(conversion_ - epochs_.vtg_end) << " s from the $GPVTG's end)";
  }
}

class ConversionSweep : public StartSweep {
 protected:
  ConversionSweep() : StartSweep(kShortSecond) {}
};

// The header's last bytes and the first trackpoint, in stretches of document
// bytes [first, last] walked as cases of their own, which run in parallel.
struct Stretch {
  int first, last;
};
void PrintTo(const Stretch& s, std::ostream* os) { *os << "bytes " << s.first << " to " << s.last; }

class ConversionOnThePoint : public ConversionSweep, public ::testing::WithParamInterface<Stretch> {};

TEST_P(ConversionOnThePoint, OnEveryByteOfTheFirstTrackpoint) {
  const Stretch s = GetParam();
  walk(s.first - 1, s.last + 1, [this](int m) { return point_hit(m); });
  for (int m = s.first; m <= s.last; ++m) {
    if (m < kHeader) {
      EXPECT_TRUE(header_bytes_.count(m)) << "no conversion landed on header byte " << m;
    } else {
      EXPECT_TRUE(point_bytes_.count(m - kHeader)) << "no conversion landed on trackpoint byte " << m - kHeader;
    }
  }
}

std::vector<Stretch> PointStretches() {
  constexpr int kFirst = kHeader - 3, kLast = kHeader + kPoint - 1, kStretches = 4;
  std::vector<Stretch> out;
  for (int k = 0; k < kStretches; ++k) {
    const int n = kLast - kFirst + 1;
    out.push_back({kFirst + n * k / kStretches, kFirst + n * (k + 1) / kStretches - 1});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Stretches, ConversionOnThePoint, ::testing::ValuesIn(PointStretches()),
                         [](const auto& info) {
                           return "Bytes" + std::to_string(info.param.first) + "To" + std::to_string(info.param.last);
                         });

TEST_F(ConversionSweep, OnTheHeaderTime) {
  walk(kOutputPreTime - 3, kOutputPreTime + 21, [this](int m) { return point_hit(m); });
  for (int i = kOutputPreTime - 1; i <= kOutputPreTime + 19; ++i)
    EXPECT_TRUE(header_bytes_.count(i)) << "no conversion landed on header byte " << i;
}

}  // namespace
}  // namespace trekbox::test
