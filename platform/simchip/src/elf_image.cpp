/*
 * Reads a 32-bit little-endian ARM ELF file into memory and answers questions about its segments,
 * sections and symbols. load() keeps the whole file, checks the header, then collects segments,
 * sections and symbols in that order, throwing on a file it cannot use. Functions are also kept in
 * a list sorted by address, which the lookup from address to function searches. Section contents
 * are views into the kept file and several lookups return pointers into the image's own tables, so
 * the image must outlive them. A separate search finds the image file on disk.
 */
#include "simchip/elf_image.h"

#include <cxxabi.h>
#include <elf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace trekbox::simchip {
namespace {

// Subtracting only after offset is known to be within the file keeps the test from wrapping. In a
// 100-byte file a 40-byte header fits at offset 60 but throws at 61. The copy is needed because an
// offset in the file need not be aligned for T.
template <typename T>
T read_at(const std::vector<uint8_t>& file, size_t offset) {
  if (offset > file.size() || file.size() - offset < sizeof(T)) throw std::runtime_error("truncated ELF file");
  T value;
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

// The length is capped at the file's end, so a string without a terminator stops there. An offset
// at or past the end gives an empty string, which load() relies on when there is no table of
// section names.
std::string string_at(const std::vector<uint8_t>& file, size_t offset) {
  if (offset >= file.size()) return {};
  const char* p = reinterpret_cast<const char*>(file.data() + offset);
  return std::string(p, strnlen(p, file.size() - offset));
}

// Drops the parameter list, so _ZN3foo3barEi becomes foo::bar and overloads share one name. A name
// that does not demangle, such as main, is kept.
std::string demangle(const std::string& name) {
  int status = 0;
  // The demangler allocates its result with malloc, so it must go back through free.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                             std::free);
  std::string plain = (status == 0 && out) ? std::string(out.get()) : name;
  if (auto paren = plain.find('('); paren != std::string::npos) plain.resize(paren);
  return plain;
}

SymbolType symbol_type(unsigned t) {
  switch (t) {
    case STT_NOTYPE: return SymbolType::kNone;
    case STT_OBJECT: return SymbolType::kObject;
    case STT_FUNC: return SymbolType::kFunction;
    case STT_SECTION: return SymbolType::kSection;
    case STT_FILE: return SymbolType::kFile;
    default: return SymbolType::kOther;
  }
}

Binding binding(unsigned b) {
  if (b == STB_GLOBAL) return Binding::kGlobal;
  if (b == STB_WEAK) return Binding::kWeak;
  return Binding::kLocal;
}

bool names(const Symbol& s, const std::string& name) { return s.name == name || s.demangled == name; }

}  // namespace

ElfImage ElfImage::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  ElfImage f;
  f.path_ = path;
  f.file_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const auto& file = f.file_;

