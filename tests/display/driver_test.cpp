// The driver on the simulated chip, seen through the pins and the controller
// model: set-up, byte framing and waveform, address commands, the flush, and
// the frame buffer's glyph and text drawing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "board/wiring.h"
#include "chip_display.h"
#include "lib_pcd8544.h"
#include "same_model.h"

namespace trekbox::test {
namespace {

using lcd::DisplayMode;
using simchip::Picos;
using Byte = lcd::Pcd8544::Byte;
using Glyph = std::array<unsigned char, 6>;

constexpr std::array<unsigned char, 10> kSetUp = {0x21, 0xB8, 0x1A, 0x05, 0x06,
                                                  0x20, 0x01, 0x0C, 0x40, 0x80};

struct DriverOnChip : ::testing::Test {
  ChipDisplay d;
  const std::vector<Byte>& bytes() { return d.model().bytes(); }
};

// The model on the pins decodes the edges in batches; whenever one looks, it
// shows every edge so far, as the model alone fed edge by edge does, however
// often one looks.
TEST_F(DriverOnChip, TheModelOnThePinsShowsEveryEdgeSoFar) {
  d.power_on_firmware();
  simchip::Chip& chip = d.chip();
  lcd::Pcd8544::Levels levels{};
  for (int i = 0; i < 5; ++i) levels[i] = chip.pin_level(simchip::Port::A, kRes + i);
  lcd::Pcd8544 alone(chip.now(), levels);
  lcd::LcdOnChip looked_at(chip, sim::wiring::kDisplay);  // read after every step
  std::size_t fed = 0;
  for (int step = 0; step < 40; ++step) {
    chip.run_for(simchip::seconds(0.000'25 * (1 + step % 7)));
    for (; fed < d.edges().size(); ++fed) {
      const simchip::PinEdge& e = d.edges()[fed];
      alone.edge(static_cast<lcd::Line>(e.pin - kRes), e.level, e.time);
    }
    ASSERT_TRUE(same_model(alone, looked_at.model(), chip.now())) << "step " << step;
  }
  EXPECT_GT(fed, 20'000u) << "many batches";
  EXPECT_GT(alone.bytes_received(), 516u) << "a whole flush";
  EXPECT_TRUE(same_model(alone, d.model(), chip.now())) << "read once at the end";
}

TEST_F(DriverOnChip, SetUpSendsTheTenCommandsEachInItsOwnFrame) {
  d.run_script([] { PCD8544_INIT(); });

  ASSERT_EQ(bytes().size(), kSetUp.size()) << Describe(bytes());
  for (std::size_t i = 0; i < kSetUp.size(); ++i) {
    EXPECT_FALSE(bytes()[i].data) << i;
    EXPECT_EQ(bytes()[i].value, kSetUp[i]) << i;
  }
  // One SCE frame per byte, each holding that byte's eighth clock edge.
  std::vector<std::pair<Picos, Picos>> frames;
  for (const auto& e : d.edges()) {
    if (e.pin != kSce) continue;
    if (!e.level) frames.push_back({e.time, -1});
    if (e.level && !frames.empty() && frames.back().second < 0) frames.back().second = e.time;
  }
  ASSERT_EQ(frames.size(), kSetUp.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_LT(frames[i].first, bytes()[i].time);
    EXPECT_GT(frames[i].second, bytes()[i].time);
  }
  // RES rose once, with the other lines, and never fell again.
  int res_edges = 0;
  for (const auto& e : d.edges()) res_edges += e.pin == kRes ? 1 : 0;
  EXPECT_EQ(res_edges, 1);
  EXPECT_TRUE(d.chip().pin_level(simchip::Port::A, kRes));

  const lcd::Pcd8544& m = d.model();
  EXPECT_FALSE(m.power_down());
  EXPECT_FALSE(m.vertical());
  EXPECT_FALSE(m.extended());
  EXPECT_EQ(m.display_mode(), DisplayMode::Normal);
  EXPECT_EQ(m.x(), 0);
  EXPECT_EQ(m.y(), 0);
  EXPECT_EQ(m.vop(), 0x38);
  EXPECT_EQ(m.temperature_coefficient(), 2);
  ASSERT_EQ(m.ignored_count(), 2u);
  EXPECT_EQ(m.ignored_commands()[0].value, 0x1A);
  EXPECT_TRUE(m.ignored_commands()[0].extended);
  EXPECT_EQ(m.ignored_commands()[1].value, 0x01);
  EXPECT_FALSE(m.ignored_commands()[1].extended);
  EXPECT_EQ(m.dropped_bytes(), 0u);
  EXPECT_EQ(m.violation_count(), 0u) << m.timing_report();

  // Resting levels: SCE high, SCLK low, D/C low after a command, SDIN at bit 0 of 0x80.
  EXPECT_TRUE(d.chip().pin_level(simchip::Port::A, kSce));
  EXPECT_FALSE(d.chip().pin_level(simchip::Port::A, kSclk));
  EXPECT_FALSE(d.chip().pin_level(simchip::Port::A, kDc));
  EXPECT_FALSE(d.chip().pin_level(simchip::Port::A, kSdin));
}

TEST_F(DriverOnChip, DataByteWaveform) {
  d.run_script([] {
    PCD8544_INIT();
    PCD8544_WriteData(0xA5);
  });
  // The edges of the last frame, from SCE falling.
  const auto& edges = d.edges();
  auto fall = std::find_if(edges.rbegin(), edges.rend(),
                           [](const auto& e) { return e.pin == kSce && !e.level; });
  ASSERT_NE(fall, edges.rend());
  std::vector<simchip::PinEdge> frame(fall.base() - 1, edges.end());

  bool sdin = false;  // bit 0 of the last set-up byte, 0x80
  bool dc = false;
  std::vector<int> sampled;
  bool dc_at_first_clock = false;
  for (std::size_t i = 1; i < frame.size(); ++i) {
    const auto& e = frame[i];
    if (e.pin == kSdin) sdin = e.level;
    if (e.pin == kDc) dc = e.level;
    if (e.pin == kSclk && e.level) {
      if (sampled.empty()) dc_at_first_clock = dc;
      sampled.push_back(sdin ? 1 : 0);
    }
  }
  EXPECT_TRUE(dc_at_first_clock);
  EXPECT_EQ(sampled, (std::vector<int>{1, 0, 1, 0, 0, 1, 0, 1}));
  EXPECT_EQ(frame.back().pin, kSce);
  EXPECT_TRUE(frame.back().level);
  ASSERT_FALSE(bytes().empty());
  EXPECT_EQ(bytes().back(), (Byte{true, 0xA5, bytes().back().time}));
  EXPECT_EQ(d.model().ram(0, 0), 0xA5);
  EXPECT_TRUE(d.chip().pin_level(simchip::Port::A, kDc));
  EXPECT_TRUE(d.chip().pin_level(simchip::Port::A, kSdin));  // bit 0 of 0xA5
  EXPECT_EQ(d.model().violation_count(), 0u) << d.model().timing_report();
}

TEST_F(DriverOnChip, SdinChangesOnlyWhileSclkIsLowAndDcStaysLowForACommand) {
  d.run_script([] {
    PCD8544_INIT();
    PCD8544_WriteData(0xFF);
    PCD8544_WriteCmd(0x55);
  });
  // From the first transfer on (the set-up raises SDIN and SCLK together
  // while SCE is high).
  bool sclk = true;
  bool in_command = false;
  int dc_edges_in_command = 0;
  auto first = std::find_if(d.edges().begin(), d.edges().end(),
                            [](const auto& e) { return e.pin == kSce && !e.level; });
  ASSERT_NE(first, d.edges().end());
  for (auto it = first; it != d.edges().end(); ++it) {
    const auto& e = *it;
    if (e.pin == kSclk) sclk = e.level;
    if (e.pin == kSdin) {
      EXPECT_FALSE(sclk) << "SDIN changed with SCLK high at " << e.time;
    }
    if (e.time > bytes()[10].time && e.pin == kDc) {
      in_command = true;
      EXPECT_FALSE(e.level);
    }
    if (in_command && e.pin == kDc) ++dc_edges_in_command;
  }
  EXPECT_EQ(dc_edges_in_command, 1);  // the fall before the command, nothing after
  EXPECT_EQ(Describe(bytes(), 10), "d:FF c:55");
  EXPECT_FALSE(d.chip().pin_level(simchip::Port::A, kDc));
}

TEST_F(DriverOnChip, AddressCommandsReplaceOutOfRangeValuesByZero) {
  d.run_script([] {
    PCD8544_INIT();
    for (unsigned char x : {0, 1, 83, 84, 255}) PCD8544_LCDxPos(x);
    for (unsigned char y : {0, 5, 6, 255}) PCD8544_LCDyPos(y);
  });
  EXPECT_EQ(Describe(bytes(), 10), "c:80 c:81 c:D3 c:80 c:80 c:40 c:45 c:40 c:40");
  EXPECT_EQ(d.model().ignored_count(), 2u);  // only the set-up's two
}

TEST_F(DriverOnChip, FlushSendsSixBanksOfTwoCommandsAnd84DataBytes) {
  d.run_script([] {
    PCD8544_INIT();
    // A pattern, then a clear that sends nothing, then the pattern again and a flush.
    for (int i = 0; i < 84; ++i) {
      for (int j = 0; j < 6; ++j) PCD8544_LCD[i][j] = static_cast<unsigned char>(i * 7 + j * 31);
    }
    PCD8544_LCDClear();
    for (int i = 0; i < 84; ++i) {
      for (int j = 0; j < 6; ++j) PCD8544_LCD[i][j] = static_cast<unsigned char>(i * 7 + j * 31 + 1);
    }
    PCD8544_LCDWrite();
  });
  ASSERT_EQ(bytes().size(), 10u + 516u);
  std::size_t k = 10;
  for (int j = 0; j < 6; ++j) {
    EXPECT_EQ(bytes()[k], (Byte{false, static_cast<std::uint8_t>(0x40 + j), bytes()[k].time}));
    EXPECT_EQ(bytes()[k + 1], (Byte{false, 0x80, bytes()[k + 1].time}));
    k += 2;
    for (int i = 0; i < 84; ++i, ++k) {
      ASSERT_TRUE(bytes()[k].data) << j << " " << i;
      ASSERT_EQ(bytes()[k].value, static_cast<std::uint8_t>(i * 7 + j * 31 + 1)) << j << " " << i;
      ASSERT_EQ(d.model().ram(i, j), bytes()[k].value);
    }
  }
  // 526 SCE frames in all; the flush left the buffer as it was.
  int frames = 0;
  for (const auto& e : d.edges()) frames += (e.pin == kSce && !e.level) ? 1 : 0;
  EXPECT_EQ(frames, 526);
  EXPECT_EQ(PCD8544_LCD[83][5], static_cast<unsigned char>(83 * 7 + 5 * 31 + 1));
  EXPECT_EQ(d.model().violation_count(), 0u) << d.model().timing_report();
}

TEST_F(DriverOnChip, ClearThenFlushSendsZeros) {
  d.run_script([] {
    PCD8544_INIT();
    PCD8544_LCD[10][2] = 0xFF;
    PCD8544_LCDClear();
    PCD8544_LCDWrite();
  });
  ASSERT_EQ(bytes().size(), 526u);
  for (std::size_t k = 10; k < bytes().size(); ++k) {
    if (bytes()[k].data) {
      ASSERT_EQ(bytes()[k].value, 0) << k;
    }
  }
  EXPECT_EQ(d.model().ram_image().dark_pixels(), 0);
}

// ---- Frame buffer, font, text: memory only ----

struct FrameBuffer : ::testing::Test {
  void SetUp() override {
    simchip::Chip::instance().power_on();  // every firmware global back to its start value
  }
  static Glyph Cell(int x, int bank) {
    Glyph g{};
    for (int k = 0; k < 6; ++k) g[k] = PCD8544_LCD[x + k][bank];
    return g;
  }
  static void Fill(unsigned char v) { std::memset(PCD8544_LCD, v, sizeof PCD8544_LCD); }
};

TEST_F(FrameBuffer, GlyphsOfTheTable) {
  const std::pair<unsigned char, Glyph> cases[] = {
      {0x20, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},  // space
      {0x30, {0x3E, 0x51, 0x49, 0x45, 0x3E, 0x00}},  // 0
      {0x40, {0x32, 0x49, 0x79, 0x41, 0x3E, 0x00}},  // @
      {0x41, {0x7E, 0x11, 0x11, 0x11, 0x7E, 0x00}},  // A
      {0x51, {0x6E, 0x41, 0x51, 0x21, 0x5E, 0x00}},  // Q with its odd first column
      {0x5C, {0x00, 0x06, 0x09, 0x09, 0x06, 0x00}},  // degree sign
      {0x60, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},  // grave accent: blank
      {0x6B, {0x7F, 0x10, 0x28, 0x44, 0x00, 0x00}},  // k
      {0x76, {0x8C, 0x20, 0x40, 0x20, 0x8C, 0x00}},  // v with its dots in row 7
      {0x7A, {0x44, 0x64, 0x54, 0x4C, 0x44, 0x00}},  // z
      {0x7E, {0x08, 0x08, 0x2A, 0x1C, 0x08, 0x00}},  // arrow right
      {0x7F, {0x08, 0x1C, 0x28, 0x08, 0x08, 0x00}},  // arrow left
  };
  for (const auto& [code, glyph] : cases) {
    SCOPED_TRACE(static_cast<int>(code));
    PCD8544_LCDWriteSign(code, 0, 0);
    EXPECT_EQ(Cell(0, 0), glyph);
  }
}

TEST_F(FrameBuffer, EveryGlyphKeepsItsGapsButSmallV) {
  for (int c = 0; c < 96; ++c) {
    EXPECT_EQ(PCD8544_SIGNS[c][5], 0) << c;
    for (int k = 0; k < 6; ++k) {
      if (c + 0x20 != 0x76) {
        EXPECT_EQ(PCD8544_SIGNS[c][k] & 0x80, 0) << c << " " << k;
      }
    }
  }
}

TEST_F(FrameBuffer, CodesOutsideTheTableDrawTheAtSign) {
  const Glyph at = {0x32, 0x49, 0x79, 0x41, 0x3E, 0x00};
  for (int code : {0x00, 0x0A, 0x0D, 0x1F, 0x80, 0xB0, 0xFF}) {
    Fill(0);
    PCD8544_LCDWriteSign(static_cast<unsigned char>(code), 12, 3);
    EXPECT_EQ(Cell(12, 3), at) << code;
  }
}

TEST_F(FrameBuffer, ClipsColumnsBeyond83AndBanksBeyond5) {
  Fill(0xAA);
  PCD8544_LCDWriteSign('A', 80, 2);
  for (int x = 0; x < 84; ++x) {
    for (int y = 0; y < 6; ++y) {
      unsigned char want = 0xAA;
      if (y == 2 && x >= 80) want = std::array<unsigned char, 4>{0x7E, 0x11, 0x11, 0x11}[x - 80];
      ASSERT_EQ(PCD8544_LCD[x][y], want) << x << " " << y;
    }
  }
  unsigned char before[84][6];
  std::memcpy(before, PCD8544_LCD, sizeof before);
  for (int x : {84, 200, 252, 255}) PCD8544_LCDWriteSign('A', static_cast<unsigned char>(x), 0);
  for (int y : {6, 7, 255}) PCD8544_LCDWriteSign('A', 0, static_cast<unsigned char>(y));
  EXPECT_EQ(std::memcmp(before, PCD8544_LCD, sizeof before), 0);
}

TEST_F(FrameBuffer, ASpaceClearsItsCellOnly) {
  Fill(0xFF);
  PCD8544_LCDWriteSign(' ', 30, 4);
  for (int x = 0; x < 84; ++x) {
    for (int y = 0; y < 6; ++y) {
      const bool cell = y == 4 && x >= 30 && x < 36;
      ASSERT_EQ(PCD8544_LCD[x][y], cell ? 0x00 : 0xFF) << x << " " << y;
    }
  }
}

TEST_F(FrameBuffer, TextAdvancesSixColumnsAndWrapsAt256) {
  Fill(0);
  PCD8544_LCDWriteText(reinterpret_cast<const unsigned char*>(""), 0, 0);
  EXPECT_EQ(std::count(&PCD8544_LCD[0][0], &PCD8544_LCD[0][0] + 504, 0), 504);

  // Fourteen characters fit from column 0; the fifteenth, at 84, is dropped.
  PCD8544_LCDWriteText(reinterpret_cast<const unsigned char*>("ABCDEFGHIJKLMNO"), 0, 1);
  EXPECT_EQ(Cell(78, 1), (Glyph{0x7F, 0x04, 0x08, 0x10, 0x7F, 0x00}));  // N
  EXPECT_EQ(Cell(0, 1), (Glyph{0x7E, 0x11, 0x11, 0x11, 0x7E, 0x00}));   // A
  for (int y : {0, 2}) {
    for (int x = 0; x < 84; ++x) ASSERT_EQ(PCD8544_LCD[x][y], 0) << x << " " << y;
  }

  // The 44th character of a text from column 0 lands at column 2.
  Fill(0);
  std::string text(43, '-');
  text[0] = 'A';
  text += 'T';
  PCD8544_LCDWriteText(reinterpret_cast<const unsigned char*>(text.c_str()), 0, 5);
  EXPECT_EQ(PCD8544_LCD[0][5], 0x7E);  // A's first two columns
  EXPECT_EQ(PCD8544_LCD[1][5], 0x11);
  EXPECT_EQ(Cell(2, 5), (Glyph{0x01, 0x01, 0x7F, 0x01, 0x01, 0x00}));  // T over the rest
}

}  // namespace
}  // namespace trekbox::test
