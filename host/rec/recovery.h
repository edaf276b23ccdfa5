// What a recorder killed outright left behind: its temporary file, which holds
// the document's header and every whole trackpoint up to then, synced. The
// next recorder in the folder finds it and makes a well-formed document of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "document_shape.h"
#include "track_file.h"
#include "track_summary.h"

namespace trekbox::rec {

// One left-behind temporary file, taken for this process (locked) while it is
// recovered, so that two recorders never recover the same one.
class Leftover {
 public:
  // The left-behind temporary files in `folder`: those no running recorder holds.
  static std::vector<std::unique_ptr<Leftover>> find(const std::filesystem::path& folder);
  ~Leftover();
  Leftover(const Leftover&) = delete;
  Leftover& operator=(const Leftover&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Reads it as the device sent it. Its header, whole trackpoints and footer,
  // if it has one, go to a new document in `into` (the footer added when it
  // has none; the zero header time replaced by the first trackpoint's, or by
  // `fallback_time` without one); what fits no block is left out. Returns an
  // empty pointer when it does not begin with a header: not a recording.
  struct Recovered {
    std::unique_ptr<TrackFile> file;
    TrackSummary summary;
    bool complete = false;  // it held the device's footer
    uint64_t left_out = 0;  // bytes left out, the unfinished last block included
  };
  std::unique_ptr<Recovered> recover(const DocumentShape& shape, const std::filesystem::path& into,
                                     const std::string& fallback_time) const;
  // Removes it, once what it held is saved (or it held nothing worth keeping).
  void remove() const;

 private:
  Leftover(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_;
};

}  // namespace trekbox::rec
