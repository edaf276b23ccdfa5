/*
 * Holds an output back until commit, so that a run that fails before then leaves its target as it
 * was. The constructor picks one of two routes, and `direct_` records which. A regular file gets a
 * temporary neighbour that `write` fills and `commit` renames; standard output and write-through
 * targets have their data kept in memory until `commit` sends them. Call `write` before `commit`;
 * the destructor removes a temporary file that was never renamed.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace trekbox::sim {

namespace {

std::string why() { return std::strerror(errno); }

// Writes all of `data` to `fd`. Returns false with errno set on failure.
bool write_all(int fd, std::string_view data) {
  // A write may take fewer bytes than offered: if 4 of 10 go out, the next call offers the
  // remaining 6. Empty data succeeds without a call.
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

PendingFile::PendingFile(std::filesystem::path target) : target_(std::move(target)) {
  if (target_.empty()) throw OutputError("output file name is empty");
  if (is_stdout()) {
    direct_ = true;
    return;
  }
  try {
    to_ = files::resolve_output(target_);
  } catch (const files::TargetError& e) {
    throw OutputError(e.what());
  }
  if (to_.kind == files::OutputTarget::Kind::WriteThrough) {
    // Only the permission is tested here; the target is not opened until commit.
    if (::access(to_.path.c_str(), W_OK) != 0)
      throw OutputError("cannot write " + target_.string() + ": " + why());
    direct_ = true;
    return;
  }
  // The temporary file goes beside the file it will become (a link's
  // target), so that the rename stays within one file system.
  const std::filesystem::path dir = to_.path.parent_path();
  std::string hidden(1, '.');
  hidden.append(to_.path.filename().string());
  hidden.append(".XXXXXX");
  const std::string pattern = (dir / hidden).string();
  // mkstemp replaces the six X's in place, so it needs a writable, null-terminated copy. For
  // out/track.gpx the pattern is out/.track.gpx.XXXXXX.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  const int fd = ::mkstemp(buf.data());
  if (fd < 0) throw OutputError("cannot write " + target_.string() + ": " + why());
  // mkstemp makes the file 0600; an output is an ordinary file like any other.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  ::close(fd);
  temp_ = buf.data();
}

PendingFile::~PendingFile() {
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void PendingFile::write(std::string_view data) {
  if (direct_) {
    data_.assign(data);
    return;
  }
  const int fd = ::open(temp_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw OutputError("cannot write " + target_.string() + ": " + why());
  if (!write_all(fd, data)) {
    // The reason is read before close, which may change errno.
    const std::string reason = why();
    ::close(fd);
    throw OutputError("cannot write " + target_.string() + ": " + reason);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) throw OutputError("cannot write " + target_.string() + ": " + why());
}

void PendingFile::commit() {
  if (committed_) return;
  if (direct_) {
    const int fd = is_stdout() ? STDOUT_FILENO : files::open_write_through(to_);
    if (fd < 0) throw OutputError("cannot write " + target_.string() + ": " + why());
    const bool ok = write_all(fd, data_);
    const std::string reason = ok ? std::string() : why();
    // Standard output belongs to the process and stays open.
    if (!is_stdout()) ::close(fd);
    if (!ok) throw OutputError("cannot write " + target_.string() + ": " + reason);
    committed_ = true;
    return;
  }
  // If the rename fails, `committed_` stays false and the destructor still removes the temporary
  // file.
  if (::rename(temp_.c_str(), to_.path.c_str()) != 0)
    throw OutputError("cannot write " + target_.string() + ": " + why());
  committed_ = true;
}

}  // namespace trekbox::sim
