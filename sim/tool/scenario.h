// A scenario: one run of trekbox-sim written down as a plain-text case, run by
// the same session code as the command. One directive a line; "#" begins a
// comment line.
//
//   # The SkyTraq capture, recorded with the default host schedule.
//   log ../data/nmea/gpsd-skytraq-venus6-bluenext-bn9015.nmea
//   options --no-crystal --host 0.5:g,end+1:e
//   expect trackpoints_sent 6
//   expect document_complete true
//   contains <time>2010-06-12T17:10:02Z</time>
//   document skytraq.gpx
//
//   log FILE         the receiver's log, relative to the scenario's folder
//                    (the demo route if there is none)
//   options ...      trekbox-sim's options, as on its command line (any
//                    number of lines)
//   expect KEY JSON  the summary's KEY (as in --summary) equals the JSON value
//   contains TEXT    the host received TEXT (the rest of the line)
//   document FILE    the host received exactly FILE's bytes
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "options.h"

namespace trekbox::sim {

struct Scenario {
  Options options;
  std::vector<std::pair<std::string, nlohmann::json>> expect;
  std::vector<std::string> contains;
  std::vector<std::filesystem::path> documents;
};

// The scenario files (*.txt) of a folder, sorted by name.
std::vector<std::filesystem::path> scenario_files(const std::filesystem::path& folder);

// Reads the scenario file. Throws UsageError naming the file and line.
Scenario read_scenario(const std::filesystem::path& file);

// What a scenario's run gave.
struct ScenarioResult {
  nlohmann::ordered_json summary;
  std::string host;  // every byte the host received
};

// Runs the scenario's session to its end, as trekbox-sim runs one.
ScenarioResult run_scenario(const Scenario& scenario);

// The scenario's expectations the result does not meet, one line each.
std::vector<std::string> unmet(const Scenario& scenario, const ScenarioResult& result);

}  // namespace trekbox::sim
