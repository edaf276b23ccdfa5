// An output written whole or not at all: the data go to a temporary file in
// the target's own folder, which is renamed over the target only on commit. A
// file never committed leaves nothing behind. "-" is standard output; a name
// that is a symbolic link is followed (its target gets the data, the link
// stays); a target that is there but is no regular file (a terminal,
// /dev/stdout, a FIFO, a device) is written through on commit, never replaced.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "files/output_target.h"

namespace trekbox::sim {

// An output that cannot be created or written; what() names the file.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PendingFile {
 public:
  // Creates the temporary file now, so an unwritable target is found before
  // any work is done. Throws OutputError.
  explicit PendingFile(std::filesystem::path target);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  const std::filesystem::path& target() const { return target_; }
  bool is_stdout() const { return target_ == "-"; }
  // Where the data go: the file a rename replaces, or the name written
  // through. Standard output has none.
  const files::OutputTarget& destination() const { return to_; }

  // Replaces the temporary file's content with `data`. Throws OutputError.
  void write(std::string_view data);
  // Renames the temporary file over the target. Throws OutputError.
  void commit();

 private:
  std::filesystem::path target_;
  files::OutputTarget to_;
  std::filesystem::path temp_;  // empty when written directly
  bool direct_ = false;
  std::string data_;            // what a direct write will write
  bool committed_ = false;
};

}  // namespace trekbox::sim
