// The cross toolchain's own tools, run by the image checks: the size report,
// and any command with its output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace trekbox::image {

// Runs a shell command; its standard output and exit status.
struct CommandResult {
  std::string out;
  int status = -1;
};
CommandResult run_command(const std::string& command);

// text, data and bss as the toolchain's size tool reports them.
struct SizeReport {
  uint32_t text = 0, data = 0, bss = 0;
};
std::optional<SizeReport> size_of(const std::filesystem::path& elf);

// The little-endian word at `index` (in words) of a section's bytes.
uint32_t word_at(std::span<const uint8_t> bytes, size_t index);

}  // namespace trekbox::image
