/*
 * Reads plain-text cases, runs each as an unattended session and reports where the result differs
 * from what the case expects. `read_scenario` fills the options and expectations, `run_scenario`
 * steps a session to its end and keeps its summary and host bytes, and `unmet` compares the two.
 * Input that cannot be read or parsed throws UsageError, while an unmet expectation is only a line
 * in the returned list.
 */
#include "scenario.h"

#include <algorithm>

#include <fstream>
#include <sstream>

#include "outputs.h"
#include "session.h"

namespace trekbox::sim {

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  // Binary mode keeps the bytes unchanged, which the exact comparison of documents needs.
  std::ifstream in(p, std::ios::binary);
  if (!in) throw UsageError("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Scenario read_scenario(const fs::path& file) {
  Scenario s;
  const fs::path folder = file.parent_path();
  std::istringstream in(slurp(file));
  std::string options;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    // getline removes only the LF, so a file with CR LF endings would otherwise leave a CR in
    // every value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    // Only the first space splits the line: "expect documents 1" gives the word "expect" and the
    // rest "documents 1". A line without a space is all word, with an empty rest.
    const size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    const auto fail = [&](const std::string& why) {
      return UsageError(file.string() + ":" + std::to_string(number) + ": " + why);
    };
    if (word == "log") {
      // An absolute path replaces the folder when joined; a second `log` line replaces the first.
      s.options.nmea = (folder / rest).string();
    } else if (word == "options") {
      // The option lines are joined and parsed together after the loop, so an option and its value
      // may stand on different lines. An error there names the file but no line number.
      options += " " + rest;
    } else if (word == "expect") {
      const size_t gap = rest.find(' ');
      if (gap == std::string::npos) throw fail("expect KEY VALUE");
      // A summary value nests two levels at most; a deeper one would only
      // strain the stack when printed.
      constexpr int kDeepest = 16;
      bool too_deep = false;
      const auto depth = [&](int d, nlohmann::json::parse_event_t, nlohmann::json&) {
        // Returning false only discards the value and raises no exception, so the flag carries the
        // refusal out of the parser.
        if (d > kDeepest) too_deep = true;
        return !too_deep;
      };
      nlohmann::json value;
      try {
        value = nlohmann::json::parse(rest.substr(gap + 1), depth);
      } catch (const nlohmann::json::exception&) {
        throw fail("the value is not JSON: " + rest.substr(gap + 1, 80));
      }
      if (too_deep) throw fail("the value nests deeper than " + std::to_string(kDeepest) + " levels");
      s.expect.emplace_back(rest.substr(0, gap), std::move(value));
    } else if (word == "contains") {
      s.contains.push_back(rest);
    } else if (word == "document") {
      s.documents.push_back(folder / rest);
    } else {
      throw fail("unknown directive " + word);
    }
  }
  CLI::App app;
  describe(app, s.options);
  try {
    // The false says that the string does not begin with a program name.
    app.parse(options, false);
  } catch (const CLI::ParseError& e) {
    throw UsageError(file.string() + ": options: " + e.what());
  }
  if (s.options.interactive()) throw UsageError(file.string() + ": a scenario runs unattended");
  return s;
}

std::vector<fs::path> scenario_files(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().extension() == ".txt") out.push_back(e.path());
  }
  // A directory is listed in no set order; sorting makes it repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

ScenarioResult run_scenario(const Scenario& scenario) {
  std::string source;
  Session session(session_config(scenario.options, source));
  session.start();
  // Each step does its work in the call, and false means the run has ended.
  while (session.step()) {
  }
  ScenarioResult r;
  r.summary = summary_json(session.stats(), scenario.options, source);
  r.host = session.board().host().text();
  return r;
}

std::vector<std::string> unmet(const Scenario& scenario, const ScenarioResult& result) {
  std::vector<std::string> out;
  for (const auto& [key, want] : scenario.expect) {
    if (!result.summary.contains(key)) {
      out.push_back("the summary has no " + key);
    } else if (nlohmann::json(result.summary[key]) != want) {
      out.push_back(key + " is " + result.summary[key].dump() + ", expected " + want.dump());
    }
  }
  for (const std::string& text : scenario.contains) {
    if (result.host.find(text) == std::string::npos) out.push_back("the host did not receive " + text);
  }
  for (const fs::path& doc : scenario.documents) {
    // The whole host stream must equal the file, with nothing before or after. The file is read
    // only now, so a missing one throws after the run.
    if (result.host != slurp(doc)) out.push_back("the host did not receive exactly " + doc.string());
  }
  return out;
}

}  // namespace trekbox::sim
