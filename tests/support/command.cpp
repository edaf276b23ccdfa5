#include "command.h"

#include <sys/wait.h>

#include <cstdlib>

#include "scratch_folder.h"

namespace trekbox::test {

// Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on a literal
// plus a string.
std::string quoted(const std::filesystem::path& p) {
  std::string q(1, '\'');
  q += p.string();
  q += '\'';
  return q;
}

CommandResult run_command(const std::string& line, const std::filesystem::path& cwd) {
  const ScratchFolder capture;
  const auto out = capture / "stdout", err = capture / "stderr";
  std::string cmd;
  if (!cwd.empty()) cmd.append("cd ").append(quoted(cwd)).append(" && ");
  cmd.append("(").append(line).append(") </dev/null >").append(quoted(out));
  cmd.append(" 2>").append(quoted(err));
  const int rc = std::system(cmd.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(out), slurp(err)};
}

}  // namespace trekbox::test
