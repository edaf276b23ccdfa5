// The firmware image as the chip's flash would hold it: loadable segments,
// section sizes for the footprint, and the symbol table for the harness to find
// functions and globals by name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace simchip {

struct Segment {
  uint32_t load_address;  // where the bytes lie in flash (LMA)
  uint32_t run_address;   // where the start-up code puts them (VMA)
  std::vector<uint8_t> bytes;
  uint32_t memory_size;   // >= bytes.size(); the rest is zero-initialised
};

struct Section {
  std::string name;
  uint32_t address;
  uint32_t size;
  bool allocated;
  bool has_bits;  // false for .bss-like sections
  bool executable;
  bool writable;
};

struct Symbol {
  std::string name;       // as in the image (possibly mangled)
  std::string demangled;  // without parameter list, e.g. "Output_UpdateFromFix"
  uint32_t address;       // Thumb bit cleared for functions
  uint32_t size;
  bool function;
};

class ElfImage {
 public:
  // Throws std::runtime_error when the file is missing or not a 32-bit ARM ELF.
  static ElfImage load(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  const std::vector<Segment>& segments() const { return segments_; }
  const std::vector<Section>& sections() const { return sections_; }
  uint32_t entry() const { return entry_; }

  // Finds a symbol by its exact name, else by its demangled name (so a C++
  // function is found under its plain name).
  std::optional<Symbol> symbol(const std::string& name) const;
  const Section* section(const std::string& name) const;
  // The function whose code holds `address` (Thumb bit ignored), or nullptr.
  const Symbol* function_at(uint32_t address) const;

 private:
  std::filesystem::path path_;
  std::vector<Segment> segments_;
  std::vector<Section> sections_;
  std::map<std::string, Symbol> by_name_;
  std::map<std::string, Symbol> by_demangled_;
  std::vector<Symbol> functions_;  // by address
  uint32_t entry_ = 0;
};

// The image that the tests and the report measure: $TREKBOX_IMAGE if set, else
// trekbox.elf in `image_dir` or anywhere below it. Empty if none is found.
std::filesystem::path find_image(const std::filesystem::path& image_dir);

}  // namespace simchip
