// The image as the cross toolchain's readelf reports it: sections, symbols
// (demangled), the ELF header, and raw section bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trekbox::image {

// Runs a shell command; its standard output and exit status.
struct CommandResult {
  std::string out;
  int status = -1;
};
CommandResult run_command(const std::string& command);

struct Section {
  std::string name;
  std::string type;  // PROGBITS, NOBITS, ...
  uint32_t addr = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
  std::string flags;  // "WA", "AX", ...
  bool allocated() const { return flags.find('A') != std::string::npos; }
};

struct Symbol {
  uint32_t value = 0;  // as stored: Thumb functions carry bit 0
  uint32_t size = 0;
  std::string type;  // FUNC, OBJECT, NOTYPE, ...
  std::string bind;  // GLOBAL, LOCAL, WEAK
  std::string section;  // section index, or UND / ABS
  std::string name;  // demangled, without the parameter list
};

class ElfFile {
 public:
  // Reads `path` with readelf; throws std::runtime_error if that fails.
  static ElfFile read(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  const std::string& file_type() const { return file_type_; }  // "REL", "EXEC"
  const std::vector<Section>& sections() const { return sections_; }
  const std::vector<Symbol>& symbols() const { return symbols_; }

  const Section* section(const std::string& name) const;
  // The first defined symbol of that name (global or weak before local).
  const Symbol* symbol(const std::string& name) const;
  // All symbols of that name, defined or not.
  std::vector<const Symbol*> symbols_named(const std::string& name) const;
  // Section contents from the file.
  std::vector<uint8_t> bytes(const Section& s) const;

 private:
  std::filesystem::path path_;
  std::string file_type_;
  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
};

// text, data and bss as the toolchain's size tool reports them.
struct SizeReport {
  uint32_t text = 0, data = 0, bss = 0;
};
std::optional<SizeReport> size_of(const std::filesystem::path& elf);

uint32_t word_at(const std::vector<uint8_t>& bytes, size_t index);

}  // namespace trekbox::image
