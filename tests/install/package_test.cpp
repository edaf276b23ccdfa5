// The Debian package as a user gets it: cpack builds it from this build into a
// scratch folder, dpkg-deb unpacks it there, and everything is run from the
// unpacked tree: both tools' versions, the demo, the installed image on the
// emulated core, the recorder against the simulator's host port, both man
// pages rendered by man.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "gpx_readers.h"
#include "link_fixture.h"
#include "scratch_folder.h"

namespace trekbox::test {
namespace {

const std::string kVersion = TREKBOX_VERSION;
const std::vector<std::string> kTools = {"trekbox-sim", "trekbox-rec"};
const std::vector<std::string> kImageFiles = {"trekbox.elf", "trekbox.bin", "trekbox.hex"};

// The long options named in a text: "--" and a lower-case word with hyphens.
std::vector<std::string> long_options(const std::string& text) {
  std::vector<std::string> out;
  auto word = [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; };
  for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
    if (at + 2 >= text.size() || text[at + 2] < 'a' || text[at + 2] > 'z') continue;
    size_t end = at + 2;
    while (end < text.size() && word(text[end])) ++end;
    out.push_back(text.substr(at, end - at));
    at = end - 2;
  }
  return out;
}

// The package names in a Depends field ("a (>= 1), b | c").
std::set<std::string> depended_on(const std::string& field) {
  std::set<std::string> out;
  size_t at = 0;
  while (at < field.size()) {
    const size_t end = std::min(field.find_first_of(",|", at), field.size());
    const std::string item = field.substr(at, end - at);
    const size_t first = item.find_first_not_of(' ');
    if (first != std::string::npos) out.insert(item.substr(first, item.find_first_of(" (", first) - first));
    at = end + 1;
  }
  return out;
}

// The sonames readelf -d lists as NEEDED.
std::vector<std::string> needed_libraries(const std::string& readelf) {
  std::vector<std::string> out;
  std::istringstream lines(readelf);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    const size_t open = line.find('['), close = line.rfind(']');
    if (open != std::string::npos && close > open) out.push_back(line.substr(open + 1, close - open - 1));
  }
  return out;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Package : public ::testing::Test {
 protected:
  // One package for every case: built and unpacked once.
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<ScratchFolder>();
    // Uncompressed: the case reads what the package holds, not how it is
    // packed, and the release's compression would only cost the suite time.
    const CommandResult built = run_command(std::string(TREKBOX_CPACK) + " -G DEB --config " +
                                            quoted(TREKBOX_CPACK_CONFIG) + " -B " +
                                            quoted(scratch_->path()) +
                                            " -D CPACK_DEBIAN_COMPRESSION_TYPE=none");
    build_log_ = built.out + built.err;
    for (const auto& e : fs::directory_iterator(scratch_->path())) {
      if (e.path().extension() == ".deb") deb_ = e.path();
    }
    if (deb_.empty()) return;
    root_ = scratch_->path() / "root";
    const CommandResult unpacked = run_command("dpkg-deb -x " + quoted(deb_) + " " + quoted(root_));
    build_log_ += unpacked.err;
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  void SetUp() override {
    ASSERT_FALSE(deb_.empty()) << "cpack made no package:\n" << build_log_;
    ASSERT_TRUE(fs::is_directory(root_)) << build_log_;
  }

  static fs::path tool(const std::string& name) { return root_ / "usr/bin" / name; }
  static std::string field(const std::string& name) {
    std::string v = run_command("dpkg-deb -f " + quoted(deb_) + " " + name).out;
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }

  static inline std::unique_ptr<ScratchFolder> scratch_;
  static inline fs::path deb_, root_;
  static inline std::string build_log_;
};

TEST_F(Package, CarriesTheProjectVersionBothToolsPagesAndImage) {
  EXPECT_EQ(field("Package"), "trekbox");
  EXPECT_EQ(field("Version"), kVersion);
  EXPECT_EQ(deb_.filename().string().rfind("trekbox_" + kVersion + "_", 0), 0u) << deb_;
  for (const auto& t : kTools) {
    EXPECT_TRUE(fs::is_regular_file(tool(t))) << t;
    EXPECT_TRUE(fs::is_regular_file(root_ / "usr/share/man/man1" / (t + ".1.gz"))) << t;
  }
  // The files to flash are the arm build's, byte for byte.
  for (const auto& f : kImageFiles) {
    const fs::path installed = root_ / "usr/share/trekbox" / f;
    ASSERT_TRUE(fs::is_regular_file(installed)) << f;
    EXPECT_TRUE(slurp(installed) == slurp(fs::path(TREKBOX_IMAGE_DIR) / f)) << f;
  }
}

// Every shared library the tools load is provided by a package the package
// depends on, as dpkg-shlibdeps found it (not a hand-written list).
TEST_F(Package, DependsOnThePackagesOfEverySharedLibraryTheToolsLoad) {
  const std::string depends = field("Depends");
  const std::set<std::string> named = depended_on(depends);
  std::map<std::string, std::vector<std::string>> loaders;  // soname -> the tools loading it
  for (const auto& t : kTools) {
    const CommandResult elf = run_command("readelf -d " + quoted(tool(t)));
    ASSERT_EQ(elf.status, 0) << elf.err;
    const std::vector<std::string> sonames = needed_libraries(elf.out);
    EXPECT_FALSE(sonames.empty()) << t << " is linked against no shared library";
    for (const auto& soname : sonames) loaders[soname].push_back(t);
  }
  // The packages holding a file of each name, as "package:arch: path" lines,
  // asked of dpkg once (each query reads its whole database).
  std::string query = "dpkg -S";
  for (const auto& [soname, tools] : loaders) query += " '*/" + soname + "'";
  const CommandResult owners = run_command(query);
  std::map<std::string, std::string> owner_lines;  // soname -> its lines
  std::istringstream lines(owners.out);
  for (std::string line; std::getline(lines, line);) {
    const std::string file = fs::path(line.substr(line.rfind(' ') + 1)).filename().string();
    if (loaders.count(file) > 0) owner_lines[file] += line + "\n";
  }
  for (const auto& [soname, tools] : loaders) {
    bool provided = false;
    std::istringstream mine(owner_lines[soname]);
    for (std::string line; std::getline(mine, line);) {
      provided = provided || named.count(line.substr(0, line.find_first_of(":,"))) > 0;
    }
    EXPECT_TRUE(provided) << ::testing::PrintToString(tools) << " load " << soname << " from "
                          << owner_lines[soname] << "but the package depends on: " << depends;
  }
}

class PackagedTool : public Package, public ::testing::WithParamInterface<std::string> {};

TEST_P(PackagedTool, PrintsTheProjectVersion) {
  const CommandResult r = run_command(quoted(tool(GetParam())) + " --version");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, GetParam() + " " + kVersion + "\n");
}

