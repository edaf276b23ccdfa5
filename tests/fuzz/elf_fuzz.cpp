// libFuzzer entry for the ELF reader (`--image`): one input is one file. A
// refusal is an answer; a crash, a sanitizer report, or an allocation or a
// resident size beyond the limits run_file_fuzzer sets is a finding. What it
// reads is also looked up, as a halt and the debugger do.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "simchip/elf_image.h"

namespace {

// One scratch file per process, removed at exit.
const std::filesystem::path& input_path() {
  static const std::filesystem::path path = [] {
    std::string t = (std::filesystem::temp_directory_path() / "trekbox-elf-fuzz-XXXXXX").string();
    const int fd = ::mkstemp(t.data());
    if (fd < 0) std::abort();
    ::close(fd);
    std::atexit([] { std::filesystem::remove(input_path()); });
    return std::filesystem::path(t);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(input_path().c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  try {
    const auto image = trekbox::simchip::ElfImage::load(input_path());
    for (const auto& s : image.symbols()) {
      if (image.function_at(s.address) == nullptr && s.function && s.defined && s.size > 0) std::abort();
    }
    (void)image.symbol("main");
    for (const auto& section : image.sections()) (void)image.bytes(section);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
