/*
 * Loads the image twice, once parsed for its section table and once as raw bytes, rewrites
 * matching words in those bytes at the sections' file offsets, and writes them out under a
 * prefixed name.
 */
#include "image_patch.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "simchip/elf_image.h"

namespace trekbox::test {

std::filesystem::path patch_literals(const std::filesystem::path& image, const std::filesystem::path& dir,
                                     uint32_t from, uint32_t to, int* changed) {
  const simchip::ElfImage elf = simchip::ElfImage::load(image);
  std::ifstream in(image, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int n = 0;
  for (const simchip::Section& s : elf.sections()) {
    if (!s.executable || !s.has_bits) continue;
    for (uint32_t at = s.offset; at + 4 <= s.offset + s.size && at + 4 <= bytes.size(); at += 2) {
      uint32_t w;
      std::memcpy(&w, bytes.data() + at, 4);
      // Alignment counts by load address, not file offset: in a section at 0x08000102 the first
      // step is skipped and the word at offset + 2 is the first candidate.
      if (w != from || (s.address + (at - s.offset)) % 4 != 0) continue;
      std::memcpy(bytes.data() + at, &to, 4);
      ++n;
    }
  }
  if (changed != nullptr) *changed = n;
  const std::filesystem::path out = dir / ("patched-" + image.filename().string());
  std::ofstream(out, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return out;
}

}  // namespace trekbox::test
