#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace trekbox {

namespace {
std::string why() { return std::strerror(errno); }
}  // namespace

PendingFile::PendingFile(std::filesystem::path target) : target_(std::move(target)) {
  if (target_.empty()) throw OutputError("output file name is empty");
  std::error_code ec;
  if (std::filesystem::is_directory(target_, ec))
    throw OutputError("cannot write " + target_.string() + ": it is a directory");
  std::filesystem::path dir = target_.parent_path();
  if (dir.empty()) dir = ".";
  std::string hidden(1, '.');
  hidden.append(target_.filename().string());
  hidden.append(".XXXXXX");
  const std::string pattern = (dir / hidden).string();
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
  const int fd = ::open(temp_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw OutputError("cannot write " + target_.string() + ": " + why());
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string reason = why();
      ::close(fd);
      throw OutputError("cannot write " + target_.string() + ": " + reason);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw OutputError("cannot write " + target_.string() + ": " + why());
}

void PendingFile::commit() {
  if (committed_) return;
  if (::rename(temp_.c_str(), target_.c_str()) != 0)
    throw OutputError("cannot write " + target_.string() + ": " + why());
  committed_ = true;
}

}  // namespace trekbox
