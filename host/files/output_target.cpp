#include "output_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace trekbox::files {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const fs::path& name, const std::string& why) {
  throw TargetError("cannot write " + name.string() + ": " + why);
}

// A link in /proc (what /dev/stdout and /dev/fd/N lead to) names an open
// descriptor, not a path: its "target" may be "pipe:[123]" or a file that the
// shell opened for appending.
bool names_a_descriptor(const fs::path& link) {
  const std::string s = link.lexically_normal().string();
  return s.starts_with("/proc/");
}

}  // namespace

OutputTarget resolve_output(const fs::path& name) {
  if (name.empty()) throw TargetError("output file name is empty");
  fs::path at = name;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) fail(name, std::strerror(errno));
      break;  // nothing there yet: a new file
    }
    if (S_ISLNK(st.st_mode)) {
      if (hops >= 40) fail(name, "too many levels of symbolic links");
      std::error_code ec;
      const fs::path parent = fs::weakly_canonical(fs::absolute(at).parent_path(), ec);
      if (names_a_descriptor(parent / at.filename())) {
        // Opened afresh through the link, as the shell's redirection leads.
        return {OutputTarget::Kind::WriteThrough, name};
      }
      const fs::path to = fs::read_symlink(at, ec);
      if (ec) fail(name, ec.message());
      at = to.is_absolute() ? to : parent / to;
      continue;
    }
    if (S_ISDIR(st.st_mode)) fail(name, "it is a directory");
    if (!S_ISREG(st.st_mode)) return {OutputTarget::Kind::WriteThrough, name};
    break;
  }
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(at), ec);
  if (ec) resolved = fs::absolute(at).lexically_normal();
  return {OutputTarget::Kind::Replace, resolved};
}

bool same_output(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  try {
    const OutputTarget ta = resolve_output(a), tb = resolve_output(b);
    if (ta.kind == OutputTarget::Kind::Replace && tb.kind == OutputTarget::Kind::Replace)
      return ta.path == tb.path;
  } catch (const TargetError&) {
    return false;  // each is refused on its own when opened
  }
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

int open_write_through(const OutputTarget& target) {
  struct stat st {};
  // A regular file behind a descriptor's name is the shell's `>` or `>>`:
  // appending writes after what is there, and `>` left nothing.
  const bool regular = ::stat(target.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  return ::open(target.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | (regular ? O_APPEND : 0));
}

}  // namespace trekbox::files
