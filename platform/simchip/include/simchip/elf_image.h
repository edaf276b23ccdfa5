// A 32-bit little-endian ARM ELF file as the emulated core's loader, the bench
// and the image checks read it: loadable segments, sections, the symbol table
// (C++ names demangled) and section contents. An image or an object file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace trekbox::simchip {

enum class FileType { kRelocatable, kExecutable, kOther };

struct Segment {
  uint32_t load_address;  // where the bytes lie in flash (LMA)
  uint32_t run_address;   // where the start-up code puts them (VMA)
  std::vector<uint8_t> bytes;
  uint32_t memory_size;   // >= bytes.size(); the rest is zero-initialised
};

struct Section {
  std::string name;
  uint32_t address = 0;
  uint32_t offset = 0;  // in the file
  uint32_t size = 0;
  bool allocated = false;
  bool has_bits = false;  // false for .bss-like sections
  bool executable = false;
  bool writable = false;
};

enum class Binding { kLocal, kGlobal, kWeak };
enum class SymbolType { kNone, kObject, kFunction, kSection, kFile, kOther };

struct Symbol {
  std::string name;       // as stored (C++ names mangled)
  std::string demangled;  // without the parameter list, e.g. "Output_UpdateFromFix"
  uint32_t address = 0;   // what it names: a function's first instruction, Thumb bit cleared
  uint32_t size = 0;
  bool function = false;
  uint32_t value = 0;     // as stored: a Thumb function carries bit 0
  SymbolType type = SymbolType::kNone;
  Binding bind = Binding::kLocal;
  bool defined = false;   // false for references to other objects
  bool absolute = false;  // a value, not an address in a section
};

class ElfImage {
 public:
  // Throws std::runtime_error when the file is missing, truncated or not a
  // 32-bit little-endian ARM ELF file.
  static ElfImage load(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  FileType type() const { return type_; }
  uint32_t entry() const { return entry_; }  // Thumb bit cleared
  const std::vector<Segment>& segments() const { return segments_; }
  const std::vector<Section>& sections() const { return sections_; }
  // Every symbol, in table order (mapping symbols such as $t and $d left out).
  const std::vector<Symbol>& symbols() const { return symbols_; }

  const Section* section(const std::string& name) const;
  // The defined symbol of that exact or demangled name, a global or weak one
  // before a local one.
  std::optional<Symbol> symbol(const std::string& name) const;
  // Every symbol of that exact or demangled name, defined or not.
  std::vector<const Symbol*> symbols_named(const std::string& name) const;
  // A section's contents as the file holds them (empty for .bss-like sections).
  std::span<const uint8_t> bytes(const Section& section) const;
  // The function whose code holds `address` (Thumb bit ignored), or nullptr.
  const Symbol* function_at(uint32_t address) const;

 private:
  std::filesystem::path path_;
  std::vector<uint8_t> file_;
  FileType type_ = FileType::kOther;
  uint32_t entry_ = 0;
  std::vector<Segment> segments_;
  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
  std::vector<Symbol> functions_;  // defined, sized, by address
};

// The image that the tests and the bench run: $TREKBOX_IMAGE if set, else
// trekbox.elf in `image_dir` or anywhere below it. Empty if none is found.
std::filesystem::path find_image(const std::filesystem::path& image_dir);

}  // namespace trekbox::simchip
