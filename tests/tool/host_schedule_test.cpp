// The --host schedule: what a schedule means, and an error naming the problem
// for each way it can be wrong.
#include <gtest/gtest.h>

#include <string>

#include "host_schedule.h"

namespace trekbox::test {
namespace {

using trekbox::sim::host::parse_schedule;
using trekbox::sim::host::ScheduleError;

TEST(HostSchedule, DefaultStartsAtHalfASecondAndEndsAfterTheLog) {
  const auto s = parse_schedule(trekbox::sim::host::kDefaultSchedule);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_FALSE(s[0].after_end);
  EXPECT_DOUBLE_EQ(s[0].seconds, 0.5);
  EXPECT_EQ(s[0].bytes, "g");
  EXPECT_TRUE(s[1].after_end);
  EXPECT_DOUBLE_EQ(s[1].seconds, 1.0);
  EXPECT_EQ(s[1].bytes, "e");
  // The second argument is the log's length. An item counted from the start ignores it, so 0.5
  // stays 0.5; an after_end item adds its offset to it, 30 + 1 = 31.
  EXPECT_DOUBLE_EQ(trekbox::sim::host::command_time(s[0], 30.0), 0.5);
  EXPECT_DOUBLE_EQ(trekbox::sim::host::command_time(s[1], 30.0), 31.0);
}

TEST(HostSchedule, EscapesAndEnd) {
  // The raw string hands the backslashes to the parser as they are. A plain comma ends an item, so
  // \x2C is how a comma gets into the bytes; the count of four shows that it splits nothing.
  const auto s = parse_schedule(R"(2:g\r\n,3.25:\x2C\x7f\\,end:E,end+0.5:p\t)");
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].bytes, "g\r\n");
  EXPECT_DOUBLE_EQ(s[1].seconds, 3.25);
  EXPECT_EQ(s[1].bytes, ",\x7f\\");
  EXPECT_TRUE(s[2].after_end);
  EXPECT_DOUBLE_EQ(s[2].seconds, 0.0);
  EXPECT_EQ(s[3].bytes, "p\t");
  EXPECT_DOUBLE_EQ(s[3].seconds, 0.5);
  EXPECT_TRUE(parse_schedule("").empty()) << "a host that sends nothing";
}

struct BadCase {
  const char* text;
  const char* message;  // part of what() that names the problem
};
// GoogleTest finds this through the argument's namespace and prints the schedule in place of the
// struct's raw bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.text; }

class BadSchedule : public testing::TestWithParam<BadCase> {};

TEST_P(BadSchedule, NamesTheItemAndTheProblem) {
  try {
    parse_schedule(GetParam().text);
    // Reached only when parse_schedule returns without throwing.
    FAIL() << "accepted " << GetParam().text;
  } catch (const ScheduleError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// Items count from 1 and an empty one takes a number too, hence item 2 between the two commas; a
// wholly empty schedule is no error.
INSTANTIATE_TEST_SUITE_P(
    Errors, BadSchedule,
    testing::Values(BadCase{"g", "item 1 'g': expected TIME:BYTES"},
                    BadCase{"0.5:g,,1:e", "item 2 '': empty item"},
                    BadCase{"-1:g", "time must be SECONDS or end+SECONDS"},
                    BadCase{"abc:g", "time must be SECONDS or end+SECONDS"},
                    BadCase{"end-1:e", "time must be SECONDS or end+SECONDS"},
                    BadCase{"end+:e", "time must be SECONDS or end+SECONDS"},
                    BadCase{"1:", "item 1 '1:': no bytes to send"},
                    BadCase{R"(1:\q)", "unknown escape \\q"},
                    BadCase{R"(1:\x4)", "\\x needs two hexadecimal digits"},
                    BadCase{R"(1:g\)", "lone backslash"}));

}  // namespace
}  // namespace trekbox::test
