// The two cores against one case, the recorded BlueNEXT BN-9015 log with
// pauses, resumes and an end typed while paused. The document is the same on
// both. The lamps are driven once a main-loop pass, from the link state at
// that moment: a state that lasts less than a pass (the 28-byte footer after
// an end typed while paused, 2.4 ms) shows on a lamp only if a pass's lamp
// writes fall inside it. The image core counts every instruction of a pass
// (about 2.9 ms at 72 MHz at one cycle each, more on the chip); the native
// core charges only register accesses, exceptions and NOPs, so its passes
// fall elsewhere and it may show such a pulse where the image does not. The
// bound: the two lamp timelines agree once pulses shorter than a pass are
// left out, each change within a pass on either core (two passes apart at most).
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "scratch_folder.h"
#include "simchip/elf_image.h"

namespace trekbox::test {
namespace {

constexpr double kPass = 0.003;  // a main-loop pass at 72 MHz, with room

struct LampChange {
  double time;
  std::string lamp;
  int level;
};

std::vector<LampChange> ReadLamps(const std::string& csv) {
  std::vector<LampChange> out;
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    LampChange c;
    char lamp[32];
    if (std::sscanf(line.c_str(), "%lf,%31[^,],%d", &c.time, lamp, &c.level) == 3) {
      c.lamp = lamp;
      out.push_back(c);
    }
  }
  return out;
}

// The changes without pulses (a lamp on and off again, or off and on) shorter than a pass.
std::vector<LampChange> WithoutShortPulses(const std::vector<LampChange>& changes, std::vector<LampChange>& pulses) {
  std::vector<LampChange> out;
  std::vector<bool> dropped(changes.size(), false);
  for (size_t i = 0; i < changes.size(); ++i) {
    if (dropped[i]) continue;
    for (size_t j = i + 1; j < changes.size(); ++j) {
      if (changes[j].lamp != changes[i].lamp) continue;
      if (changes[j].time - changes[i].time < kPass) {
        dropped[i] = dropped[j] = true;
        pulses.push_back(changes[i]);
      }
      break;
    }
  }
  for (size_t i = 0; i < changes.size(); ++i)
    if (!dropped[i]) out.push_back(changes[i]);
  return out;
}

TEST(TwoCores, LampsAgreeButForStatesShorterThanAPassAndTheDocumentIsTheSame) {
  const std::string image = simchip::find_image(TREKBOX_IMAGE_DIR).string();
  ASSERT_FALSE(image.empty()) << "no trekbox.elf under " << TREKBOX_IMAGE_DIR;
  ScratchFolder dir;
  const std::string log = std::string(TREKBOX_TEST_DATA_DIR) + "/gpsd-skytraq-venus6-bluenext-bn9015.nmea";
  const std::string schedule =
      "0.3:g,2.0011:p,2.0013:g,3.7777:pp,3.9:\\r\\n,4.0001:g,6.123:p,6.2:e,6.21:g,end+0.5:e";
  auto run = [&](const std::string& name, const std::string& core) {
    const auto out = dir.path() / name;
    const CommandResult r = run_command(std::string(TREKBOX_SIM) + " -q " + core + " --nmea " + trekbox::test::quoted(std::filesystem::path(log)) +
                                        " --host '" + schedule + "' --gpx " + trekbox::test::quoted(out.string() + ".gpx") +
                                        " --lamps " + trekbox::test::quoted(out.string() + ".csv"));
    EXPECT_EQ(r.status, 0) << r.err;
    return std::pair{slurp(out.string() + ".gpx"), ReadLamps(slurp(out.string() + ".csv"))};
  };
  const auto [native_gpx, native_lamps] = run("native", "");
  const auto [image_gpx, image_lamps] = run("image", "--image " + trekbox::test::quoted(std::filesystem::path(image)));
  EXPECT_EQ(native_gpx, image_gpx);
  EXPECT_TRUE(native_gpx.ends_with("</gpx>"));

  std::vector<LampChange> native_pulses, image_pulses;
  const auto native = WithoutShortPulses(native_lamps, native_pulses);
  const auto imaged = WithoutShortPulses(image_lamps, image_pulses);
  for (const auto& p : native_pulses) std::printf("native: %s pulse at %.6f s\n", p.lamp.c_str(), p.time);
  for (const auto& p : image_pulses) std::printf("image: %s pulse at %.6f s\n", p.lamp.c_str(), p.time);
  ASSERT_EQ(native.size(), imaged.size());
  for (size_t i = 0; i < native.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(native[i].lamp, imaged[i].lamp);
    EXPECT_EQ(native[i].level, imaged[i].level);
    EXPECT_NEAR(native[i].time, imaged[i].time, 2 * kPass);  // each seen at the next pass of its core
  }
}

}  // namespace
}  // namespace trekbox::test
