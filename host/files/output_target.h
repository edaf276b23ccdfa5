// Where an output's bytes go when a tool is given a file name: the name's
// symbolic links are followed, and only a regular file (or none yet) is
// replaced, by renaming a finished file onto it. Everything else that is there
// (a terminal, /dev/null, a FIFO, a device, a descriptor named through
// /dev/stdout or /proc/self/fd) is written through, never renamed onto, even
// by root. Both host tools decide this here.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace trekbox::files {

// A name that cannot be an output (a folder, a loop of links, ...); what()
// names it and says why.
struct TargetError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct OutputTarget {
  enum class Kind {
    Replace,      // a regular file or nothing yet: a finished file is renamed onto `path`
    WriteThrough  // open `path` for writing (O_APPEND for a regular file) and write into it
  };
  Kind kind = Kind::Replace;
  // Replace: the file itself, links resolved, absolute, so that two names of
  // one file compare equal. WriteThrough: the name to open.
  std::filesystem::path path;
};

// Throws TargetError.
OutputTarget resolve_output(const std::filesystem::path& name);

// Two output names lead to one file: the same file once links are followed
// (also one not made yet), or the same thing written through (/dev/stdout and
// the file standard output is redirected into, say).
bool same_output(const std::filesystem::path& a, const std::filesystem::path& b);

// Opens a WriteThrough target for writing; returns the descriptor, or -1
// with errno set.
int open_write_through(const OutputTarget& target);

}  // namespace trekbox::files