  const auto eh = read_at<Elf32_Ehdr>(file, 0);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM)
    throw std::runtime_error(path.string() + " is not a 32-bit little-endian ARM ELF file");
  f.type_ = eh.e_type == ET_REL ? FileType::kRelocatable : eh.e_type == ET_EXEC ? FileType::kExecutable
                                                                                  : FileType::kOther;
  // Bit 0 of a code address marks Thumb state and is not part of the address.
  f.entry_ = eh.e_entry & ~1u;

  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    const auto ph = read_at<Elf32_Phdr>(file, eh.e_phoff + size_t{i} * eh.e_phentsize);
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    // Adding in size_t keeps the sum of two 32-bit fields from wrapping on a 64-bit host.
    if (size_t{ph.p_offset} + ph.p_filesz > file.size()) throw std::runtime_error("segment beyond the file's end");
    // Only the bytes present in the file are copied; the size in memory, passed last, may be
    // larger, as for zeroed data.
    f.segments_.push_back(Segment{ph.p_paddr, ph.p_vaddr,
                                  std::vector<uint8_t>(file.begin() + ph.p_offset,
                                                       file.begin() + ph.p_offset + ph.p_filesz),
                                  ph.p_memsz});
  }

  // Every header is kept, null ones included, because e_shstrndx and sh_link are indexes into this
  // table; sections_ skips the null ones and so cannot be indexed by them.
  std::vector<Elf32_Shdr> headers;
  for (unsigned i = 0; i < eh.e_shnum; ++i)
    headers.push_back(read_at<Elf32_Shdr>(file, eh.e_shoff + size_t{i} * eh.e_shentsize));
  const size_t names_at = eh.e_shstrndx < headers.size() ? headers[eh.e_shstrndx].sh_offset : file.size();
  for (const auto& sh : headers) {
    if (sh.sh_type == SHT_NULL) continue;
    f.sections_.push_back(Section{string_at(file, names_at + sh.sh_name), sh.sh_addr, sh.sh_offset, sh.sh_size,
                                  (sh.sh_flags & SHF_ALLOC) != 0, sh.sh_type != SHT_NOBITS,
                                  (sh.sh_flags & SHF_EXECINSTR) != 0, (sh.sh_flags & SHF_WRITE) != 0});
  }
  for (const auto& sh : headers) {
    if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= headers.size()) continue;
    const size_t strings = headers[sh.sh_link].sh_offset;
    // Entry 0 of a symbol table is reserved, so reading starts at the second; a table of 48 bytes
    // gives the entries at 16 and 32.
    for (uint32_t off = sizeof(Elf32_Sym); off + sizeof(Elf32_Sym) <= sh.sh_size; off += sizeof(Elf32_Sym)) {
      const auto sym = read_at<Elf32_Sym>(file, size_t{sh.sh_offset} + off);
      Symbol s;
      s.name = string_at(file, strings + sym.st_name);
      if (s.name.empty() || s.name[0] == '$') continue;  // unnamed, or a mapping symbol ($t, $d)
      s.demangled = demangle(s.name);
      s.value = sym.st_value;
      s.size = sym.st_size;
      s.type = symbol_type(ELF32_ST_TYPE(sym.st_info));
      s.function = s.type == SymbolType::kFunction;
      // A Thumb function's value has bit 0 set: value 0x08000101 gives address 0x08000100, while
      // value keeps the bit.
      s.address = s.function ? s.value & ~1u : s.value;
      s.bind = binding(ELF32_ST_BIND(sym.st_info));
      s.defined = sym.st_shndx != SHN_UNDEF;
      s.absolute = sym.st_shndx == SHN_ABS;
      // A function of size 0 covers no address, so function_at() could not match it. The copy must
      // come before the move below.
      if (s.function && s.defined && s.size > 0) f.functions_.push_back(s);
      f.symbols_.push_back(std::move(s));
    }
  }
  std::sort(f.functions_.begin(), f.functions_.end(),
            [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
  return f;
}

const Section* ElfImage::section(const std::string& name) const {
  for (const auto& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

// The first defined global or weak match wins, even when a local one comes earlier in the table;
// otherwise the first local one is returned.
std::optional<Symbol> ElfImage::symbol(const std::string& name) const {
  const Symbol* local = nullptr;
  for (const auto& s : symbols_) {
    if (!s.defined || !names(s, name)) continue;
    if (s.bind != Binding::kLocal) return s;
    if (!local) local = &s;
  }
  if (local) return *local;
  return std::nullopt;
}

// Undefined symbols are included here, unlike in symbol().
std::vector<const Symbol*> ElfImage::symbols_named(const std::string& name) const {
  std::vector<const Symbol*> found;
  for (const auto& s : symbols_)
    if (names(s, name)) found.push_back(&s);
  return found;
}

// Empty for a section that has no bytes in the file or runs past its end.
std::span<const uint8_t> ElfImage::bytes(const Section& s) const {
  if (!s.has_bits || s.offset > file_.size() || file_.size() - s.offset < s.size) return {};
  return std::span(file_).subspan(s.offset, s.size);
}

// Finds the first function starting after the address and steps back one. A function at 0x100 of
// size 0x10 matches 0x10F but not 0x110; a gap between functions gives nullptr.
const Symbol* ElfImage::function_at(uint32_t address) const {
  address &= ~1u;
  auto it = std::upper_bound(functions_.begin(), functions_.end(), address,
                             [](uint32_t a, const Symbol& f) { return a < f.address; });
  if (it == functions_.begin()) return nullptr;
  --it;
  return address < it->address + it->size ? &*it : nullptr;
}

// A non-empty TREKBOX_IMAGE wins and is returned without checking that the file exists. Next comes
// the file directly in image_dir, then the first match below it, in no fixed order; an empty path
// means nothing was found.
std::filesystem::path find_image(const std::filesystem::path& image_dir) {
  namespace fs = std::filesystem;
  if (const char* env = std::getenv("TREKBOX_IMAGE"); env && *env) return fs::path(env);
  std::error_code ec;
  if (fs::is_regular_file(image_dir / "trekbox.elf", ec)) return image_dir / "trekbox.elf";
  if (!fs::is_directory(image_dir, ec)) return {};
  for (auto it = fs::recursive_directory_iterator(image_dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename() == "trekbox.elf" && it->is_regular_file(ec)) return it->path();
  return {};
}

}  // namespace trekbox::simchip