// The page renders, names the tool and its version, and documents every
// option the tool's own --help lists.
TEST_P(PackagedTool, ManPageRendersWithEveryOption) {
  const fs::path page = root_ / "usr/share/man/man1" / (GetParam() + ".1.gz");
  const CommandResult man =
      run_command("LC_ALL=C MANWIDTH=200 man --nh --nj -E ascii -P cat -l " + quoted(page));
  ASSERT_EQ(man.status, 0) << man.err;
  EXPECT_EQ(man.err, "");
  EXPECT_NE(man.out.find("NAME"), std::string::npos) << man.out;
  EXPECT_NE(man.out.find(GetParam() + " - "), std::string::npos) << man.out;
  EXPECT_NE(man.out.find(GetParam() + " " + kVersion), std::string::npos) << man.out;
  const CommandResult help = run_command(quoted(tool(GetParam())) + " --help");
  ASSERT_EQ(help.status, 0) << help.err;
  const std::vector<std::string> options = long_options(help.out);
  EXPECT_GT(options.size(), 3u) << help.out;
  for (const auto& o : options) EXPECT_NE(man.out.find(o), std::string::npos) << o << " missing from the page";
}

INSTANTIATE_TEST_SUITE_P(BothTools, PackagedTool, ::testing::ValuesIn(kTools),
                         [](const auto& info) {
                           std::string n = info.param;
                           n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                           return n;
                         });

