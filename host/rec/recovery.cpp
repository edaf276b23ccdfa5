/*
 * Turns temporary files left in a folder into finished documents. find() picks them by name and
 * returns those it could lock, each lock lasting as long as its Leftover. recover() feeds the file
 * through a BlockReader and copies the header and points into a new TrackFile, then adds the
 * footer. The old file stays on disk until remove() is called, so a recovery that throws leaves it
 * in place.
 */
#include "recovery.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "block_reader.h"

namespace trekbox::rec {

namespace fs = std::filesystem;

std::vector<std::unique_ptr<Leftover>> Leftover::find(const fs::path& folder) {
  std::vector<fs::path> names;
  std::error_code ec;
  const std::string prefix = kTemporaryPrefix, suffix = kTemporarySuffix;
  for (const auto& e : fs::directory_iterator(folder.empty() ? fs::path(".") : folder, ec)) {
    const std::string n = e.path().filename().string();
    // Strictly longer than both together: something must stand between them, and the offset given
    // to compare() cannot wrap below zero.
    if (n.size() > prefix.size() + suffix.size() && n.rfind(prefix, 0) == 0 &&
        n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0 && e.is_regular_file(ec))
      names.push_back(e.path());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::unique_ptr<Leftover>> found;
  for (const fs::path& p : names) {
    // is_regular_file() follows links, so it is O_NOFOLLOW that refuses a link with a fitting
    // name.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {  // a recorder running now writes it
      ::close(fd);
      continue;
    }
    found.push_back(std::unique_ptr<Leftover>(new Leftover(p, fd)));
  }
  return found;
}

Leftover::~Leftover() { ::close(fd_); }

void Leftover::remove() const { ::unlink(path_.c_str()); }

std::unique_ptr<Leftover::Recovered> Leftover::recover(const DocumentShape& shape, const fs::path& into,
                                                       const std::string& fallback_time) const {
  auto r = std::make_unique<Recovered>();
  BlockReader reader(shape);
  bool header = false, zero_time = false, ended = false;
  auto take = [&](const Piece& p) {
    if (ended) {
      r->left_out += p.bytes.size();
      return true;
    }
    switch (p.kind) {
      case Piece::Header:
        if (header) {  // a second document cannot be in one file
          r->left_out += p.bytes.size();
          return true;
        }
        header = true;
        r->file = std::make_unique<TrackFile>(into);
        r->file->append(p.bytes, false);
        zero_time = shape.header_time.in(p.bytes) == shape.zero_time;
        return true;
      case Piece::Point:
        // A point, footer or misfit ahead of the header makes recover() return an empty pointer;
        // no TrackFile has been created by then.
        if (!header) return false;
        r->file->append(p.bytes, false);
        {
          const Trackpoint tp = shape.read_point(p.bytes);
          // The first point whose time utc_seconds() accepts gives the header its time, written in
          // place; clearing the flag keeps later points from changing it.
          if (zero_time && utc_seconds(tp.time)) {
            r->file->overwrite(shape.header_time.at, tp.time);
            zero_time = false;
          }
          r->summary.add(tp);
        }
        return true;
      case Piece::Footer:
        if (!header) return false;
        // The footer's bytes are not copied here: the append after the reading writes one footer,
        // whether or not the device sent its own.
        r->complete = ended = true;
        return true;
      case Piece::Misfit:
        if (!header) return false;
        r->left_out += p.bytes.size();
        return true;
    }
    return false;
  };
  char buf[64 * 1024];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError("cannot read " + path_.string() + ": " + std::strerror(errno));
    if (n == 0) break;
    at += n;
    for (const Piece& p : reader.feed(std::string_view(buf, static_cast<size_t>(n))))
      if (!take(p)) return nullptr;
  }
  for (const Piece& p : reader.finish())
    if (!take(p)) return nullptr;
  if (!header) return nullptr;
  r->left_out += reader.pending().size();
  if (zero_time && !fallback_time.empty()) r->file->overwrite(shape.header_time.at, fallback_time);
  r->file->append(shape.footer, true);
  return r;
}

}  // namespace trekbox::rec
