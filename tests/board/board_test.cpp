// The Board with trekbox's firmware: start-up with and without the crystal,
// the GPS receiver and the host terminal on their ports, the lamps, and a
// second power-on in the same process.
#include <gtest/gtest.h>

#include "board/board.h"
#include "capture_fix.h"
#include "main.h"

namespace trekbox::test {
namespace {

using simchip::Picos;
using simchip::seconds;

// The digits after the asterisk are the XOR of the characters between $ and *, here 0x0D, so an
// edited sentence needs them worked out again.
constexpr const char* kFixVtg = "$GPVTG,000.0,T,,M,000.0,N,000.0,K,A*0D\r\n";
constexpr const char* kHeaderStart = "<?xml version=\"1.0\"";

class BoardStartUp : public ::testing::TestWithParam<bool> {};

// The parameter says whether the crystal is fitted. Without it the chip stays on its internal 8
// MHz oscillator with both buses undivided; with it APB1 runs at half of 72 MHz, the most that bus
// allows.
TEST_P(BoardStartUp, ConfiguresTheClocksAndAnswersTheHostIntact) {
  const bool crystal = GetParam();
  sim::Board board({.crystal = crystal});
  board.power_on();
  board.run_until(seconds(0.05));
  simchip::Chip& chip = board.chip();
  EXPECT_FALSE(chip.halted()) << chip.halt_site();
  EXPECT_TRUE(chip.chip_faults().empty());
  EXPECT_EQ(chip.sysclk_hz(), crystal ? 72'000'000u : 8'000'000u);
  EXPECT_EQ(chip.pclk1_hz(), crystal ? 36'000'000u : 8'000'000u);
  EXPECT_EQ(chip.pclk2_hz(), crystal ? 72'000'000u : 8'000'000u);

  // Times count from power-on, so the command must lie after the 50 ms already run.
  board.host().send_at(seconds(0.06), "g");
  board.run_until(seconds(0.2));
  const std::string got = board.host().text();
  // Stops the test on a short answer, before front() below is called on what might be an empty
  // list.
  ASSERT_GE(got.size(), static_cast<size_t>(kOutputPreLength));
  EXPECT_EQ(got.substr(0, std::string(kHeaderStart).size()), kHeaderStart);
  for (const auto& b : board.host().received()) ASSERT_TRUE(b.framing_ok);
  EXPECT_GT(board.host().received().front().time, seconds(0.06));
  // Recording: the link-active and recording lamps came on after the command.
  ASSERT_FALSE(board.lamps().history(sim::Lamp::LinkActive).empty());
  EXPECT_GT(board.lamps().history(sim::Lamp::LinkActive).front().time, seconds(0.06));
  EXPECT_TRUE(board.lamps().lit(sim::Lamp::LinkActive));
  EXPECT_TRUE(board.lamps().lit(sim::Lamp::Recording));
}

INSTANTIATE_TEST_SUITE_P(Crystal, BoardStartUp, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Present" : "Absent"; });

TEST(Board, GpsSentenceLightsTheFixLamp) {
  sim::Board board;
  board.power_on();
  board.run_until(seconds(0.05));
  EXPECT_FALSE(board.lamps().lit(sim::Lamp::Fix));
  const Picos end = board.gps().send_at(seconds(0.05), kFixRmc);
  board.run_until(end + seconds(0.05));
  EXPECT_EQ(std::string(const_cast<const char*>(RxBufferRMC), 4), "$GPR");
  // Exactly one change means the lamp came on and neither flickered nor went out up to 50 ms after
  // the sentence.
  ASSERT_EQ(board.lamps().history(sim::Lamp::Fix).size(), 1u);
  EXPECT_GT(board.lamps().history(sim::Lamp::Fix)[0].time, end);
  EXPECT_TRUE(board.lamps().lit_at(sim::Lamp::Fix, end + seconds(0.04)));
  EXPECT_FALSE(board.lamps().lit_at(sim::Lamp::Fix, end));
  EXPECT_EQ(board.chip().uart(2).framing_errors(), 0u);
}

TEST(Board, SecondPowerOnStartsFromTheSameState) {
  sim::Board board;
  auto run = [&] {
    board.power_on();
    // On the second call these checks have force: the first run left OutputState non-zero, and the
    // firmware's globals live on in this process unless power_on() puts them back.
    EXPECT_EQ(OutputState, 0);
    EXPECT_EQ(RxCounter, 0);
    EXPECT_EQ(std::string(OutputPre, 5), "<?xml");
    board.host().send_at(seconds(0.03), "g");
    board.gps().send_at(seconds(0.03), kFixRmc);
    board.gps().send_at(seconds(0.03), kFixVtg);  // queued behind the RMC
    board.run_until(seconds(0.3));
    return board.host().text();
  };
  const std::string first = run();
  EXPECT_NE(OutputState, 0);  // recording when the run ended
  const std::string second = run();
  EXPECT_EQ(first, second);
  // The exact length also shows that one RMC gives one trackpoint: a second point, or text kept
  // from the first run, would make it longer.
  EXPECT_EQ(first.size(), static_cast<size_t>(kOutputPreLength + kOutputInnerLength));  // header, first point
}

}  // namespace
}  // namespace trekbox::test