// Each run below is the demo route with its default host schedule, cut at
// 9 s of device time (the ride's first fixes, from its seventh second) to
// keep the test short.
const std::string kDemoStart = " -q --until 9";

// The outputs of a run in `folder`: the host got the trackpoints the summary
// counts, at least one.
void expect_trackpoints(const fs::path& gpx, const fs::path& summary_file) {
  const auto summary = nlohmann::json::parse(slurp(summary_file));
  EXPECT_EQ(summary["documents"], 1) << summary.dump();
  EXPECT_EQ(summary["halted"], false) << summary.dump();
  EXPECT_GT(summary["trackpoints_sent"].get<size_t>(), 0u) << summary.dump();
  EXPECT_EQ(count(slurp(gpx), "<trkpt "), summary["trackpoints_sent"].get<size_t>());
}

// The demo as the README runs it, from the installed tool in a folder of its
// own: the seven outputs in ./trekbox-out/.
TEST_F(Package, SimulatorRunsTheDemo) {
  const ScratchFolder here;
  const CommandResult r = run_command(quoted(tool("trekbox-sim")) + kDemoStart, here.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path out = here / "trekbox-out";
  for (const char* f : {"track.gpx", "screen.png", "screens.gif", "lamps.csv", "summary.json", "kept.gpx", "track.html"}) {
    EXPECT_TRUE(fs::is_regular_file(out / f)) << f;
  }
  expect_trackpoints(out / "track.gpx", out / "summary.json");
}

// The installed image, found under the install prefix, runs on the emulated
// core of the installed tool.
TEST_F(Package, SimulatorRunsTheInstalledImage) {
  const ScratchFolder here;
  const fs::path image = root_ / "usr/share/trekbox/trekbox.elf";
  const CommandResult r = run_command(quoted(tool("trekbox-sim")) + kDemoStart + " --image " +
                                          quoted(image) + " --gpx track.gpx --summary summary.json",
                                      here.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(slurp(here / "summary.json"))["core"], "emulated");
  expect_trackpoints(here / "track.gpx", here / "summary.json");
}

// The README's try-it-without-a-board: the installed recorder records from
// the installed simulator's host port, and ends the document when told.
TEST_F(Package, RecorderRecordsFromTheSimulatedBoard) {
  using namespace std::chrono_literals;
  const ScratchFolder here;
  {
    std::ofstream(here / "receiver.nmea", std::ios::binary) << nmea_log(30);
  }
  Process sim({tool("trekbox-sim").string(), "--host-pty", "--nmea", "receiver.nmea", "-q",
               "--gpx", "device.gpx", "--until", "40"},
              here.path());
  const std::string mark = "host port: ";
  ASSERT_TRUE(sim.wait_for(mark, 20s)) << sim.out() << sim.err();
  const std::string shown = sim.out();
  const size_t at = shown.find(mark) + mark.size();
  const std::string port = shown.substr(at, shown.find(' ', at) - at);

  const ScratchFolder tracks;
  Process rec({tool("trekbox-rec").string(), port, "-o", "ride.gpx"}, tracks.path());
  // Two trackpoints in the recorder's file, then an end as Ctrl-C gives one.
  constexpr uintmax_t kHeaderAndTwoPoints = 369 + 2 * 124;
  const auto until = std::chrono::steady_clock::now() + 60s;
  bool recorded = false;
  while (!recorded && std::chrono::steady_clock::now() < until) {
    for (const auto& e : fs::directory_iterator(tracks.path())) {
      std::error_code ec;
      recorded = recorded || (e.path().extension() == ".part" && e.file_size(ec) >= kHeaderAndTwoPoints);
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(recorded) << rec.err();
  rec.signal(SIGINT);
  EXPECT_EQ(rec.wait(30s), 0) << rec.err();
  sim.signal(SIGINT);
  sim.wait(30s);
  const std::string saved = slurp(tracks / "ride.gpx");
  EXPECT_GE(count(saved, "<trkpt "), 2u) << saved;
  EXPECT_TRUE(saved.ends_with("</gpx>\n")) << saved;
  const CommandResult lint = xmllint(tracks / "ride.gpx");
  EXPECT_EQ(lint.status, 0) << lint.err;
}

}  // namespace
}  // namespace trekbox::test
