// One document on disk: written to a temporary file in the target folder,
// synced as it grows, and renamed into place only when it is closed, so that a
// file under the final name is always a whole document.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace trekbox::rec {

// The file system refused (message names the file and the reason).
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class TrackFile {
 public:
  // Creates the temporary file in `folder`. Throws FileError.
  explicit TrackFile(const std::filesystem::path& folder);
  ~TrackFile();  // removes the temporary file unless it was saved
  TrackFile(const TrackFile&) = delete;
  TrackFile& operator=(const TrackFile&) = delete;

  const std::filesystem::path& temporary() const { return temp_; }
  uint64_t size() const { return size_; }

  // Appends; with `sync` the bytes are on the disk when it returns.
  void append(std::string_view bytes, bool sync);
  // Rewrites bytes already written, at `at`, in the same number of bytes.
  void overwrite(uint64_t at, std::string_view bytes);
  // The name a saved file got, and a warning when its folder could not be
  // synced (the name may then be lost in a power cut).
  struct Saved {
    std::filesystem::path name;
    std::optional<std::string> warning;
  };
  // Syncs and gives the file its name: `target` itself, or with `numbered`
  // the first of target, target-2, target-3 ... that does not exist. An
  // existing file is replaced only with `replace`.
  [[nodiscard]] Saved save(const std::filesystem::path& target, bool replace, bool numbered);
  // Leaves the temporary file where it is, for the user to rescue.
  void keep() { saved_ = true; }

 private:
  std::filesystem::path folder_, temp_;
  int fd_ = -1;
  uint64_t size_ = 0;
  bool saved_ = false;
};

}  // namespace trekbox::rec
