#include "command.h"

#include <sys/wait.h>

#include <cstdlib>

#include "scratch_folder.h"

namespace trekbox::test {

namespace {
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
}  // namespace

CommandResult run_command(const std::string& line, const std::filesystem::path& cwd) {
  const ScratchFolder capture;
  const auto out = capture / "stdout", err = capture / "stderr";
  std::string cmd = "(" + line + ") </dev/null >" + quoted(out) + " 2>" + quoted(err);
  if (!cwd.empty()) cmd = "cd " + quoted(cwd) + " && " + cmd;
  const int rc = std::system(cmd.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(out), slurp(err)};
}

}  // namespace trekbox::test
