// A shell command line run to its end, for tests that drive programs (the
// tool, the GPX readers) as a user would.
#pragma once

#include <filesystem>
#include <string>

namespace trekbox::test {

struct CommandResult {
  int status = -1;  // the exit status; -1 if it did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// `p` in single quotes, for a command line (p holds no single quote).
std::string quoted(const std::filesystem::path& p);

// Runs `line` with /bin/sh in `cwd` (the current folder if empty); standard
// input from /dev/null unless the line redirects it.
CommandResult run_command(const std::string& line, const std::filesystem::path& cwd = {});

}  // namespace trekbox::test
