// trekbox-sim's output files: the GPX document, the glass at the end (PNG or
// PBM) and over time (GIF), the lamp changes (CSV) and the summary (JSON).
// Each is opened before the run, so an unwritable one is found before any
// work, and all are rendered before any is written, each written whole.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/lamps.h"
#include "options.h"
#include "output_file.h"
#include "session.h"

namespace trekbox::sim {

// time,lamp,level, one line per lamp change.
std::string lamps_csv(const std::vector<sim::Lamps::Change>& changes);
// The summary of a run of `source` with `options`.
nlohmann::ordered_json summary_json(const SessionStats& s, const Options& options,
                                    const std::string& source);

class Outputs {
 public:
  // The default folder when no output is named and nobody watches live.
  static constexpr const char* kDefaultFolder = "trekbox-out";

  // Opens the outputs `options` name (or, with none, all of them in --out's
  // folder; when not interactive, in kDefaultFolder without it). Throws
  // UsageError or OutputError.
  explicit Outputs(const Options& options);

  bool wants_frames() const { return screens_.file != nullptr; }
  // An output goes to standard output ("-", /dev/stdout, /dev/fd/1): the
  // run's report then goes to standard error.
  bool writes_stdout() const;
  // The folder the outputs went to by default; empty if they were named.
  const std::string& default_folder() const { return folder_; }

  // Renders every output from the finished session and writes them; returns
  // the files written. Throws OutputError.
  std::vector<std::string> write(const Session& session, const SessionStats& stats,
                                 const Options& options, const std::string& source);

 private:
  struct Output {
    std::unique_ptr<PendingFile> file;
    std::string data;
  };
  std::string folder_;
  std::string screen_path_;
  Output gpx_, screen_, screens_, lamps_, summary_, track_, html_;
};

}  // namespace trekbox::sim
