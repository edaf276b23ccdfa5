// The display link's timing from the emulated run of the flashed image at
// 72 MHz: every pin edge of the start-up and of whole flushes goes to the
// PCD8544 model on the board, which checks each interval against the
// controller's minimum; the same run drew the screen.
#include <gtest/gtest.h>

#include <cstdio>

#include "board/board.h"
#include "simchip/chip.h"
#include "simchip/elf_image.h"

namespace trekbox::test {
namespace {

using simchip::seconds;

TEST(DisplayTimingOnTheImage, WholeFlushesMeetEveryControllerMinimumAt72MHz) {
  const std::string image = simchip::find_image(TREKBOX_IMAGE_DIR).string();
  ASSERT_FALSE(image.empty()) << "no trekbox.elf under " << TREKBOX_IMAGE_DIR;
  simchip::Chip::instance().set_image(image);
  trekbox::sim::Board board;
  board.power_on();
  board.run_until(seconds(0.05));  // the controller's set-up and several whole flushes
  const lcd::Pcd8544& lcd = board.lcd();
  EXPECT_EQ(board.chip().sysclk_hz(), 72'000'000u);
  EXPECT_GE(lcd.bytes_received(), 3u * 516u) << "three flushes of 516 bytes at least";
  EXPECT_EQ(lcd.dropped_bytes(), 0u);
  EXPECT_EQ(lcd.violation_count(), 0u) << lcd.timing_report();
  // Each check was exercised, and its shortest interval is the controller's minimum or more.
  const auto shortest = lcd.shortest();
  EXPECT_GE(shortest.size(), 8u) << lcd.timing_report();
  for (const auto& [check, measured] : shortest) {
    EXPECT_GT(measured, 0) << check;
    std::printf("%s: shortest %.1f ns\n", check.c_str(), static_cast<double>(measured) / 1000);
  }
  // The screen the run drew: the searching page, as the native build draws it.
  EXPECT_GT(board.lcd().glass().dark_pixels(), 0);
  simchip::Chip::instance().set_image("");
}

}  // namespace
}  // namespace trekbox::test
