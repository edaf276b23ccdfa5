// The README's gpsbabel recipes, run as written on kept files, each output
// read back for what the recipe promises.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "command.h"
#include "gpx_writer.h"
#include "scratch_folder.h"
#include "track.h"
#include "wire_document.h"

namespace trekbox::test {
namespace {

// The command lines of the README's recipes: the indented lines that begin
// with "gpsbabel" in the section that holds them.
std::vector<std::string> recipes() {
  const std::string readme = slurp(TREKBOX_README);
  const size_t from = readme.find("### gpsbabel recipes");
  EXPECT_NE(from, std::string::npos);
  std::istringstream in(readme.substr(from, readme.find("\n## ", from) - from));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("    gpsbabel ")) out.push_back(line.substr(4));
  return out;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A kept ride of `n` points from `start`, with a gap without a fix after the first half.
std::string kept_ride(int64_t start, int n) {
  std::vector<WirePoint> points;
  for (int i = 0; i < n; ++i)
    points.push_back({start + i + (i >= n / 2 ? 20 : 0), 47.2639 + i * 0.00004, 11.3606 + i * 0.00002, 4.8});
  return track::kept_gpx(track::read_track(wire_document(points)), {"trekbox-test", ""});
}

TEST(Recipes, EachRunsOnKeptFilesAndGivesWhatItSays) {
  ScratchFolder f;
  std::ofstream(f / "ride.gpx") << kept_ride(1715938873, 40);            // 2024-05-17 09:41:13
  std::ofstream(f / "evening.gpx") << kept_ride(1715938873 + 8 * 3600, 30);
  const auto lines = recipes();
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& line : lines) {
    const CommandResult r = run_command(line, f.path());
    EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
  }
  const std::string kml = slurp(f / "ride.kml");
  EXPECT_NE(kml.find("<kml"), std::string::npos);
  EXPECT_EQ(count(kml, "<Point>"), 40) << "every trackpoint";
  EXPECT_EQ(count(kml, "<LineString>"), 2) << "a line for each segment";

  std::string csv_text = slurp(f / "ride.csv");
  std::erase(csv_text, '\r');
  std::istringstream csv(csv_text);
  std::string header, row;
  std::getline(csv, header);
  EXPECT_EQ(header, "No,Latitude,Longitude,Speed,Date,Time");
  int rows = 0;
  double fastest = 0;
  while (std::getline(csv, row)) {
    ++rows;
    std::vector<std::string> cells;
    std::stringstream cs(row);
    for (std::string c; std::getline(cs, c, ',');) cells.push_back(c);
    ASSERT_EQ(cells.size(), 6u) << row;
    fastest = std::max(fastest, std::stod(cells[3]));
  }
  EXPECT_EQ(rows, 40);
  EXPECT_GT(fastest, 3) << "a speed from the positions and times";

  EXPECT_EQ(count(slurp(f / "split.gpx"), "<trk>"), 2) << "a track for each stretch with a fix";
  const std::string both = slurp(f / "both.gpx");
  EXPECT_EQ(count(both, "<trk>"), 1);
  EXPECT_EQ(count(both, "<trkpt"), 70);
  EXPECT_NE(both.find("<name>Both rides</name>"), std::string::npos);
  EXPECT_NE(slurp(f / "titled.gpx").find("<name>River ride</name>"), std::string::npos);
}

}  // namespace
}  // namespace trekbox::test
