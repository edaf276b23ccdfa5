// Two cores, one behaviour: the same scenarios on the native core (the
// firmware compiled for the PC against register proxies) and on the emulated
// core (the ARM image on unicorn), both against the same models and devices.
// The host's bytes and the final screen must be identical; the lamps must
// change in the same order to the same levels, each change within the cores'
// timing difference.
//
// That difference: the native core charges 8 cycles per register access and
// nothing for the code between; the emulated one charges the instructions
// (emulated_core.h). What the firmware does between a line's end and a lamp
// (store, convert, redraw the display) costs them different amounts: a lamp
// changes in a different main-loop pass at most. Measured: up to 2.0 ms at
// 72 MHz (a pass is 2.6 ms on the native core) and 18 ms at the 8 MHz
// fallback. The bound is 5 ms at 72 MHz and nine times that at 8 MHz, which a
// lamp change two passes or an epoch out of step exceeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "board/board.h"
#include "demo_route.h"
#include "nmea/nmea.h"
#include "nmea/replay.h"
#include "simchip/elf_image.h"
#include "simchip/emulated_core.h"

namespace trekbox::test {
namespace {

using simchip::Picos;
using simchip::seconds;

struct Scenario {
  const char* name = "";
  std::string log = {};       // the receiver's bytes, NMEA lines
  size_t epochs = 0;          // how many of its epochs are sent
  bool reformat = false;      // in the firmware's fixed-width layout first
  std::vector<std::pair<double, std::string>> host = {};  // commands at device times
  bool crystal = true;
  std::optional<double> fault_at = std::nullopt;
  double tail_s = 0.3;        // runs on after the last epoch
};

struct Outcome {
  std::string host;
  std::array<std::vector<trekbox::sim::LevelChange>, 3> lamps;
  lcd::Glass glass;
  bool halted = false;
  std::string halt_site;
  int halt_exception = 0;
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string image_path() {
  const auto p = simchip::find_image(TREKBOX_IMAGE_DIR);
  return p.string();
}

Outcome run(const Scenario& sc, const std::string& image) {
  simchip::Chip::instance().set_image(image);
  trekbox::sim::Board board({.crystal = sc.crystal});
  board.power_on();
  namespace replay = trekbox::sim::replay;
  auto epochs = sim::replay::group_epochs(trekbox::sim::nmea::split_lines(sc.log));
  if (sc.reformat) epochs = sim::replay::reformat(epochs);
  if (epochs.size() > sc.epochs) epochs.resize(sc.epochs);
  Picos end = 0;
  for (const auto& line : sim::replay::schedule(epochs, sim::replay::Timing{.start_s = 0.3})) {
    end = board.gps().send_at(line.start, line.bytes);
  }
  for (const auto& [t, bytes] : sc.host) board.host().send_at(seconds(t), bytes);
  if (sc.fault_at) {
    simchip::Chip& chip = board.chip();
    chip.schedule(seconds(*sc.fault_at), [&chip] { chip.raise_exception(3); });
  }
  board.run_until(end + seconds(sc.tail_s));
  Outcome o;
  o.host = board.host().text();
  for (int i = 0; i < 3; ++i) o.lamps[i] = board.lamps().history(static_cast<trekbox::sim::Lamp>(i));
  o.glass = board.lcd().glass();
  o.halted = board.chip().halted();
  o.halt_site = board.chip().halt_site();
  o.halt_exception = board.chip().halt_exception();
  simchip::Chip::instance().set_image("");
  return o;
}

std::vector<Scenario> scenarios() {
  const std::filesystem::path data = TREKBOX_TEST_DATA_DIR;
  const std::string demo = trekbox::sim::demo::route();
  const std::string sirf = read_file(data / "gpsd-sirf2-haicom-hi305n.nmea");
  const std::string skytraq = read_file(data / "gpsd-skytraq-venus6-bluenext-bn9015.nmea");
  const std::string ublox = read_file(data / "gpsd-ublox-antaris4-bt451-2hz.nmea");
  const std::vector<std::pair<double, std::string>> record = {{0.2, "g"}};
  return {
      {.name = "DemoRouteRecorded", .log = demo, .epochs = 3, .host = record},
      {.name = "PauseAndResume", .log = demo, .epochs = 5,
       .host = {{0.2, "g"}, {1.6, "p"}, {2.9, "g"}}},
      {.name = "NoCrystal", .log = demo, .epochs = 3, .host = record, .crystal = false},
      {.name = "FaultWhileRecording", .log = demo, .epochs = 3, .host = record, .fault_at = 1.8},
      {.name = "SirfCaptureReformatted", .log = sirf, .epochs = 3, .reformat = true, .host = record},
      {.name = "SkytraqCaptureVerbatim", .log = skytraq, .epochs = 3, .host = record},
      {.name = "UbloxCaptureReformatted", .log = ublox, .epochs = 3, .reformat = true, .host = record},
  };
}

void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

class TwoCores : public ::testing::TestWithParam<Scenario> {};

TEST_P(TwoCores, SameBytesSameScreenLampsWithinTheTimingBound) {
  const Scenario& sc = GetParam();
  const std::string image = image_path();
  ASSERT_FALSE(image.empty()) << "no trekbox.elf under " << TREKBOX_IMAGE_DIR;
  const Outcome native = run(sc, "");
  const Outcome emulated = run(sc, image);

  EXPECT_EQ(native.halted, emulated.halted);
  EXPECT_EQ(native.halt_site, emulated.halt_site);
  EXPECT_EQ(native.halt_exception, emulated.halt_exception);
  if (sc.fault_at) {
    EXPECT_EQ(emulated.halt_site, "HardFault_Handler");
  } else {
    EXPECT_FALSE(emulated.halted) << emulated.halt_site;
  }
  EXPECT_FALSE(native.host.empty());
  EXPECT_EQ(native.host, emulated.host);
  EXPECT_TRUE(native.glass == emulated.glass) << "the final screens differ";
  EXPECT_GT(native.glass.dark_pixels(), 0);

  const Picos bound = sc.crystal ? seconds(0.005) : seconds(0.045);
  Picos largest = 0;
  for (int lamp = 0; lamp < 3; ++lamp) {
    const auto& a = native.lamps[lamp];
    const auto& b = emulated.lamps[lamp];
    ASSERT_EQ(a.size(), b.size()) << "lamp " << lamp;
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].level, b[i].level) << "lamp " << lamp << " change " << i;
      largest = std::max(largest, static_cast<Picos>(std::llabs(a[i].time - b[i].time)));
      EXPECT_LE(std::llabs(a[i].time - b[i].time), bound)
          << "lamp " << lamp << " change " << i << ": native " << simchip::to_seconds(a[i].time)
          << " s, emulated " << simchip::to_seconds(b[i].time) << " s";
    }
  }
  RecordProperty("largest_lamp_difference_us", std::to_string(simchip::to_seconds(largest) * 1e6));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, TwoCores, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return std::string(info.param.name); });

