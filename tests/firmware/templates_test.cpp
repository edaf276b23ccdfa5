// The GPX templates as the image holds them at reset, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "firmware_fixture.h"

namespace trekbox::test {
namespace {


// Written line by line from the document's layout: offset and length of each line.
const std::string kHeaderLines[] = {
    R"(<?xml version="1.0" encoding="utf-8" standalone="no" ?>)",
    R"(<gpx xmlns="http://www.topografix.com/GPX/1/1" creator="GPS" version="1.1" )"
    R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" )"
    R"(xsi:schemaLocation="http://www.topografix.com/GPX/1/1 http://www.topografix.com/GPX/1/1/gpx.xsd">)",
    " <metadata>",
    "  <time>0000-00-00T00:00:00Z</time>",
    " </metadata>",
    " <trk>",
    "  <trkseg>",
};
const int kHeaderOffsets[] = {0, 57, 285, 298, 335, 349, 357};
// Lengths leave out the CR LF, which the test appends itself.
const int kHeaderLengths[] = {55, 226, 11, 35, 12, 6, 10};

const std::string kPointLines[] = {
    R"(   <trkpt lat="00.000000" lon="000.000000">)",
    "    <time>0000-00-00T00:00:00Z</time>",
    "    <speed>000.00</speed>",
    "   </trkpt>",
};
const int kPointOffsets[] = {0, 45, 84, 111};
const int kPointLengths[] = {43, 37, 25, 11};

class Templates : public ::testing::Test {
 protected:
  void SetUp() override { test::PowerOnWorkbench(false); }
};

TEST_F(Templates, HeaderLinesStandAtTheirOffsetsAndEndInCrLf) {
  std::string expected;
  for (size_t i = 0; i < std::size(kHeaderLines); ++i) {
    // Taken before the line is appended, so the size so far is the index at which line i starts.
    EXPECT_EQ(static_cast<int>(expected.size()), kHeaderOffsets[i]) << "line " << i;
    EXPECT_EQ(static_cast<int>(kHeaderLines[i].size()), kHeaderLengths[i]) << "line " << i;
    expected += kHeaderLines[i] + "\r\n";
  }
  // The last line gives 357 + 10 + 2 = 369, which is also the index of the zero byte that ends the
  // text.
  ASSERT_EQ(expected.size(), 369u);
  EXPECT_EQ(buffer_text(OutputPre, 369), expected);
  EXPECT_EQ(OutputPre[369], 0);
}

TEST_F(Templates, TrackpointLinesStandAtTheirOffsetsAndEndInCrLf) {
  std::string expected;
  for (size_t i = 0; i < std::size(kPointLines); ++i) {
    EXPECT_EQ(static_cast<int>(expected.size()), kPointOffsets[i]) << "line " << i;
    EXPECT_EQ(static_cast<int>(kPointLines[i].size()), kPointLengths[i]) << "line " << i;
    expected += kPointLines[i] + "\r\n";
  }
  // 111 + 11 + 2 = 124, counting the CR LF behind the closing tag.
  ASSERT_EQ(expected.size(), 124u);
  EXPECT_EQ(buffer_text(OutputInner, 124), expected);
  EXPECT_EQ(OutputInner[124], 0);
}

TEST_F(Templates, FooterEndsAtTheClosingTagWithoutLineEnd) {
  // 11 + 2 for the first line, 7 + 2 for the second and 6 for the last make 28.
  EXPECT_EQ(buffer_text(OutputPost, 28), "  </trkseg>\r\n </trk>\r\n</gpx>");
  EXPECT_EQ(OutputPost[28], 0);
}

TEST_F(Templates, PatchedFieldsHoldTheirZeroTextAtTheirIndexes) {
  struct Field {
    const char* name;
    const char* text;
    int index;
    const char* expected;
  };
  // An index is the line's offset plus the characters before the value: the header year is 298 + 8
  // = 306, the speed 84 + 11 = 95. The longitude follows the latitude's 9 characters and the 7 of
  // the text between them: 15 + 9 + 7 = 31.
  const Field fields[] = {
      {"header year", OutputPre, 306, "0000"},     {"header month", OutputPre, 311, "00"},
      {"header day", OutputPre, 314, "00"},        {"header hours", OutputPre, 317, "00"},
      {"header minutes", OutputPre, 320, "00"},    {"header seconds", OutputPre, 323, "00"},
      {"latitude", OutputInner, 15, "00.000000"},  {"longitude", OutputInner, 31, "000.000000"},
      {"point year", OutputInner, 55, "0000"},     {"point month", OutputInner, 60, "00"},
      {"point day", OutputInner, 63, "00"},        {"point hours", OutputInner, 66, "00"},
      {"point minutes", OutputInner, 69, "00"},    {"point seconds", OutputInner, 72, "00"},
      {"speed", OutputInner, 95, "000.00"},
  };
  for (const Field& f : fields) {
    // Compares just the field's width, since more template text follows it. An index off by one
    // shows up because a neighbouring character comes in: the header year read from 307 would be
    // "000-".
    EXPECT_EQ(std::string(f.text + f.index, std::string(f.expected).size()), f.expected) << f.name;
  }
}

}  // namespace
}  // namespace trekbox::test
