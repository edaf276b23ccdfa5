// One document on disk: written to a temporary file in the target folder,
// synced as it grows, and renamed into place only when it is closed, so that a
// file under the final name is always a whole document. An output that is not
// a regular file (a device, a FIFO, a symlink to nothing) is written through,
// never renamed onto; a symlink to a regular file is followed.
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

// Where an output goes: the file to rename a whole document onto (a symlink
// to a regular file resolved to that file), or the path to open and write.
struct Destination {
  std::filesystem::path path;
  bool write_through = false;
  int descriptor = -1;  // /dev/stdout and the like: this process's own descriptor, written at its offset
};
Destination destination_of(const std::filesystem::path& output);
// The folder for an output's temporary file: the output's own, or, for one
// written through, the current folder.
std::filesystem::path temporary_folder(const Destination& d);

// The name pattern of the temporary files; a recorder holds an exclusive
// flock on each of its own while it runs.
constexpr const char* kTemporaryPrefix = ".trekbox-rec-";
constexpr const char* kTemporarySuffix = ".part";

class TrackFile {
 public:
  // Creates the temporary file in `folder`, locked. Throws FileError. `what`
  // is what it holds, for the message that says where it was kept when it
  // could not be saved ("the track is in ...").
  explicit TrackFile(const std::filesystem::path& folder, std::string what = "the track");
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
  // existing file is replaced only with `replace`. A target that is not a
  // regular file is written through (the temporary file then goes).
  [[nodiscard]] Saved save(const std::filesystem::path& target, bool replace, bool numbered);
  // Leaves the temporary file where it is, for the user to rescue.
  void keep() { saved_ = true; }

 private:
  void write_through(const Destination& target);

  std::filesystem::path folder_, temp_;
  std::string what_;
  int fd_ = -1;
  uint64_t size_ = 0;
  bool saved_ = false;
};

}  // namespace trekbox::rec
