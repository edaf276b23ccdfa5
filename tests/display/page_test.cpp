// The status page of the whole firmware on the simulated chip: sentences in at
// the GPS port, the page read back from the controller model's display RAM,
// and the picture of the glass.
#include <gtest/gtest.h>

#include <lcd/render.h>

#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "chip_display.h"
#include "lib_pcd8544.h"
#include "nmea/nmea.h"

namespace trekbox::test {
namespace {

using simchip::Picos;

using Ram = std::array<std::array<std::uint8_t, lcd::kColumns>, lcd::kBanks>;

// A run of characters drawn from column x of a bank, six columns apart.
struct TextRun {
  int bank;
  int x;
  std::string text;
};

// The display RAM a page of these runs gives, from the firmware's font.
Ram PageOf(const std::vector<TextRun>& runs) {
  Ram ram{};
  for (const TextRun& r : runs) {
    for (std::size_t i = 0; i < r.text.size(); ++i) {
      const int glyph = static_cast<unsigned char>(r.text[i]) - 0x20;
      for (int k = 0; k < 6; ++k) ram[r.bank][r.x + 6 * i + k] = PCD8544_SIGNS[glyph][k];
    }
  }
  return ram;
}

// Shows the text of each bank, by glyph match at the columns the runs use.
std::string Differences(const Ram& got, const Ram& want) {
  std::string out;
  for (int y = 0; y < lcd::kBanks; ++y) {
    for (int x = 0; x < lcd::kColumns; ++x) {
      if (got[y][x] == want[y][x]) continue;
      char line[64];
      std::snprintf(line, sizeof line, "bank %d column %d: %02X, wanted %02X\n", y, x, got[y][x],
                    want[y][x]);
      out += line;
      if (out.size() > 1500) return out + "...";
    }
  }
  return out;
}

constexpr std::string_view kRmc = "GPRMC,123519.000,A,4807.0380,N,01131.0000,E,0.5,54.7,230394,003.1,W";
constexpr std::string_view kRmcVoid = "GPRMC,123519.000,V,4807.0380,N,01131.0000,E,0.5,54.7,230394,003.1,W";
constexpr std::string_view kRmcTwoDecimals = "GPRMC,123519.00,A,4807.0380,N,01131.0000,E,0.5,54.7,230394,003.1,W";
constexpr std::string_view kVtg = "GPVTG,054.7,T,,M,005.5,N,010.2,K";

// The receiver's fixed-width layout, as the page reads it ("$" is position 0).
static_assert(kRmc.substr(17, 1) == "A" && kRmc.substr(19, 9) == "4807.0380" &&
              kRmc.substr(29, 1) == "N" && kRmc.substr(31, 10) == "01131.0000" &&
              kRmc.substr(42, 1) == "E");
static_assert(kVtg.substr(6, 5) == "054.7" && kVtg.substr(25, 5) == "010.2");

const std::vector<TextRun> kSearching = {{0, 33, "GPS"}, {3, 15, "searching"}};

std::vector<TextRun> FixPage(const std::string& speed, const std::string& course) {
  return {{0, 33, "GPS"},           {1, 6, "UTC 12:35:19"}, {2, 12, "48\\07.03'N"},
          {3, 9, "011\\31.00'E"},   {4, 15, speed + "km/h"}, {5, 9, "Course"},
          {5, 51, course + "\\"}};
}

struct PageOnChip : ::testing::Test {
  ChipDisplay d;

  void SetUp() override {
    d.power_on_firmware();
    // Clocks, board configuration and the first pages.
    ASSERT_NO_FATAL_FAILURE(run_until_flushed_after(simchip::seconds(0.005)));
  }

  // The GPS receiver sends one sentence; runs until a whole page has been sent
  // after its last byte.
  void receive(std::string_view body) {
    const Picos end = d.chip().uart(2).device_send(
        [&] {
          const std::string s = trekbox::sim::nmea::sentence(body);
          return std::vector<std::uint8_t>(s.begin(), s.end());
        }(),
        9600, d.chip().now());
    run_until_flushed_after(end);
  }

  // Runs until a flush that began after t has been taken whole by the controller.
  void run_until_flushed_after(Picos t) {
    for (int i = 0; i < 400; ++i) {
      const auto& b = d.model().bytes();
      for (std::size_t k = 0; k + 516 <= b.size(); ++k) {
        if (!b[k].data && b[k].value == 0x40 && b[k].time > t) return;
      }
      d.chip().run_for(simchip::seconds(0.001));
    }
    FAIL() << "no whole flush after " << simchip::to_seconds(t) << " s";
  }

  void expect_page(const std::vector<TextRun>& runs) {
    const Ram want = PageOf(runs);
    EXPECT_EQ(d.model().ram_banks(), want) << Differences(d.model().ram_banks(), want);
    // What the glass shows is the RAM itself: normal mode, powered.
    EXPECT_EQ(d.model().glass(), d.model().ram_image());
    EXPECT_EQ(d.model().violation_count(), 0u) << d.model().timing_report();
    EXPECT_TRUE(d.chip().chip_faults().empty());
    EXPECT_FALSE(d.chip().halted()) << d.chip().halt_site();
  }
};

TEST_F(PageOnChip, SearchingBeforeAnySentence) { expect_page(kSearching); }

TEST_F(PageOnChip, FixPageOfTheWorkedExample) {
  receive(kVtg);
  receive(kRmc);
  expect_page(FixPage("010.2", "054"));
}

TEST_F(PageOnChip, FixPageBeforeAnyVtgShowsTheStartUpFill) {
  receive(kRmc);
  expect_page(FixPage("000.0", "000"));
}

TEST_F(PageOnChip, VoidFixShowsSearching) {
  receive(kVtg);
  receive(kRmc);
  receive(kRmcVoid);
  expect_page(kSearching);
}

TEST_F(PageOnChip, TwoDecimalsOfSecondsMoveTheStatusLetterAndShowSearching) {
  receive(kVtg);
  receive(kRmcTwoDecimals);
  expect_page(kSearching);
}

TEST_F(PageOnChip, PictureOfTheFixPageDecodesBackToTheGlass) {
  receive(kVtg);
  receive(kRmc);
  const lcd::Glass glass = d.model().glass();
  ASSERT_GT(glass.dark_pixels(), 200);

  const std::string png = std::string(TREKBOX_DISPLAY_OUT_DIR) + "/fix-page.png";
  const std::string pbm = std::string(TREKBOX_DISPLAY_OUT_DIR) + "/fix-page.pbm";
  lcd::write_picture(png, glass);
  lcd::write_picture(pbm, glass);

  const lcd::GlassStyle style;
  const lcd::RgbImage image = lcd::decode_png(lcd::read_file(png));
  ASSERT_EQ(image.width, style.width());
  ASSERT_EQ(image.height, style.height());
  EXPECT_EQ(lcd::sample(image, style), glass);
  EXPECT_EQ(image, lcd::render(glass, style));
  // The degree sign of the course: a ring in rows 40..43 (bank 5) of columns 70..73.
  EXPECT_EQ(image.at(style.centre_x(70), style.centre_y(41)), style.dark);
  EXPECT_EQ(image.at(style.centre_x(71), style.centre_y(41)), style.unlit);

  const std::vector<std::uint8_t> raw = lcd::read_file(pbm);
  EXPECT_EQ(std::string(raw.begin(), raw.end()), lcd::to_pbm(glass));
}

}  // namespace
}  // namespace trekbox::test
