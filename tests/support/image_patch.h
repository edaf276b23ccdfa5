// A copy of the flashed image with its code's literal pool words changed: each
// word of the executable sections that holds `from` holds `to` in the copy, so
// that the code naming one object names another (the symbols and the debug
// information stay as they were).
#pragma once

#include <cstdint>
#include <filesystem>

namespace trekbox::test {

// The copy, written into `dir`; how many words changed in `changed`.
std::filesystem::path patch_literals(const std::filesystem::path& image, const std::filesystem::path& dir,
                                     uint32_t from, uint32_t to, int* changed = nullptr);

}  // namespace trekbox::test
