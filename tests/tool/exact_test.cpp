// Skipping the stretches that repeat changes nothing the tool writes: every
// scenario, every receiver capture (verbatim and re-rendered), and the demo
// route with the host's commands at awkward moments, gives the same GPX, lamp
// timeline, screen (PNG and PBM), GIF and summary with skipping on as with
// --exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "demo_route.h"
#include "image_patch.h"
#include "lcd/render.h"
#include "outputs.h"
#include "scenario.h"
#include "scratch_folder.h"
#include "session.h"
#include "simchip/elf_image.h"
#include "simchip/emulated_core.h"

namespace fs = std::filesystem;

namespace trekbox::test {
namespace {

struct Run {
  std::map<std::string, std::string> files;  // output name: bytes
  double skipped_s = 0;
  uint64_t replays_left = 0;     // replayed passes ended part way
  uint64_t passes_replayed = 0;  // and replayed whole
  uint64_t passes_over_changes = 0;  // of those, replayed on over a change of the main loop's view (emulated core)
};

// One run as trekbox-sim makes it, every output written into `dir`.
Run run(trekbox::sim::Options o, bool exact, const fs::path& dir) {
  fs::create_directories(dir);
  o.exact = exact;
  o.quiet = true;
  o.gpx = (dir / "track.gpx").string();
  o.screen = (dir / "screen.png").string();
  o.screens = (dir / "screens.gif").string();
  o.lamps = (dir / "lamps.csv").string();
  o.summary = (dir / "summary.json").string();
  std::string source;
  trekbox::sim::SessionConfig config = trekbox::sim::session_config(o, source);
  trekbox::sim::Outputs outputs(o);
  config.record_frames = outputs.wants_frames();
  // The core the run is on, as trekbox-sim chooses it (an image: the emulated core).
  simchip::Chip::instance().set_image(o.image);
  struct NativeAfter {
    ~NativeAfter() { simchip::Chip::instance().set_image(""); }
  } native_after;
  trekbox::sim::Session session(std::move(config));
  session.start();
  while (session.step()) {
  }
  const trekbox::sim::SessionStats stats = session.stats();
  outputs.write(session, stats, o, source);

  Run r;
  for (const char* name : {"track.gpx", "screen.png", "screens.gif", "lamps.csv"})
    r.files[name] = slurp(dir / name);
  auto summary = nlohmann::json::parse(slurp(dir / "summary.json"));
  summary.erase("wall_time_s");  // the one figure of the host, not the device
  r.files["summary.json"] = summary.dump(1);
  r.files["screen.pbm"] = lcd::to_pbm(session.board().lcd().glass());
  r.skipped_s = simchip::to_seconds(session.board().chip().skipped_time());
  if (const simchip::EmulatedCore* core = simchip::Chip::instance().emulated_core()) {
    r.replays_left = core->replays_left();
    r.passes_replayed = core->passes_replayed();
    r.passes_over_changes = core->passes_over_changes();
  } else {
    r.replays_left = session.board().chip().native_replays_ended_part_way();
    r.passes_replayed = session.board().chip().native_passes_replayed();
  }
  return r;
}

// The run with skipping, after comparing it with the one with --exact.
Run expect_same(const trekbox::sim::Options& options, const std::string& name, bool expect_skips) {
  const ScratchFolder dir;
  const Run skipping = run(options, false, dir / "skipping");
  const Run exact = run(options, true, dir / "exact");
  for (const auto& [file, bytes] : exact.files) {
    EXPECT_FALSE(bytes.empty()) << name << ": " << file << " is empty";
    EXPECT_TRUE(skipping.files.at(file) == bytes) << name << ": " << file << " differs";
  }
  EXPECT_EQ(exact.skipped_s, 0.0) << name;
  if (expect_skips) {
    EXPECT_GT(skipping.skipped_s, 0.0) << name << ": nothing was skipped";
  }
  return skipping;
}

// Every scenario but one that replays a receiver capture with no options:
// that run is ExactCapture's verbatim case of the capture, compared there.
std::vector<fs::path> scenario_files() {
  std::vector<fs::path> out;
  for (const fs::path& file : trekbox::sim::scenario_files(TREKBOX_SCENARIOS)) {
    std::ifstream in(file);
    bool options = false;
    for (std::string line; std::getline(in, line);) options = options || line.starts_with("options");
    const fs::path log = fs::weakly_canonical(trekbox::sim::read_scenario(file).options.nmea);
    if (options || log.parent_path() != fs::weakly_canonical(TREKBOX_CAPTURES)) out.push_back(file);
  }
  return out;
}

class Exact : public ::testing::TestWithParam<fs::path> {};

TEST_P(Exact, ScenarioGivesTheSameOutputsWithSkipping) {
  const trekbox::sim::Scenario scenario = trekbox::sim::read_scenario(GetParam());
  expect_same(scenario.options, GetParam().stem().string(), false);
}

INSTANTIATE_TEST_SUITE_P(Files, Exact, ::testing::ValuesIn(scenario_files()),
                         [](const auto& info) { return info.param.stem().string(); });

// Every receiver capture, sent as recorded and re-rendered in the firmware's
// layout.
struct Capture {
  fs::path file;
  bool reformat;
};

std::vector<Capture> captures() {
  std::vector<Capture> out;
  for (const auto& e : fs::directory_iterator(TREKBOX_CAPTURES)) {
    if (e.path().extension() != ".nmea") continue;
    for (bool reformat : {false, true}) out.push_back({e.path(), reformat});
  }
  std::sort(out.begin(), out.end(), [](const Capture& a, const Capture& b) {
    return a.file != b.file ? a.file < b.file : a.reformat < b.reformat;
  });
  return out;
}

std::string capture_name(const Capture& c) {
  std::string n = c.file.stem().string() + (c.reformat ? "_reformat" : "_verbatim");
  std::replace_if(n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
  return n;
}

// The test's name in CTest's list, the same in every build (its bytes hold
// addresses).
void PrintTo(const Capture& c, std::ostream* os) { *os << capture_name(c); }

class ExactCapture : public ::testing::TestWithParam<Capture> {};

// A capture longer than kCaptureEpochs runs to that many seconds of device
// time here: its fix found and kept, every sentence of its receiver's cycle
// many times over. bench/run runs every capture whole (TREKBOX_FULL_SWEEPS).
constexpr int kCaptureEpochs = 20;

int rmc_lines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find("RMC,") != std::string::npos;
  return n;
}

TEST_P(ExactCapture, GivesTheSameOutputsWithSkipping) {
  trekbox::sim::Options o;
  o.nmea = GetParam().file.string();
  o.reformat = GetParam().reformat;
  if (std::getenv("TREKBOX_FULL_SWEEPS") == nullptr && rmc_lines(GetParam().file) > kCaptureEpochs)
    o.until = static_cast<double>(kCaptureEpochs);
  expect_same(o, capture_name(GetParam()), false);
}

INSTANTIATE_TEST_SUITE_P(Captures, ExactCapture, ::testing::ValuesIn(captures()),
                         [](const auto& info) { return capture_name(info.param); });

// The demo route's first fifteen seconds: the host starts, pauses, resumes during
// a sentence, asks again right after a fix is drawn and ends; the board
// without its crystal once.
struct DemoCase {
  const char* name;
  const char* host;
  bool crystal;
  double until;
};

void PrintTo(const DemoCase& c, std::ostream* os) { *os << c.name; }

class ExactDemoCommands : public ::testing::TestWithParam<DemoCase> {};

TEST_P(ExactDemoCommands, HostCommandsAtAnyMomentGiveTheSameOutputs) {
  trekbox::sim::Options o;
  o.host = GetParam().host;
  o.no_crystal = !GetParam().crystal;
  o.until = GetParam().until;
  const auto r = expect_same(o, std::string("demo-") + GetParam().name, true);
  // Inside the receiver's bursts the native core replays passes.
  EXPECT_GT(r.passes_replayed, 0u) << GetParam().name;
}

// Without the crystal the first fixes (after six seconds of searching) are
// drawn and sent at the other clock.
INSTANTIATE_TEST_SUITE_P(Demo, ExactDemoCommands,
                         ::testing::Values(DemoCase{"commands", "0.5:g,7.3:p,8.0101:g,9.2:g,10.777:e,11.5:g,13:e",
                                                    true, 15.0},
                                           DemoCase{"no_crystal", "0.5:g,end+1:e", false, 12.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The ARM image on the emulated core: the same outputs with skipping.
TEST(ExactDemo, TheEmulatedCoreGivesTheSameOutputs) {
  if (!fs::exists(TREKBOX_IMAGE)) GTEST_SKIP() << "no image at " << TREKBOX_IMAGE;
  trekbox::sim::Options o;
  o.image = TREKBOX_IMAGE;
  o.host = "0.5:g,7.3:p,8.0101:g,10:e";
  o.until = 11.0;
  const trekbox::test::Run r = expect_same(o, "emulated", true);
  // A stored line end changes the view; the rest of the pass it came in does
  // not read the line's count or pointers, so the replay goes on to the
  // pass's end over it (the outputs above show that exact).
  EXPECT_GT(r.passes_over_changes, 0u);
}

// A handler that writes what the main loop reads on an ordinary byte (in a
// copy of the image the receive handler keeps its checksum in the display's
// font, which the main loop draws from) ends the replays it interrupts, and
// the outputs still match --exact.
TEST(ExactDemo, AHandlerWritingTheMainLoopsViewEndsTheReplays) {
  if (!fs::exists(TREKBOX_IMAGE)) GTEST_SKIP() << "no image at " << TREKBOX_IMAGE;
  const simchip::ElfImage image = simchip::ElfImage::load(TREKBOX_IMAGE);
  const auto checksum = image.symbol("RxChecksum");
  const auto font = image.symbol("PCD8544_SIGNS");
  ASSERT_TRUE(checksum && font);
  const ScratchFolder dir;
  int changed = 0;
  const fs::path patched = patch_literals(TREKBOX_IMAGE, dir.path(), checksum->address, font->address, &changed);
  ASSERT_GT(changed, 0);
  trekbox::sim::Options o;
  o.host = "0.5:g";
  o.until = 6.0;
  o.image = TREKBOX_IMAGE;
  // The plain image's outputs with skipping against --exact are
  // TheEmulatedCoreGivesTheSameOutputs's; here its run with skipping is the
  // count of passes to compare with.
  const ScratchFolder plain_dir;
  const trekbox::test::Run plain = run(o, false, plain_dir.path());
  EXPECT_GT(plain.skipped_s, 0.0) << "nothing was skipped";
  o.image = patched.string();
  const auto writing = expect_same(o, "emulated, the handler writing the font", false);
  // Every received byte that changes the checksum changes the view, where
  // the plain image's handler changes it only at line ends: inside the
  // bursts a replay ends at the first such byte, and a pass recorded across
  // one is not replayed, so fewer passes are.
  EXPECT_GT(writing.replays_left, 0u);
  EXPECT_LT(writing.passes_replayed, plain.passes_replayed)
      << "plain: " << plain.passes_replayed << " replayed, " << plain.replays_left << " left part way; writing: "
      << writing.passes_replayed << " replayed, " << writing.replays_left << " left part way";
  std::printf("replayed passes: %llu with the plain image, %llu with its handler writing the font (%llu ended part way)\n",
              static_cast<unsigned long long>(plain.passes_replayed),
              static_cast<unsigned long long>(writing.passes_replayed),
              static_cast<unsigned long long>(writing.replays_left));
}

// Generated inputs: the demo route's first seconds with bytes of the log
// garbled (receiver noise) and the host's commands at random instants, inside
// the bursts and between them, each run with skipping and with --exact.
// TREKBOX_EXACT_INPUTS sets how many on the native core (two unless set;
// bench/run runs many); the emulated core, several times slower, runs a
// quarter of them (at least one).
class ExactGenerated : public ::testing::TestWithParam<bool> {};

TEST_P(ExactGenerated, NoiseAndCommandsAtRandomInstantsGiveTheSameOutputs) {
  const bool emulated = GetParam();
  if (emulated && !fs::exists(TREKBOX_IMAGE)) GTEST_SKIP() << "no image at " << TREKBOX_IMAGE;
  const char* env = std::getenv("TREKBOX_EXACT_INPUTS");
  const int asked = env != nullptr ? std::max(1, std::atoi(env)) : 2;
  const int inputs = emulated ? std::max(1, asked / 4) : asked;
  const std::string clean = trekbox::sim::demo::route(14);
  std::mt19937 rng(20270101);
  const ScratchFolder logs;
  for (int n = 0; n < inputs; ++n) {
    std::string log = clean;
    std::uniform_int_distribution<size_t> at(0, log.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    const int garbled = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int g = 0; g < garbled; ++g) log[at(rng)] = static_cast<char>(byte(rng));
    const fs::path file = logs / ("input-" + std::to_string(n) + ".nmea");
    std::ofstream(file, std::ios::binary) << log;

    std::uniform_real_distribution<double> instant(0.2, 15.0);
    std::vector<double> times(std::uniform_int_distribution<int>(1, 6)(rng));
    for (double& t : times) t = instant(rng);
    std::sort(times.begin(), times.end());
    std::string host;
    for (double t : times) {
      char item[32];
      // The first starts a document, so that every output has something in it.
      std::snprintf(item, sizeof item, "%s%.4f:%c", host.empty() ? "" : ",", t,
                    host.empty() ? 'g' : "gpe"[rng() % 3]);
      host += item;
    }
    trekbox::sim::Options o;
    if (emulated) o.image = TREKBOX_IMAGE;
    o.nmea = file.string();
    o.host = host;
    o.until = 17.0;
    SCOPED_TRACE("input " + std::to_string(n) + ": --host " + host + " with " + std::to_string(garbled) +
                 " bytes garbled");
    expect_same(o, std::string(emulated ? "emulated" : "native") + "-generated-" + std::to_string(n), false);
  }
  std::printf("compared %d generated inputs with skipping and with --exact on the %s core\n", inputs,
              emulated ? "emulated" : "native");
}

INSTANTIATE_TEST_SUITE_P(Cores, ExactGenerated, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "emulated" : "native"; });

}  // namespace
}  // namespace trekbox::test