// The emulated run is the instruction count's: the same to the picosecond.
TEST(EmulatedCore, TwoRunsAreIdentical) {
  const std::string image = image_path();
  ASSERT_FALSE(image.empty());
  const Scenario sc{.name = "Twice", .log = trekbox::sim::demo::route(), .epochs = 2, .host = {{0.2, "g"}}};
  const Outcome first = run(sc, image);
  const Outcome second = run(sc, image);
  EXPECT_EQ(first.host, second.host);
  for (int lamp = 0; lamp < 3; ++lamp) {
    ASSERT_EQ(first.lamps[lamp].size(), second.lamps[lamp].size());
    for (size_t i = 0; i < first.lamps[lamp].size(); ++i) {
      EXPECT_EQ(first.lamps[lamp][i].time, second.lamps[lamp][i].time);
    }
  }
}

// A core stuck in __assert_func (the image's own endless loop after it has
// noted the failed check) is a halt named by the ELF's symbol, in thread mode,
// and costs no host time while the device's clock runs on.
class ImageOnTheEmulatedCore : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string image = image_path();
    ASSERT_FALSE(image.empty());
    chip.set_image(image);
    chip.power_on();
    core = chip.emulated_core();
    ASSERT_NE(core, nullptr);
  }
  void TearDown() override { chip.set_image(""); }

  simchip::Chip& chip = simchip::Chip::instance();
  simchip::EmulatedCore* core = nullptr;
};

TEST_F(ImageOnTheEmulatedCore, StuckInAssertFuncIsAHaltWithItsSymbol) {
  chip.run_until(seconds(0.01));
  EXPECT_FALSE(chip.halted());
  const auto assert_func = core->image().symbol("__assert_func");
  ASSERT_TRUE(assert_func.has_value());
  core->set_reg(simchip::CoreReg::Pc, assert_func->address);
  chip.run_until(seconds(0.02));
  EXPECT_TRUE(chip.halted());
  EXPECT_EQ(chip.halt_site(), "__assert_func");
  EXPECT_EQ(chip.halt_exception(), 0);
  const uint64_t before = core->instructions();
  chip.run_until(seconds(2));
  EXPECT_LT(core->instructions() - before, 1000u) << "a halted core skips to the next event";
}

// A debugger's stop request from another thread ends a long run at its next
// block boundary; the device's clock then stands still until the next run.
// The run is far longer than the request's delay at any speed the skipping
// of the idle loop reaches (thousands of device seconds per second), so the
// request comes while it runs.
TEST_F(ImageOnTheEmulatedCore, AStopRequestFromAnotherThreadEndsTheRun) {
  const simchip::Picos end = seconds(1e6);
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    core->request_stop();
  });
  const auto stop = core->run(end);
  stopper.join();
  EXPECT_EQ(stop, simchip::EmulatedCore::Stop::Requested);
  const simchip::Picos at = chip.now();
  EXPECT_GT(at, 0);
  EXPECT_LT(at, end);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(chip.now(), at);
}

}  // namespace
}  // namespace trekbox::test
