// Interrupts at every instruction boundary of the sections the main loop
// shares with a handler, on the emulated core running the flashed image: the
// races the native core cannot provoke. Each section's sweep takes the racing
// interrupt in front of every instruction of a window from a few
// instructions before the section to a few after it (in loops, at every
// instruction and every few iterations), one epoch each, and holds what the
// host received to the document invariants: every trackpoint whole and of
// one conversion, no command lost, no fix lost. With a guard taken out of the
// loaded image the same sweep must breach them.
//
// The sections and what races them:
// - the snapshot of the sentence pair and its retry (Fix_TakeSnapshot),
//   against the GPS handler storing a $GPRMC or a $GPVTG;
// - the publish of a conversion (the masked stretch of Output_UpdateFromFix),
//   against the link handler's steps that read what it writes: the copy at a
//   trackpoint's first byte, the copy of the header's time field, and the
//   end of a trackpoint (which reads whether a conversion is owed). The
//   link's copies run in its handler, which the main loop cannot interrupt:
//   their interleavings are the copy taken at every boundary of the publish;
// - the resume of a waiting link (the masked stretch of Fix_Convert), against
//   an "e" or a "p" from the host.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "interrupt_sweep.h"
#include "simchip/chip.h"

namespace trekbox::test {
namespace {

using simchip::seconds;

constexpr size_t kHeader = 369, kPoint = 124;

const Epoch& Fix(int n) {
  static std::map<int, Epoch> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, ride_epoch(n)).first;
  return it->second;
}

// Epoch e's fix: 37 s after the one before, so that both seconds digits and
// often the minutes change and a time copied half before and half after a
// conversion is no time the receiver reported.
const Epoch& EpochFix(int e) { return Fix(37 * (e + 1)); }

std::string WithoutLast(const std::string& s) { return s.substr(0, s.size() - 1); }

// One main-loop pass redraws the page: the longest a request can wait for
// the loop to come round to a section.
constexpr Picos kPass = seconds(0.006);

// The longest a swept request may wait at the NVIC: two GPS characters at
// the sweeps' link rates.
constexpr Picos kPromptWait = seconds(150e-6);

// Runs in steps of a few host characters until the terminal has received
// `count` bytes, or `limit` passes.
bool RunUntilReceived(Session& s, size_t count, Picos limit) {
  while (s.received().size() < count) {
    if (s.now() >= limit) return false;
    s.run_until(std::min(s.now() + 16 * s.host_char(), limit));
  }
  return true;
}

// When the main loop reaches a window, counted from the start of the page
// redraw in the pass that runs it; each epoch's measure times the next. A
// request timed by it arrives a few characters before the window, so that it
// waits little at the NVIC.
struct PassTiming {
  Picos page = 0;
  Picos to_window = seconds(0.005);
  // Called at the start of that page.
  void page_begins(const InterruptPlacer& p, Picos now) {
    if (const auto reached = p.reached_at(); reached && page != 0 && *reached > page) to_window = *reached - page;
    page = now;
  }
  Picos window() const { return page + to_window; }
};

// An epoch's sentence pair but its last LF.
void SendAllButTheLineEnd(Session& s, const std::string& pair) { s.gps(WithoutLast(pair), s.now()); }

// Stops the firmware where the pass that will convert the epoch's fix begins
// its page: everything of the pair but the last LF has arrived, and that LF
// is left to the caller. False when the page did not begin.
bool ToThePageBeforeTheLineEnd(Session& s) {
  s.run_until(s.gps_line_free() + s.gps_char() / 2);
  return RunToFunction("StatusPage_Refresh", s.now() + kPass);
}

std::string RmcLast(int e) { return EpochFix(e).vtg + EpochFix(e).rmc; }
std::string VtgLast(int e) { return EpochFix(e).rmc + EpochFix(e).vtg; }

// ---- the main loop's snapshot of the sentence pair, against the GPS handler ----

// What the snapshot's sweeps share: the section, the GPS port, and a document
// open with its first trackpoint to which each epoch adds.
Scenario SnapshotSweep(std::string name) {
  Scenario c;
  c.name = std::move(name);
  c.section = [](const simchip::ElfImage& image) { return FunctionRange(image, "Fix_TakeSnapshot"); };
  c.port = Port::Gps;
  c.before = 2;  // the call
  c.after = 3;
  c.stride = 10;
  c.start = [](Session& s) {
    s.host("g", s.now() + seconds(0.001));
    s.gps(Fix(0).vtg + Fix(0).rmc, s.now() + seconds(0.002));
    EXPECT_TRUE(RunUntilReceived(s, kHeader + kPoint, s.now() + seconds(0.1))) << "the first trackpoint";
  };
  return c;
}

// The LF that ends the epoch's last line, timed to arrive just before the
// main loop reaches the window; the port held for it.
void SendTheLineEndBeforeTheWindow(Session& s, InterruptPlacer& p, const PassTiming& timing) {
  const Picos lf = s.gps("\n", std::max(s.now(), timing.window() - 2 * s.gps_char()));
  p.hold(lf - s.gps_char() / 20);
}

// Each epoch's sentence pair adds a trackpoint; its last line's LF is the
// byte whose interrupt is placed.
Scenario SnapshotScenario(std::string name, bool vtg_last) {
  Scenario c = SnapshotSweep(std::move(name));
  const auto pair = vtg_last ? VtgLast : RmcLast;
  auto timing = std::make_shared<PassTiming>();
  c.arm = [pair, timing](Session& s, InterruptPlacer& p, int e) {
    SendAllButTheLineEnd(s, pair(e));
    if (!ToThePageBeforeTheLineEnd(s)) return false;
    timing->page_begins(p, s.now());
    SendTheLineEndBeforeTheWindow(s, p, *timing);
    return true;
  };
  c.finish = [](Session& s, int e) {
    EXPECT_TRUE(RunUntilReceived(s, kHeader + (e + 2) * kPoint, s.now() + seconds(0.05)))
        << "the trackpoint of epoch " << e;
  };
  return c;
}

// A fix waiting for its $GPVTG is converted, once the next $GPRMC is in, with
// the $GPVTG held then. Each epoch a $GPRMC without its $GPVTG, then the next
// epoch's $GPRMC and $GPVTG; that $GPVTG's LF is placed in the snapshot that
// first sees the second $GPRMC, the one that converts the waiting fix with
// the $GPVTG it copies.
Scenario WaitingFixScenario(std::string name) {
  Scenario c = SnapshotSweep(std::move(name));
  auto timing = std::make_shared<PassTiming>();
  c.arm = [timing](Session& s, InterruptPlacer& p, int e) {
    const Epoch& waiting = EpochFix(2 * e);
    const Epoch& next = EpochFix(2 * e + 1);
    SendAllButTheLineEnd(s, waiting.rmc + next.rmc);
    if (!ToThePageBeforeTheLineEnd(s)) return false;
    timing->page_begins(p, s.now());
    // Appended, not concatenated: GCC 12 at -O3 warns falsely (-Wrestrict) on
    // a literal plus a temporary.
    std::string line = "\n";
    line += WithoutLast(next.vtg);
    s.run_until(s.gps(line, s.now()) + s.gps_char() / 2);
    SendTheLineEndBeforeTheWindow(s, p, *timing);
    return true;
  };
  c.finish = [](Session& s, int e) {
    EXPECT_TRUE(RunUntilReceived(s, kHeader + (2 * e + 3) * kPoint, s.now() + seconds(0.05)))
        << "the trackpoints of epoch " << e;
  };
  return c;
}

// ---- the publish of a conversion, against the link's steps ----

// The link handler's step that races the publish: the link is held after the
// step that begins with this link state and byte index.
struct LinkStep {
  int state;
  int index;
  size_t bytes_before;  // sent from the "g" to the racing step
};

// Each epoch a document. The epoch's $GPRMC is stored as a pass begins its
// page, so that the pass converts it, and a "g" is timed for the link to come
// to `step` a few characters before the main loop reaches the window (how
// long after the page's start that is, the epoch before measured); the link
// is held there until the interrupt is placed. Then the rest of the document
// and an "e".
Scenario PublishScenario(std::string name, LinkStep step) {
  Scenario c;
  c.name = std::move(name);
  c.section = [](const simchip::ElfImage& image) { return MaskedRange(image, "Output_UpdateFromFix"); };
  c.port = Port::Host;
  c.before = 3;
  c.after = 3;
  c.stride = 8;
  // A first document with fix 0's trackpoint: no conversion is owed to the link.
  c.start = [](Session& s) {
    s.host("g", s.now());
    s.gps(Fix(0).vtg + Fix(0).rmc, s.now());
    RunUntilReceived(s, kHeader + kPoint, s.now() + seconds(0.05));
    s.host("e", s.now());
    s.run_until_quiet(12 * s.host_char(), s.now() + seconds(0.02));
    SendAllButTheLineEnd(s, RmcLast(0));
  };
  auto timing = std::make_shared<PassTiming>();
  c.arm = [step, timing](Session& s, InterruptPlacer& p, int) {
    if (!ToThePageBeforeTheLineEnd(s)) return false;
    timing->page_begins(p, s.now());
    s.gps("\n", s.now());
    const Picos ready = timing->window() - 8 * s.host_char();
    s.host("g", std::max(s.now(), ready - static_cast<Picos>(step.bytes_before + 1) * s.host_char()));
    while (RunToFunction("USART1_IRQHandler", timing->window() + kPass)) {
      if (static_cast<int>(ReadWord("OutputState")) == step.state &&
          static_cast<int>(ReadWord("OutputLicznik")) == step.index) {
        p.hold();
        return true;
      }
    }
    return false;
  };
  c.finish = [](Session& s, int e) {
    SendAllButTheLineEnd(s, RmcLast(e + 1));
    s.run_for(kPass + 2 * kPoint * s.host_char());
    s.host("e", s.now());
    s.run_until_quiet(12 * s.host_char(), s.now() + seconds(0.02));
  };
  return c;
}

// ---- the resume of a waiting link, against a host command ----

// Each epoch a document waiting for a fix after its first trackpoint; the
// command arrives as the main loop begins the pass that converts the epoch's
// fix and resumes the link.
Scenario ResumeScenario(std::string name, char command) {
  Scenario c;
  c.name = std::move(name);
  // By its mangled name: the demangled one of a function in an unnamed
  // namespace begins with "(anonymous namespace)".
  c.section = [](const simchip::ElfImage& image) {
    return MaskedRange(image, "_ZN12_GLOBAL__N_111Fix_ConvertEPKc");
  };
  c.port = Port::Host;
  c.before = 3;
  c.after = 3;
  c.stride = 1;
  c.start = [](Session& s) {
    s.run_until(s.gps(Fix(0).vtg + Fix(0).rmc, s.now()) + kPass);
    SendAllButTheLineEnd(s, RmcLast(0));
  };
  c.arm = [command](Session& s, InterruptPlacer& p, int) {
    const size_t begun = s.received().size();
    s.host("g", s.now());
    if (!RunUntilReceived(s, begun + kHeader + kPoint, s.now() + seconds(0.02))) return false;
    s.run_for(4 * s.host_char());
    if (!ToThePageBeforeTheLineEnd(s)) return false;
    s.gps("\n", s.now());
    if (!RunToFunction("Fix_Step", s.now() + kPass)) return false;
    p.hold(s.host(std::string(1, command), s.now()) - s.host_char() / 20);
    return true;
  };
  c.finish = [command](Session& s, int e) {
    SendAllButTheLineEnd(s, RmcLast(e + 1));
    s.run_for(kPass);
    if (command != 'e') s.host("e", s.now());
    s.run_until_quiet(12 * s.host_char(), s.now() + seconds(0.02));
  };
  return c;
}

std::string ImagePath() { return simchip::find_image(TREKBOX_IMAGE_DIR).string(); }

struct Section {
  const char* name;
  Scenario (*scenario)();
};

const Section kSections[] = {
    {"SnapshotWithTheRmcArriving", [] { return SnapshotScenario("snapshot, $GPRMC arriving", false); }},
    {"SnapshotWithTheVtgArriving", [] { return SnapshotScenario("snapshot, $GPVTG arriving", true); }},
    {"SnapshotOfAWaitingFixWithTheVtgArriving", [] { return WaitingFixScenario("snapshot of a waiting fix, $GPVTG arriving"); }},
    {"PublishAgainstTheCopyAtATrackpointsFirstByte",
     [] { return PublishScenario("publish against the copy at a trackpoint's first byte", {1, 369, kHeader}); }},
    {"PublishAgainstTheCopyOfTheHeaderTime",
     [] { return PublishScenario("publish against the copy of the header's time", {1, 305, 306}); }},
    {"PublishAgainstATrackpointsEnd",
     [] { return PublishScenario("publish against a trackpoint's end", {2, 123, kHeader + kPoint}); }},
    {"ResumeAgainstAnEnd", [] { return ResumeScenario("resume against an \"e\"", 'e'); }},
    {"ResumeAgainstAPause", [] { return ResumeScenario("resume against a \"p\"", 'p'); }},
};

void PrintTo(const Section& s, std::ostream* os) { *os << s.name; }

class InterruptsAtEveryInstruction : public testing::TestWithParam<Section> {};

TEST_P(InterruptsAtEveryInstruction, KeepTheDocumentsWhole) {
  const std::string image = ImagePath();
  ASSERT_FALSE(image.empty()) << "no trekbox.elf under " << TREKBOX_IMAGE_DIR;
  const Scenario scenario = GetParam().scenario();
  const auto t0 = std::chrono::steady_clock::now();
  const SweepOutcome r = Sweep(image, scenario);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%s: %s (%.1f s)\n", scenario.name.c_str(), r.describe().c_str(), took);
  EXPECT_TRUE(r.problems.empty()) << r.describe();
  EXPECT_GT(r.section, 0u) << r.describe();
  // Every instruction of the window had the interrupt made due in front of
  // it, and each was taken there or, under the mask, where the mask ends.
  EXPECT_EQ(r.instructions_covered, r.instructions) << r.describe();
  EXPECT_EQ(r.exact + r.deferred, r.swept) << r.describe();
  EXPECT_GT(r.report.trackpoints, r.swept) << r.describe();
  // Each request arrived a few characters before the window and waited no
  // longer at the NVIC: the interleavings are those of a prompt handler.
  EXPECT_LT(r.longest_hold, kPromptWait) << r.describe();
  EXPECT_TRUE(r.report.ok()) << r.describe() << "\n" << r.report.describe(5);
}

INSTANTIATE_TEST_SUITE_P(Sections, InterruptsAtEveryInstruction, testing::ValuesIn(kSections),
                         [](const testing::TestParamInfo<Section>& i) { return std::string(i.param.name); });

// The same sweeps with a section's guard taken out of the loaded image: the
// invariants must be breached, at the boundaries the guard covered.
struct Removal {
  const char* name;
  Scenario (*scenario)();
  // The guard, found in the image: a section's cpsid unless given.
  std::optional<GuardRemoval> (*guard)(const simchip::ElfImage&, CodeRange section) = nullptr;
};

// The snapshot's retry is not among them: the receiver hands a buffer over
// whole and writes it again only from the next byte on, so a copy through the
// pointers read at its start is of one sentence pair even without the retry,
// which now keeps the counts the pairing reads with the pair.
const Removal kRemovals[] = {
    {"ResumeUnmaskedLosesAnEnd", [] { return ResumeScenario("resume unmasked against an \"e\"", 'e'); }},
    {"ResumeUnmaskedLosesAPause", [] { return ResumeScenario("resume unmasked against a \"p\"", 'p'); }},
    {"PublishUnmaskedTearsATrackpoint",
     [] { return PublishScenario("publish unmasked against the copy at a trackpoint's first byte", {1, 369, kHeader}); }},
    {"PublishUnmaskedTearsTheHeaderTime",
     [] { return PublishScenario("publish unmasked against the copy of the header's time", {1, 305, 306}); }},
};

void PrintTo(const Removal& r, std::ostream* os) { *os << r.name; }

class WithoutTheGuard : public testing::TestWithParam<Removal> {};

TEST_P(WithoutTheGuard, TheSweepBreachesTheDocuments) {
  const std::string image = ImagePath();
  ASSERT_FALSE(image.empty()) << "no trekbox.elf under " << TREKBOX_IMAGE_DIR;
  const Scenario scenario = GetParam().scenario();
  const simchip::ElfImage elf = simchip::ElfImage::load(image);
  const auto section = scenario.section(elf);
  ASSERT_TRUE(section.has_value()) << scenario.name;
  const auto guard = GetParam().guard ? GetParam().guard(elf, *section) : GuardRemoval{};
  ASSERT_TRUE(guard.has_value()) << "no guard in " << scenario.name;
  const SweepOutcome r = Sweep(image, scenario, guard);
  std::printf("%s: %s\n", scenario.name.c_str(), r.describe().c_str());
  ASSERT_TRUE(r.removed_at.has_value()) << r.describe();
  EXPECT_EQ(r.masked, 0u) << "the guard still masks";
  EXPECT_FALSE(r.report.ok()) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Sections, WithoutTheGuard, testing::ValuesIn(kRemovals),
                         [](const testing::TestParamInfo<Removal>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace trekbox::test
