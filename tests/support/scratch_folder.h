// Test helpers for files: a fresh folder removed afterwards, and a file's bytes.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace trekbox::test {

// Owns one folder on disk from construction to destruction, and can't be copied because the first
// copy destroyed would delete the folder under the other.
class ScratchFolder {
 public:
  ScratchFolder() {
    // mkdtemp overwrites the six X in place, so it needs a writable buffer; path_ copies the
    // result before t goes away.
    std::string t = (std::filesystem::temp_directory_path() / "trekbox-test-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~ScratchFolder() { std::filesystem::remove_all(path_); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // The names of the entries, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::filesystem::path path_;
};

inline std::string slurp(const std::filesystem::path& p) {
  // Binary mode keeps line endings as stored. An empty file, or one that can't be opened, gives an
  // empty string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace trekbox::test
