// The cross toolchain's size report, read by the image checks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace trekbox::test {

// text, data and bss as the toolchain's size tool reports them.
struct SizeReport {
  uint32_t text = 0, data = 0, bss = 0;
};
std::optional<SizeReport> size_of(const std::filesystem::path& elf);

// The little-endian word at `index` (in words) of a section's bytes.
uint32_t word_at(std::span<const uint8_t> bytes, size_t index);

}  // namespace trekbox::test
