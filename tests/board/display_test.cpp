// The controller model as the Board wires it: the firmware's pages reach
// board.lcd(), and a new power-on brings a fresh controller.
#include <gtest/gtest.h>

#include <board/board.h>

namespace trekbox::test {
namespace {

// Columns 33..50 of bank 0 hold "GPS"; bank 3 holds "searching".
bool ShowsSearching(const lcd::Pcd8544& m) {
  return m.ram(33, 0) == 0x3E && m.ram(15, 3) == 0x48 && m.glass().dark_pixels() > 100;
}

TEST(BoardDisplay, TheFirmwaresPageReachesTheBoardsController) {
  sim::Board board;
  board.power_on();
  board.run_until(simchip::seconds(0.03));
  EXPECT_TRUE(ShowsSearching(board.lcd()));
  EXPECT_EQ(board.lcd().violation_count(), 0u) << board.lcd().timing_report();
  const std::uint64_t first = board.lcd().bytes_received();
  EXPECT_GT(first, 526u);

  board.power_on();
  EXPECT_EQ(board.lcd().bytes_received(), 0u);
  EXPECT_EQ(board.lcd().glass().dark_pixels(), 0);
  board.run_until(simchip::seconds(0.03));
  EXPECT_TRUE(ShowsSearching(board.lcd()));
}

}  // namespace
}  // namespace trekbox::test
