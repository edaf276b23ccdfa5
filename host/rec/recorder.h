// A recording session: asks the device for a document, checks and saves what
// it sends, ends it on request, and closes the file itself when the device
// stops answering.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "document_shape.h"
#include "figures.h"
#include "track_summary.h"

namespace trekbox::rec {

struct Options {
  std::string port;                     // empty: the only USB serial adapter
  std::filesystem::path file;           // -o: the one document's name
  std::filesystem::path folder = ".";   // -d: where named documents go
  bool force = false;                   // replace existing files
  bool raw = false;                     // keep every byte as received
  std::string name;                     // the kept track's name; empty: its start
  double split_gap_s = 5;               // a new segment after a longer gap in the fix
  std::filesystem::path html;           // the page with the ride; empty: none
  std::string creator = "trekbox-rec";  // the kept file's creator, with the version
  bool summary = false;                 // print what was recorded
  std::filesystem::path json;           // write what was recorded
  double timeout_s = 3.0;               // for the device's answer to "g" or "e"
  bool keep_empty = false;              // save a document without trackpoints too
  bool recover = true;                  // recover what a killed recorder left in the folder
};

// Bad usage: exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The system refused what the session needs (its signals): exit status 1.
struct SystemError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Exit statuses.
constexpr int kSaved = 0;          // every document complete and saved
constexpr int kDeviceFailed = 1;   // nothing saved: the port or the device failed, or no trackpoint came
constexpr int kBadUsage = 2;       // options, or the output cannot be written
constexpr int kClosedByUs = 3;     // a document stopped midway; the recorder closed its file

// One document saved.
struct SavedDocument {
  std::filesystem::path file;
  bool complete;  // ended by the device's own footer
  TrackSummary summary;
  uint64_t left_out_bytes;
  bool recovered = false;  // from what a killed recorder left behind
  track::Figures figures{};  // of the track as kept
  std::filesystem::path page{};  // the page written for it; empty: none
};

// Runs the session; returns the exit status. Throws UsageError for bad usage
// found before the port is opened.
int record(const Options& options, std::vector<SavedDocument>& saved);

}  // namespace trekbox::rec
