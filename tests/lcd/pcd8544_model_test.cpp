// The controller model on its own: serial decoding, instruction set,
// addressing, display modes, reset and the timing checks, driven edge by edge.
#include <gtest/gtest.h>

#include <lcd/pcd8544.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "same_model.h"
#include "wire.h"

namespace trekbox::test {
namespace {

using lcd::DisplayMode;
using lcd::Line;
using lcd::Pcd8544;
using lcd::Picos;
using Byte = Pcd8544::Byte;

// Drives the display controller model through its five input lines and compares the state it
// reports with hand-worked expectations. The tests send bytes or single edges through a wire
// helper that owns the virtual clock: each line change first moves time on by one step, then hands
// the edge to the model. Power-up must come first, and the instruction set in force decides what a
// command byte means, so a function set usually precedes other commands. Parameter tables cover
// instructions, addressing and timing minimums. The last test feeds seeded random traffic to three
// models by three entry points and requires the same state from them.
struct ModelTest : ::testing::Test {
  Pcd8544 m;
  // Declared after the model because it keeps a reference to it, so the model is built first and
  // destroyed last.
  Wire w{m};
  // Releasing RES here does not count as a reset: a test that later pulses RES once expects a
  // reset count of one.
  void SetUp() override { w.power_up(); }
  // Active, basic set, normal mode, horizontal addressing.
  void start_normal() {
    // The function set goes first, since 0x0C is display control in the basic set alone. Both
    // commands enter the byte log, so tests that call this find their own first byte at index 2.
    w.cmd(0x20);
    w.cmd(0x0C);
  }
};

// Two framed bytes set the baseline, then a third is clocked by hand so that D/C can change in the
// middle of it.
TEST_F(ModelTest, TakesBytesMsbFirstWithDcAtTheEighthEdge) {
  w.data(0xA5);
  w.cmd(0x3C);
  // D/C is only read at the eighth edge: low through bits 7..1, high for bit 0.
  w.set(Line::SCE, false);
  w.set(Line::DC, false);
  // Sends the top seven bits of 0x81, 1000000; the single bit sent later supplies the final 1.
  w.bits(0x81, 7);
  w.set(Line::DC, true);
  w.wait(200'000);
  w.bit(true);
  // Sending a bit takes three steps, SDIN, SCLK up, SCLK down, so the last rising edge lies one
  // 200 ns step before the present time. The logged time must be that edge, not the falling one or
  // the end of the frame.
  const Picos eighth = w.now() - 200'000;  // the rising edge, before the last fall
  w.set(Line::SCE, true);

  ASSERT_EQ(m.bytes().size(), 3u);
  EXPECT_EQ(m.bytes()[0].data, true);
  EXPECT_EQ(m.bytes()[0].value, 0xA5);
  EXPECT_EQ(m.bytes()[1].data, false);
  EXPECT_EQ(m.bytes()[1].value, 0x3C);
  EXPECT_EQ(m.bytes()[2].data, true);
  EXPECT_EQ(m.bytes()[2].value, 0x81);
  EXPECT_EQ(m.bytes()[2].time, eighth);
  EXPECT_EQ(m.dropped_bytes(), 0u);
}

// Byte boundaries come from counting eight clocks, not from SCE: 24 clocks in one frame must give
// three bytes and move X from 0 to 3.
TEST_F(ModelTest, SceMayStayLowAcrossBytes) {
  start_normal();
  w.set(Line::SCE, false);
  w.set(Line::DC, true);
  w.bits(0x11, 8);
  w.bits(0x22, 8);
  w.bits(0x33, 8);
  w.set(Line::SCE, true);
  EXPECT_EQ(m.ram(0, 0), 0x11);
  EXPECT_EQ(m.ram(1, 0), 0x22);
  EXPECT_EQ(m.ram(2, 0), 0x33);
  EXPECT_EQ(m.x(), 3);
}

// SCE rising after five bits discards them. The discarded bits must neither reach the log nor move
// the address, which is why 0x42 lands at (0, 0).
TEST_F(ModelTest, AByteCutShortBySceIsDroppedAndTheNextStartsAtBitSeven) {
  start_normal();
  w.set(Line::SCE, false);
  w.set(Line::DC, true);
  w.bits(0xFF, 5);
  w.set(Line::SCE, true);
  w.data(0x42);
  EXPECT_EQ(m.dropped_bytes(), 1u);
  // Two set-up commands plus the whole data byte; the cut one is counted as dropped but not
  // logged.
  ASSERT_EQ(m.bytes().size(), 3u);
  EXPECT_EQ(m.bytes()[2].value, 0x42);
  EXPECT_EQ(m.ram(0, 0), 0x42);
}

TEST_F(ModelTest, ClockWhileSceHighIsIgnored) {
  w.set(Line::DC, true);
  w.bits(0xFF, 8);
  // Three more clocks make eleven, not a multiple of eight. If the model counted them with SCE
  // high, the following 0x0F would be assembled from the wrong bit.
  w.bits(0xFF, 3);
  EXPECT_TRUE(m.bytes().empty());
  w.data(0x0F);
  ASSERT_EQ(m.bytes().size(), 1u);
  EXPECT_EQ(m.bytes()[0].value, 0x0F);
}

// Moves each register off its reset value before the pulse where it can, and writes one RAM byte,
// so that what is cleared can be told from what is kept.
TEST_F(ModelTest, ResetAbortsAByteAndRestoresTheResetStateKeepingRam) {
  w.cmd(0x23);  // active, vertical, extended
  w.cmd(0x07);  // TC 3
  w.cmd(0x13);  // bias 3
  w.cmd(0xC5);  // VOP 0x45
  w.cmd(0x20);
  w.cmd(0x0D);  // inverse
  // Bank 3, then column 5, both sent after 0x20 because in the extended set 0x85 would load VOP
  // instead of X.
  w.cmd(0x43);
  w.cmd(0x85);
  w.data(0x99);  // at (5, 3)
  w.set(Line::SCE, false);
  w.set(Line::DC, true);
  w.bits(0xFF, 4);
  // RES falls while SCE is still low and four bits are in. The byte is dropped once; the later
  // rise of SCE must not count it a second time.
  w.set(Line::RES, false);
  w.set(Line::RES, true);
  w.set(Line::SCE, true);
  // The reset left the model in power-down, yet data must still be decoded and stored.
  w.data(0x77);

  EXPECT_EQ(m.resets(), 1u);
  EXPECT_EQ(m.dropped_bytes(), 1u);
  EXPECT_TRUE(m.power_down());
  EXPECT_FALSE(m.vertical());
  EXPECT_FALSE(m.extended());
  EXPECT_EQ(m.display_mode(), DisplayMode::Blank);
  EXPECT_EQ(m.temperature_coefficient(), 0);
  EXPECT_EQ(m.bias(), 0);
  EXPECT_EQ(m.vop(), 0);
  EXPECT_EQ(m.ram(5, 3), 0x99);
  // The byte after the reset went to (0, 0), and its first bit was bit 7.
  EXPECT_EQ(m.ram(0, 0), 0x77);
  EXPECT_EQ(m.x(), 1);
  EXPECT_EQ(m.y(), 0);
}

// SCE, D/C and a full byte of clocks arrive with RES held low; they must leave no logged byte and
// must not feed the timing checks either.
TEST_F(ModelTest, EdgesWhileResIsLowAreIgnored) {
  w.set(Line::RES, false);
  w.set(Line::SCE, false);
  w.set(Line::DC, true);
  w.bits(0xAA, 8);
  EXPECT_TRUE(m.bytes().empty());
  EXPECT_EQ(m.violation_count(), 0u);
}

// One row of the instruction table: the commands go out in order to a freshly powered model, then
// the callback inspects it. The list of ignored commands must be complete, because its length is
// compared as well as its values.
struct CommandCase {
  std::string name;
  std::vector<std::uint8_t> commands;
  std::function<void(const Pcd8544&)> expect;
  std::vector<std::uint8_t> ignored;  // in order
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type; without it a failing parameter is printed as raw bytes.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class InstructionSet : public ::testing::TestWithParam<CommandCase> {};

// Builds its own model for each row, so no register carries over from one row to the next.
TEST_P(InstructionSet, Executes) {
  Pcd8544 m;
  Wire w(m);
  w.power_up();
  for (std::uint8_t c : GetParam().commands) w.cmd(c);
  GetParam().expect(m);
  // Stops here on a length mismatch, before the loop indexes the model's list by the expected
  // one's positions.
  ASSERT_EQ(m.ignored_count(), GetParam().ignored.size());
  for (std::size_t i = 0; i < GetParam().ignored.size(); ++i) {
    EXPECT_EQ(m.ignored_commands()[i].value, GetParam().ignored[i]) << i;
  }
}

// Rows name the set they need by starting with 0x20 (basic) or 0x21 (extended) where it matters,
// since the same byte decodes differently in the two. When adding a row, list the bytes the model
// should refuse in the order sent.
std::vector<CommandCase> Cases() {
  return {
      {"FunctionSetBits", {0x27},
       [](const Pcd8544& m) {
         // 0x27 is 0x20 with bits 2, 1 and 0 set, which are power-down, vertical addressing and
         // the extended set.
         EXPECT_TRUE(m.power_down());
         EXPECT_TRUE(m.vertical());
         EXPECT_TRUE(m.extended());
       },
       {}},
      {"FunctionSetInExtendedSet", {0x21, 0x22},
       [](const Pcd8544& m) {
         // The function set is decoded in the extended set too, otherwise there would be no way
         // back: 0x22 sets vertical and clears the extended bit.
         EXPECT_FALSE(m.power_down());
         EXPECT_TRUE(m.vertical());
         EXPECT_FALSE(m.extended());
       },
       {}},
      {"DisplayModes", {0x20, 0x09},
       [](const Pcd8544& m) { EXPECT_EQ(m.display_mode(), DisplayMode::AllOn); }, {}},
      {"Inverse", {0x20, 0x0D},
       [](const Pcd8544& m) { EXPECT_EQ(m.display_mode(), DisplayMode::Inverse); }, {}},
      {"BlankAfterNormal", {0x20, 0x0C, 0x08},
       [](const Pcd8544& m) { EXPECT_EQ(m.display_mode(), DisplayMode::Blank); }, {}},
      {"Addresses", {0x20, 0x45, 0xD3},
       [](const Pcd8544& m) {
         // 0x45 is 0x40 | 5, the last of six banks; 0xD3 is 0x80 | 83, the last of 84 columns.
         EXPECT_EQ(m.y(), 5);
         EXPECT_EQ(m.x(), 83);
       },
       {}},
      {"AddressesOutOfRangeIgnored", {0x20, 0x42, 0x46, 0x47, 0x85, 0xD4, 0xFF},
       [](const Pcd8544& m) {
         // 0x46 and 0x47 ask for banks 6 and 7, past the last one. They are neither clamped nor
         // wrapped, so the 2 from 0x42 stands.
         EXPECT_EQ(m.y(), 2);
         // 0xD4 asks for column 84 and 0xFF for 127; both are refused and the 5 from 0x85 stands.
         EXPECT_EQ(m.x(), 5);
       },
       {0x46, 0x47, 0xD4, 0xFF}},
      {"ExtendedRegisters", {0x21, 0xB8, 0x05, 0x06, 0x13},
       [](const Pcd8544& m) {
         // 0xB8 is 0x80 | 0x38: the low seven bits are the value.
         EXPECT_EQ(m.vop(), 0x38);
         // 0x05 sets coefficient 1 and 0x06 then sets 2, so the later command wins.
         EXPECT_EQ(m.temperature_coefficient(), 2);
         EXPECT_EQ(m.bias(), 3);
         EXPECT_EQ(m.x(), 0);  // 0xB8 is VOP here, not an X address
       },
       {}},
      {"SetUpBytesOfTheBoard", {0x21, 0xB8, 0x1A, 0x05, 0x06, 0x20, 0x01, 0x0C, 0x40, 0x80},
       [](const Pcd8544& m) {
         EXPECT_FALSE(m.power_down());
         EXPECT_FALSE(m.vertical());
         EXPECT_FALSE(m.extended());
         EXPECT_EQ(m.display_mode(), DisplayMode::Normal);
         // VOP was loaded in the extended set and must survive the switch back to the basic one.
         EXPECT_EQ(m.vop(), 0x38);
         EXPECT_EQ(m.temperature_coefficient(), 2);
         EXPECT_EQ(m.bias(), 0);  // 0x1A is no bias instruction
         EXPECT_EQ(m.x(), 0);
         EXPECT_EQ(m.y(), 0);
       },
       {0x1A, 0x01}},
      {"ReservedBasicCodes", {0x20, 0x01, 0x04, 0x07, 0x0A, 0x0F, 0x10, 0x1F, 0x28, 0x3F, 0x48},
       [](const Pcd8544& m) { EXPECT_EQ(m.display_mode(), DisplayMode::Blank); },
       {0x01, 0x04, 0x07, 0x0A, 0x0F, 0x10, 0x1F, 0x28, 0x3F, 0x48}},
      {"ReservedExtendedCodes", {0x21, 0x01, 0x03, 0x08, 0x0C, 0x18, 0x40, 0x45, 0x7F},
       [](const Pcd8544& m) {
         EXPECT_EQ(m.display_mode(), DisplayMode::Blank);  // 0x0C is no display control here
         // 0x45 would select bank 5 in the basic set; here it is refused and the bank stays 0.
         EXPECT_EQ(m.y(), 0);
       },
       {0x01, 0x03, 0x08, 0x0C, 0x18, 0x40, 0x45, 0x7F}},
      {"NopInBothSets", {0x00, 0x21, 0x00},
       [](const Pcd8544& m) { EXPECT_TRUE(m.extended()); }, {}},
  };
}

// The generator turns each row's name into the test's name, so names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Commands, InstructionSet, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// The same kind of refusal is recorded once in each set; the flag must hold the set at the time of
// the command, not the one in force when the list is read.
TEST_F(ModelTest, IgnoredCommandsRecordTheSetInForce) {
  w.cmd(0x21);
  w.cmd(0x1A);
  w.cmd(0x20);
  w.cmd(0x01);
  ASSERT_EQ(m.ignored_commands().size(), 2u);
  EXPECT_TRUE(m.ignored_commands()[0].extended);
  EXPECT_FALSE(m.ignored_commands()[1].extended);
}

struct AddressingCase {
  const char* name;
  // Selects the direction, 0x20 horizontal or 0x22 vertical. It has to keep the basic set, or the
  // two address commands that follow would mean something else.
  std::uint8_t function_set;
  int x, y;          // start address
  int next_x, next_y;  // after one data byte
};

void PrintTo(const AddressingCase& c, std::ostream* os) { *os << c.name; }

class Addressing : public ::testing::TestWithParam<AddressingCase> {};

// Writes one byte at the start address and checks where the address goes next. From (83, 2)
// horizontal mode goes to (0, 3); from (10, 5) vertical mode goes to (11, 0); from (83, 5) both
// return to (0, 0).
TEST_P(Addressing, AdvancesAndWraps) {
  const auto& c = GetParam();
  Pcd8544 m;
  Wire w(m);
  w.power_up();
  w.cmd(c.function_set);
  // The OR works as an addition only while y is 0 to 5 and x is 0 to 83; the largest column gives
  // 0x80 | 0x53 = 0xD3.
  w.cmd(static_cast<std::uint8_t>(0x40 | c.y));
  w.cmd(static_cast<std::uint8_t>(0x80 | c.x));
  w.data(0x5A);
  EXPECT_EQ(m.ram(c.x, c.y), 0x5A);
  EXPECT_EQ(m.x(), c.next_x);
  EXPECT_EQ(m.y(), c.next_y);
}

INSTANTIATE_TEST_SUITE_P(Modes, Addressing,
                         ::testing::Values(AddressingCase{"HorizontalStep", 0x20, 10, 2, 11, 2},
                                           AddressingCase{"HorizontalEndOfBank", 0x20, 83, 2, 0, 3},
                                           AddressingCase{"HorizontalLast", 0x20, 83, 5, 0, 0},
                                           AddressingCase{"VerticalStep", 0x22, 10, 2, 10, 3},
                                           AddressingCase{"VerticalEndOfColumn", 0x22, 10, 5, 11, 0},
                                           AddressingCase{"VerticalLast", 0x22, 83, 5, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// 504 is 84 columns times 6 banks, one full pass that must end where it began.
TEST_F(ModelTest, A504ByteStreamFillsTheRamInEitherMode) {
  for (std::uint8_t mode : {std::uint8_t{0x20}, std::uint8_t{0x22}}) {
    w.cmd(mode);
    w.cmd(0x40);
    w.cmd(0x80);
    for (int i = 0; i < 504; ++i) w.data(static_cast<std::uint8_t>(i));
    for (int i = 0; i < 504; ++i) {
      // Inverts the address order. Byte 200 belongs at (32, 2) in horizontal mode, as 200 = 2 * 84
      // + 32, and at (33, 2) in vertical mode, as 200 = 33 * 6 + 2.
      const int x = mode == 0x20 ? i % 84 : i / 6;
      const int y = mode == 0x20 ? i / 84 : i % 6;
      ASSERT_EQ(m.ram(x, y), static_cast<std::uint8_t>(i)) << "mode " << int(mode) << " i " << i;
    }
    EXPECT_EQ(m.x(), 0);
    EXPECT_EQ(m.y(), 0);
  }
}

// Sends ten bytes more than the log may hold, so old entries have to go while the total goes on
// counting.
TEST_F(ModelTest, ALongRunKeepsTheLatestBytesAndCountsThemAll) {
  start_normal();
  const std::size_t n = Pcd8544::kByteLogLimit + 10;
  for (std::size_t i = 0; i < n; ++i) w.data(static_cast<std::uint8_t>(i));
  // The extra two are the commands of the set-up.
  EXPECT_EQ(m.bytes_received(), n + 2);
  // An upper bound, not an equality: the model may discard old entries in larger blocks. The
  // newest two must still be there, in order.
  ASSERT_LE(m.bytes().size(), Pcd8544::kByteLogLimit);
  EXPECT_EQ(m.bytes().back().value, static_cast<std::uint8_t>(n - 1));
  EXPECT_EQ(m.bytes()[m.bytes().size() - 2].value, static_cast<std::uint8_t>(n - 2));
}

// Bit 0 is the top row of a bank, so 0x81 in bank 1 darkens rows 8 and 15. The RAM image shows
// them even though no display mode has been set yet.
TEST_F(ModelTest, GlassFollowsTheDisplayMode) {
  w.cmd(0x20);
  w.cmd(0x80 | 3);
  w.cmd(0x40 | 1);
  w.data(0x81);  // column 3: rows 8 and 15 dark
  const lcd::Glass ram = m.ram_image();
  EXPECT_TRUE(ram.pixel(3, 8));
  EXPECT_TRUE(ram.pixel(3, 15));
  EXPECT_FALSE(ram.pixel(3, 9));
  EXPECT_EQ(ram.dark_pixels(), 2);

  struct {
    std::uint8_t function_set, control;
    int dark;
    bool at_3_8;
  } cases[] = {
      {0x20, 0x0C, 2, true},      // normal
      {0x20, 0x0D, 4030, false},  // inverse
      {0x20, 0x08, 0, false},     // blank
      {0x20, 0x09, 4032, true},   // all on
      {0x24, 0x0C, 0, false},     // power-down shows nothing
  };
  for (const auto& c : cases) {
    // Returns to the basic set out of power-down, then sets the mode, and applies the row's own
    // function set last. In the final row normal mode is thus in force, and power-down alone
    // explains the empty glass.
    w.cmd(0x20);
    w.cmd(c.control);
    w.cmd(c.function_set);
    EXPECT_EQ(m.glass().dark_pixels(), c.dark) << int(c.control) << " " << int(c.function_set);
    EXPECT_EQ(m.glass().pixel(3, 8), c.at_3_8);
  }
  // The glass is 84 x 48.
  EXPECT_EQ(lcd::kColumns * lcd::kRows, 4032);
}

// The count of glass changes moves whenever the glass does (the same count,
// the same glass, which a look at the glass may rely on): generated
// commands, data and reset pulses, the glass compared after each.
TEST_F(ModelTest, TheGlassChangesCountMovesWheneverTheGlassDoes) {
  // A fixed seed repeats the same sequence, since the standard defines this generator's output
  // exactly.
  std::mt19937 random(7);
  lcd::Glass glass = m.glass();
  std::uint64_t count = m.glass_changes();
  size_t moves = 0;
  for (int n = 0; n < 3000; ++n) {
    switch (random() % 8) {
      case 0:  // a reset pulse: power-down, the blank mode
        w.set(Line::RES, false);
        w.set(Line::RES, true);
        break;
      case 1:  // the function set, power-down on or off
        // Leaves the extended bit clear, so the display and address commands below keep their
        // basic meaning throughout the run.
        w.cmd(static_cast<std::uint8_t>(0x20 | (random() % 2 == 0 ? 0x04 : 0)));
        break;
      case 2:  // a display mode
        // Shifts bind tighter than OR, so the two draws fill bits 2 and 0, giving 0x08, 0x09, 0x0C
        // or 0x0D.
        w.cmd(static_cast<std::uint8_t>(0x08 | (random() % 2) << 2 | random() % 2));
        break;
      case 3:
        w.cmd(static_cast<std::uint8_t>(0x80 | random() % lcd::kColumns));
        break;
      default:
        // About three writes in four are zero, so many steps leave the glass as it was and the two
        // outcomes are mixed.
        w.data(static_cast<std::uint8_t>(random() % 4 == 0 ? random() : 0));
        break;
    }
    const lcd::Glass now = m.glass();
    // One direction is checked: a changed glass needs a new count. The count may also move when
    // the picture does not.
    if (!(now == glass)) {
      EXPECT_NE(m.glass_changes(), count) << "step " << n;
      ++moves;
    }
    glass = now;
    count = m.glass_changes();
  }
  // Guards against a run in which the glass hardly changed and the comparison above proved
  // nothing.
  EXPECT_GT(moves, 100u);
  EXPECT_GT(m.resets(), 100u);
}

// ---- Serial timing ----

TEST(ModelTiming, ACleanWaveformHasNoViolations) {
  Pcd8544 m;
  Wire w(m, 130'000);  // 130 ns between edges: SCLK period 390 ns
  w.power_up();
  w.set(Line::RES, false);
  w.set(Line::RES, true);
  // Alternates data and command bytes so that D/C changes between frames; the cast keeps the low
  // eight bits of values past 255.
  for (int i = 0; i < 20; ++i) w.byte(i % 2 == 0, static_cast<std::uint8_t>(i * 37));
  EXPECT_EQ(m.violation_count(), 0u) << m.timing_report();
  EXPECT_EQ(m.bytes().size(), 20u);
  // The shortest intervals seen: one step, or three for a whole clock period.
  EXPECT_EQ(m.shortest().at("SCLK high"), 130'000);
  EXPECT_EQ(m.shortest().at("SDIN set-up"), 130'000);
  // Rising edges within a byte are three steps apart. Between bytes they are six apart, because
  // SCE and D/C take steps too, so the minimum comes from inside a byte.
  EXPECT_EQ(m.shortest().at("SCLK period"), 390'000);
  EXPECT_EQ(m.shortest().at("RES low pulse"), 130'000);
}

struct TimingCase {
  const char* name;
  const char* what;  // the violation expected first
  std::function<void(Wire&)> drive;
};

// Each waveform is clean at 200 ns a step but for one interval.
std::vector<TimingCase> TimingCases() {
  // The drives below copy this helper with [=]. They run after the function has returned, when a
  // captured reference would dangle.
  auto sce_low_dc = [](Wire& w, bool data) {
    w.set(Line::SCE, false);
    w.set(Line::DC, data);
  };
  return {
      {"SclkHighShort", "SCLK high",
       [=](Wire& w) {
         sce_low_dc(w, true);
         w.set(Line::SDIN, true);
         w.set(Line::SCLK, true);
         // A negative wait shortens the next step: -150 ns plus the 200 ns step leaves 50 ns. Keep
         // it smaller than the step, or time would run backwards.
         w.wait(-150'000);  // falls 50 ns after rising
         w.set(Line::SCLK, false);
       }},
      {"SclkLowShort", "SCLK low",
       [=](Wire& w) {
         sce_low_dc(w, true);
         w.bit(true);
         w.set(Line::SDIN, false);
         w.wait(100'000);
         w.set(Line::SCLK, true);
         w.set(Line::SCLK, false);
         // High for 200 ns and low for 80 makes a 280 ns period, longer than the 250 ns of 4 MHz,
         // so the low time alone is short.
         w.wait(-120'000);  // rises 80 ns after falling
         w.set(Line::SCLK, true);
       }},
      {"SclkFasterThan4MHz", "SCLK period",
       [=](Wire& w) {
         sce_low_dc(w, true);
         w.set(Line::SDIN, true);
         w.set(Line::SCLK, true);
         w.wait(-80'000);
         w.set(Line::SCLK, false);  // high 120 ns
         // Each half passes its own check at 120 ns; their sum does not reach 250 ns.
         w.wait(-80'000);
         w.set(Line::SCLK, true);  // low 120 ns: period 240 ns
       }},
      {"SdinSetUpShort", "SDIN set-up",
       [=](Wire& w) {
         sce_low_dc(w, true);
         w.set(Line::SDIN, true);
         w.wait(-150'000);
         w.set(Line::SCLK, true);  // 50 ns after SDIN
       }},
      {"SdinHoldShort", "SDIN hold",
       [=](Wire& w) {
         sce_low_dc(w, true);
         w.set(Line::SDIN, true);
         w.set(Line::SCLK, true);
         w.wait(-130'000);
         w.set(Line::SDIN, false);  // 70 ns after the rising edge
       }},
      {"SceSetUpShort", "SCE set-up",
       [=](Wire& w) {
         w.set(Line::DC, true);
         // D/C and SDIN settle before SCE falls, so their own set-up times stay long and SCE is
         // the one at fault.
         w.set(Line::SDIN, true);
         w.set(Line::SCE, false);
         w.wait(-160'000);
         w.set(Line::SCLK, true);  // 40 ns after SCE fell
       }},
      {"SceHoldShort", "SCE hold",
       [=](Wire& w) {
         sce_low_dc(w, true);
         // Seven bits bring the byte to its last clock, because the hold time is measured from the
         // eighth rising edge.
         w.bits(0x55, 7);
         w.set(Line::SDIN, true);
         w.set(Line::SCLK, true);
         w.wait(-150'000);
         w.set(Line::SCE, true);  // 50 ns after the eighth rising edge
       }},
      {"SceHighShort", "SCE high",
       [=](Wire& w) {
         w.data(0x12);
         w.wait(-150'000);
         w.set(Line::SCE, false);  // 50 ns after it rose
       }},
      {"DcSetUpShort", "D/C set-up",
       [=](Wire& w) {
         sce_low_dc(w, false);
         w.bits(0x55, 7);
         w.set(Line::SDIN, true);
         // Keeps SDIN well ahead of the clock: it changes 470 ns before the edge, D/C only 70 ns
         // before it.
         w.wait(200'000);
         w.set(Line::DC, true);
         w.wait(-130'000);
         w.set(Line::SCLK, true);  // 70 ns after D/C
       }},
      {"DcHoldShort", "D/C hold",
       [=](Wire& w) {
         sce_low_dc(w, false);
         // D/C starts low for the whole byte, so raising it after the eighth edge is a real
         // change.
         w.bits(0x55, 7);
         w.set(Line::SDIN, true);
         w.set(Line::SCLK, true);
         w.wait(-150'000);
         w.set(Line::DC, true);  // 50 ns after the eighth rising edge
       }},
      {"ResPulseShort", "RES low pulse",
       [=](Wire& w) {
         w.set(Line::RES, false);
         w.wait(-150'000);
         w.set(Line::RES, true);
       }},
  };
}

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class TimingViolation : public ::testing::TestWithParam<TimingCase> {};

TEST_P(TimingViolation, IsReported) {
  Pcd8544 m;
  Wire w(m);
  w.power_up();
  w.data(0x00);
  ASSERT_EQ(m.violation_count(), 0u) << m.timing_report();
  GetParam().drive(w);
  // Further violations are tolerated, but at least one is needed before the first entry can be
  // read.
  ASSERT_GE(m.violation_count(), 1u);
  EXPECT_EQ(m.violations()[0].what, GetParam().what) << m.timing_report();
  EXPECT_LT(m.violations()[0].measured, m.violations()[0].limit);
  EXPECT_NE(m.timing_report().find(GetParam().what), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Minimums, TimingViolation, ::testing::ValuesIn(TimingCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ModelTiming, CountsEveryViolationButDescribesTheFirstFew) {
  Pcd8544 m;
  Wire w(m, 40'000);  // 40 ns a step: every clock interval is short
  w.power_up();
  for (int i = 0; i < 10; ++i) w.data(0xFF);
  EXPECT_EQ(m.bytes().size(), 10u);  // timing is reported, not enforced
  // Ten bytes of eight short clocks exceed the number of descriptions kept: the count goes on
  // rising after the list has filled.
  EXPECT_GT(m.violation_count(), Pcd8544::kViolationsKept);
  EXPECT_EQ(m.violations().size(), Pcd8544::kViolationsKept);
}


// ---- Batches ----

// Serial traffic as a careless host might make it, from a seed: whole bytes
// in and out of frames, bytes cut short by SCE or RES, reset pulses, lines
// changing together, at steps from nothing to a few hundred nanoseconds, so
// that every check both passes and fails.
std::vector<Pcd8544::Change> Traffic(unsigned seed, std::size_t changes) {
  std::mt19937 g(seed);
  std::vector<Pcd8544::Change> out;
  std::uint8_t levels = 0x03;  // RES and SCE high
  Picos t = 1'000'000;
  auto change = [&](std::uint8_t lines, Picos step) {
    // The mask toggles lines rather than setting them, and the levels pushed are those after the
    // toggle. Time may stand still when the step is zero.
    t += step;
    levels ^= lines;
    // Now and then a line is named that does not change: no edge.
    const std::uint8_t named = g() % 8 == 0 ? static_cast<std::uint8_t>(lines | (1u << (g() % 5))) : lines;
    out.push_back({t, named, levels});
  };
  // One step in ten is 0 to just under 120 ns; the others run from 80 to just under 280 ns.
  auto step = [&g] { return g() % 10 == 0 ? Picos(g() % 120'000) : Picos(80'000 + g() % 200'000); };
  const auto bit = [](Line l) { return static_cast<std::uint8_t>(1u << static_cast<int>(l)); };
  // Checked between bursts, so the result can be somewhat longer than asked for; callers must use
  // its size.
  while (out.size() < changes) {
    switch (g() % 16) {
      case 0:  // a reset pulse
        change(bit(Line::RES), step());
        // Two toggles leave RES as they found it. If a joint change has left it low, this gives a
        // high pulse instead.
        change(bit(Line::RES), step());
        break;
      case 1:  // lines at once
        // Picks one of the 31 non-empty sets of the five lines.
        change(static_cast<std::uint8_t>(1 + g() % 31), step());
        break;
      default: {  // a byte, maybe cut short or sent without its own frame
        if (levels & bit(Line::SCE)) change(bit(Line::SCE), step());
        if (g() % 2) change(bit(Line::DC), step());
        // One byte in six is cut to between 0 and 7 bits.
        const int bits = g() % 6 == 0 ? static_cast<int>(g() % 8) : 8;
        for (int i = 0; i < bits; ++i) {
          if (g() % 2) change(bit(Line::SDIN), step());
          // Lowers SCLK first if it is high, so that the next toggle is a rising edge. The clock
          // is left high after the last bit.
          if (levels & bit(Line::SCLK)) change(bit(Line::SCLK), step());
          change(bit(Line::SCLK), step());
        }
        if (g() % 3) change(bit(Line::SCE), step());
      }
    }
  }
  return out;
}

// Gives the same traffic to three models, as single edges, as joint line changes and as batches,
// and compares them after each batch.
TEST(ModelBatches, DecodeAsTheChangesOneByOne) {
  std::uint64_t violations = 0, bytes = 0;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    const auto traffic = Traffic(seed, 20'000);
    Pcd8544 edge_by_edge, one_by_one, batched;
    std::mt19937 g(seed);
    std::size_t at = 0;
    while (at < traffic.size()) {
      // Batches of 1 to 600 changes, clipped to what remains, end at arbitrary points, so a
      // half-received byte has to carry over to the next call.
      const std::size_t n = std::min<std::size_t>(traffic.size() - at, 1 + g() % 600);
      for (std::size_t i = at; i < at + n; ++i) {
        const Pcd8544::Change& c = traffic[i];
        one_by_one.lines(c.changed, c.levels, c.time);
        for (int l = 0; l < 5; ++l) {
          // Passes on each named line in ascending order at the same time stamp, including those
          // whose level did not change; the model has to treat these as no edge.
          if ((c.changed >> l) & 1) edge_by_edge.edge(static_cast<Line>(l), ((c.levels >> l) & 1) != 0, c.time);
        }
      }
      batched.decode({traffic.data() + at, n});
      at += n;
      // The index has already moved past the batch, so the last change, whose time is used, is one
      // before it.
      ASSERT_TRUE(same_model(one_by_one, batched, traffic[at - 1].time)) << "seed " << seed << " change " << at;
      ASSERT_TRUE(same_model(edge_by_edge, batched, traffic[at - 1].time)) << "seed " << seed << " change " << at;
    }
    violations += batched.violation_count();
    bytes += batched.bytes_received();
  }
  // The traffic exercised both outcomes.
  EXPECT_GT(violations, 1000u);
  EXPECT_GT(bytes, 10'000u);
}

}  // namespace
}  // namespace trekbox::test
