/*
 * Gets section sizes by running the cross toolchain's size tool on an ELF and splitting the second
 * line of its output, and puts words together from a section's bytes. A run that fails or prints
 * too little gives an empty result, while an index past the end throws.
 */
#include "toolchain.h"

#include "command.h"

#include <sstream>
#include <stdexcept>
#include <vector>

namespace trekbox::test {

namespace {

std::vector<std::string> split_words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace

std::optional<SizeReport> size_of(const std::filesystem::path& elf) {
  const auto r = run_command(std::string(TREKBOX_ARM_SIZE) + " " + quoted(elf));
  if (r.status != 0) return std::nullopt;
  std::istringstream in(r.out);
  std::string line;
  std::getline(in, line);  // header
  if (!std::getline(in, line)) return std::nullopt;
  auto w = split_words(line);
  if (w.size() < 3) return std::nullopt;
  return SizeReport{static_cast<uint32_t>(std::stoul(w[0])), static_cast<uint32_t>(std::stoul(w[1])),
                    static_cast<uint32_t>(std::stoul(w[2]))};
}

uint32_t word_at(std::span<const uint8_t> b, size_t index) {
  const size_t i = index * 4;
  // Index 2 needs bytes 8 to 11, so 11 bytes throw and 12 pass.
  if (i + 4 > b.size()) throw std::out_of_range("word beyond the section's end");
  return static_cast<uint32_t>(b[i]) | static_cast<uint32_t>(b[i + 1]) << 8 |
         static_cast<uint32_t>(b[i + 2]) << 16 | static_cast<uint32_t>(b[i + 3]) << 24;
}

}  // namespace trekbox::test
