// Pictures of the glass: PBM bytes, the upscaled PNG decoded back, the text view.
#include <gtest/gtest.h>

#include <lcd/render.h>

#include <string>

namespace trekbox::test {
namespace {

// Checks the pictures made from a glass: exact bytes for both PBM forms, a round trip through PNG,
// and the half-block text. The pattern built here mixes scattered dots with a diagonal, so shifted
// or swapped axes show up in the round trip. It forces the two opposite corners dark and leaves
// (1, 0) light, which the colour checks rely on.
lcd::Glass Pattern() {
  lcd::Glass g;
  for (int y = 0; y < lcd::kRows; ++y) {
    for (int x = 0; x < lcd::kColumns; ++x) g.set(x, y, (x * 7 + y * 3) % 5 == 0 || x == y);
  }
  g.set(83, 47, true);
  g.set(0, 0, true);
  return g;
}

TEST(Render, BinaryPbmPacksRowsMsbFirstPaddedToBytes) {
  lcd::Glass g;
  g.set(0, 0, true);
  g.set(9, 0, true);
  g.set(83, 47, true);
  const std::string pbm = lcd::to_pbm(g);
  const std::string header = "P4\n84 48\n";
  // 84 pixels need 11 bytes a row, the last four bits being padding.
  ASSERT_EQ(pbm.size(), header.size() + 48 * 11);
  EXPECT_EQ(pbm.substr(0, header.size()), header);
  EXPECT_EQ(static_cast<unsigned char>(pbm[header.size()]), 0x80);
  // Column 9 is the second bit of the second byte, 0x80 >> 1.
  EXPECT_EQ(static_cast<unsigned char>(pbm[header.size() + 1]), 0x40);
  // Column 83 is bit 3 of the row's eleventh byte.
  EXPECT_EQ(static_cast<unsigned char>(pbm.back()), 0x10);
}

TEST(Render, PlainPbmHasOneDigitPerPixel) {
  lcd::Glass g;
  g.set(1, 0, true);
  const std::string pbm = lcd::to_pbm(g, false);
  EXPECT_EQ(pbm.substr(0, 14), "P1\n84 48\n0 1 0");
  // Counting the whole file catches stray dark pixels.
  EXPECT_EQ(std::count(pbm.begin(), pbm.end(), '1'), 2);  // the pixel and the "1" of P1
}

TEST(Render, PngDecodesBackToTheSameImageAndGlass) {
  const lcd::Glass g = Pattern();
  const lcd::GlassStyle style;
  const lcd::RgbImage img = lcd::render(g, style);
  EXPECT_EQ(img.width, style.width());
  EXPECT_EQ(img.height, style.height());
  const lcd::RgbImage back = lcd::decode_png(lcd::encode_png(img));
  EXPECT_EQ(back, img);
  // Reads the dots back from the decoded picture, so rendering must keep each one recoverable.
  EXPECT_EQ(lcd::sample(back, style), g);
  // The look: bezel at the corner, glass between dots, unlit and dark dots.
  EXPECT_EQ(back.at(0, 0), style.bezel_colour);
  // The last pixel of the first dot's cell belongs to the gap between dots.
  EXPECT_EQ(back.at(style.origin() + style.pitch - 1, style.origin()), style.glass);
  EXPECT_EQ(back.at(style.centre_x(0), style.centre_y(0)), style.dark);
  EXPECT_EQ(back.at(style.centre_x(1), style.centre_y(0)), style.unlit);
}

TEST(Render, DecodeRejectsWhatIsNotPng) {
  EXPECT_THROW(lcd::decode_png({'P', '4', '\n'}), std::runtime_error);
  std::vector<std::uint8_t> cut = lcd::encode_png(lcd::render(Pattern()));
  // Half the file still has its signature, so decoding gets past that check and must fail on the
  // missing rest.
  cut.resize(cut.size() / 2);
  try {
    lcd::decode_png(cut);
    ADD_FAILURE() << "a cut PNG decoded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("ends early"), std::string::npos) << e.what();
  }
}

TEST(Render, TextViewUsesHalfBlocks) {
  lcd::Glass g;
  g.set(0, 0, true);
  g.set(1, 1, true);
  g.set(2, 0, true);
  g.set(2, 1, true);
  const std::string text = lcd::to_text(g);
  // One text line covers two pixel rows, 48 / 2.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 24);
  // Three 3-byte UTF-8 blocks, upper, lower and full, then a space for an empty pair.
  EXPECT_EQ(text.substr(0, 10), "\xE2\x96\x80\xE2\x96\x84\xE2\x96\x88 ");
}

}  // namespace
}  // namespace trekbox::test
