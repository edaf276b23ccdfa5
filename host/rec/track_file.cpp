#include "track_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "files/output_target.h"

namespace trekbox::rec {

namespace fs = std::filesystem;

namespace {
[[noreturn]] void fail(const std::string& what, const fs::path& p, int error) {
  throw FileError(what + " " + p.string() + ": " + std::strerror(error));
}

// Writes all of `bytes`, at `at` or at the end, over short writes and
// interruptions. Returns 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes, std::optional<uint64_t> at) {
  while (!bytes.empty()) {
    const ssize_t n = at ? ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(*at))
                         : ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // no progress and no reason given
    bytes.remove_prefix(static_cast<size_t>(n));
    if (at) *at += static_cast<uint64_t>(n);
  }
  return 0;
}
}  // namespace

Destination destination_of(const fs::path& output) {
  std::error_code ec;
  // A link into /proc/self/fd or /dev/fd (/dev/stdout) names a descriptor
  // this process holds: written through it, where the shell put it.
  fs::path hop = output;
  for (int i = 0; i < 40 && fs::is_symlink(hop, ec); ++i) {
    for (const char* fds : {"/proc/self/fd/", "/dev/fd/"}) {
      const std::string h = hop.string();
      if (h.rfind(fds, 0) == 0 && h.size() > std::strlen(fds) &&
          h.find_first_not_of("0123456789", std::strlen(fds)) == std::string::npos)
        return {output, true, std::stoi(h.substr(std::strlen(fds)))};
    }
    const fs::path next = fs::read_symlink(hop, ec);
    if (ec) break;
    hop = next.is_absolute() ? next : hop.parent_path() / next;
  }
  // Which names are replaced and which written through is decided for both
  // tools in one place; a name is kept as the user gave it unless it is a link.
  try {
    const files::OutputTarget t = files::resolve_output(output);
    if (t.kind == files::OutputTarget::Kind::WriteThrough) return {output, true};
    return {fs::is_symlink(output, ec) ? t.path : output, false};
  } catch (const files::TargetError&) {
    return {output, true};  // a folder or a loop of links: the write says why it cannot be
  }
}

fs::path temporary_folder(const Destination& d) {
  if (d.write_through || !d.path.has_parent_path()) return ".";
  return d.path.parent_path();
}

TrackFile::TrackFile(const fs::path& folder, std::string what)
    : folder_(folder.empty() ? fs::path(".") : folder), what_(std::move(what)) {
  std::string name = (folder_ / (std::string(kTemporaryPrefix) + "XXXXXX" + kTemporarySuffix)).string();
  fd_ = ::mkostemps(name.data(), 5, O_CLOEXEC);
  if (fd_ < 0) fail("cannot write in", folder_, errno);
  temp_ = name;
  // Held while this recorder runs: the next one recovers only what a
  // recorder that is gone left behind.
  ::flock(fd_, LOCK_EX | LOCK_NB);
  // mkostemps makes it private; a saved track gets the modes of any new file.
  // A file system that keeps no modes (a USB stick's FAT) refuses with EPERM:
  // the file then has the modes it gives every file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd_, 0666 & ~mask) != 0 && errno != EPERM && errno != EOPNOTSUPP) {
    const int e = errno;
    ::close(fd_);
    fd_ = -1;
    ::unlink(temp_.c_str());
    fail("cannot set the modes of", temp_, e);
  }
}

TrackFile::~TrackFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!saved_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void TrackFile::append(std::string_view bytes, bool sync) {
  if (const int e = write_all(fd_, bytes, std::nullopt)) fail("cannot write", temp_, e);
  size_ += bytes.size();
  if (sync && ::fdatasync(fd_) != 0) fail("cannot sync", temp_, errno);
}

void TrackFile::overwrite(uint64_t at, std::string_view bytes) {
  if (const int e = write_all(fd_, bytes, at)) fail("cannot write", temp_, e);
}

TrackFile::Saved TrackFile::save(const fs::path& target, bool replace, bool numbered) {
  // From here the file is never removed: under its name, or, when the save
  // fails, kept where it is with a message that says where.
  saved_ = true;
  if (::fsync(fd_) != 0) fail("cannot sync", temp_, errno);
  const Destination d = numbered ? Destination{target, false} : destination_of(target);
  if (d.write_through) {
    write_through(d);
    return {target, std::nullopt};
  }
  fs::path name = d.path;
  for (int n = 2;; ++n) {
    const int rc = replace ? ::rename(temp_.c_str(), name.c_str())
                           : ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, name.c_str(),
                                         RENAME_NOREPLACE);
    if (rc == 0) break;
    const int e = errno;
    if (e == EEXIST && numbered) {
      name = d.path.parent_path() / (d.path.stem().string() + "-" + std::to_string(n) +
                                     d.path.extension().string());
      continue;
    }
    if (e == EEXIST)
      throw FileError(name.string() + " exists (--force replaces it); " + what_ + " is in " + temp_.string());
    throw FileError("cannot save as " + name.string() + ": " + std::strerror(e) + "; " + what_ + " is in " +
                    temp_.string());
  }
  // The new name is on the disk only once its folder is synced.
  const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int e = dir < 0 ? errno : ::fsync(dir) != 0 ? errno : 0;
  if (dir >= 0) ::close(dir);
  if (e == 0) return {name, std::nullopt};
  return {name, "cannot sync the folder " + folder_.string() + " (" + std::strerror(e) + "): " +
                    name.string() + " may not survive a power loss"};
}

void TrackFile::write_through(const Destination& d) {
  const fs::path& target = d.path;
  const int out = d.descriptor >= 0
                      ? ::fcntl(d.descriptor, F_DUPFD_CLOEXEC, 0)
                      : ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
  if (out < 0)
    throw FileError("cannot write " + target.string() + ": " + std::strerror(errno) + "; " + what_ + " is in " +
                    temp_.string());
  int e = 0;
  char buf[64 * 1024];
  for (uint64_t at = 0; at < size_ && e == 0;) {
    const ssize_t n = ::pread(fd_, buf, sizeof buf, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      e = n < 0 ? errno : EIO;
      break;
    }
    e = write_all(out, std::string_view(buf, static_cast<size_t>(n)), std::nullopt);
    at += static_cast<uint64_t>(n);
  }
  // A device or a FIFO has nothing to sync; a file reached through them has.
  if (e == 0 && ::fsync(out) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP) e = errno;
  ::close(out);
  if (e != 0)
    throw FileError("cannot write " + target.string() + ": " + std::strerror(e) + "; " + what_ + " is in " +
                    temp_.string());
  ::unlink(temp_.c_str());
}

}  // namespace trekbox::rec
