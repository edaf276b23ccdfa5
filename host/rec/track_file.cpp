#include "track_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace trekbox::rec {

namespace fs = std::filesystem;

namespace {
[[noreturn]] void fail(const std::string& what, const fs::path& p) {
  throw FileError(what + " " + p.string() + ": " + std::strerror(errno));
}
}  // namespace

TrackFile::TrackFile(const fs::path& folder) : folder_(folder.empty() ? fs::path(".") : folder) {
  std::string name = (folder_ / ".trekbox-rec-XXXXXX.part").string();
  fd_ = ::mkostemps(name.data(), 5, O_CLOEXEC);
  if (fd_ < 0) fail("cannot write in", folder_);
  temp_ = name;
  // mkostemps makes it private; a saved track gets the modes of any new file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd_, 0666 & ~mask);
}

TrackFile::~TrackFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!saved_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void TrackFile::append(std::string_view bytes, bool sync) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write", temp_);
    bytes.remove_prefix(static_cast<size_t>(n));
    size_ += static_cast<uint64_t>(n);
  }
  if (sync && ::fdatasync(fd_) != 0) fail("cannot sync", temp_);
}

void TrackFile::overwrite(uint64_t at, std::string_view bytes) {
  if (::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(at)) !=
      static_cast<ssize_t>(bytes.size()))
    fail("cannot write", temp_);
}

fs::path TrackFile::save(const fs::path& target, bool replace, bool numbered) {
  // From here the file is never removed: under its name, or, when the save
  // fails, kept where it is with a message that says where.
  saved_ = true;
  if (::fsync(fd_) != 0) fail("cannot sync", temp_);
  fs::path name = target;
  for (int n = 2;; ++n) {
    const int rc = replace ? ::rename(temp_.c_str(), name.c_str())
                           : ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, name.c_str(),
                                         RENAME_NOREPLACE);
    if (rc == 0) break;
    const int e = errno;
    if (e == EEXIST && numbered) {
      name = target.parent_path() / (target.stem().string() + "-" + std::to_string(n) +
                                     target.extension().string());
      continue;
    }
    if (e == EEXIST)
      throw FileError(name.string() + " exists (--force replaces it); the track is in " + temp_.string());
    throw FileError("cannot save as " + name.string() + ": " + std::strerror(e) + "; the track is in " +
                    temp_.string());
  }
  const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return name;
}

}  // namespace trekbox::rec
