#include "simchip/elf_image.h"

#include <cxxabi.h>
#include <elf.h>

#include <algorithm>
#include <cstdio>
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

// A string of a string table: from `offset` within the table's bytes, up to
// its NUL or the table's end.
std::string string_at(const std::vector<uint8_t>& file, const Elf32_Shdr& table, uint32_t offset) {
  if (offset >= table.sh_size) return {};
  const char* p = reinterpret_cast<const char*>(file.data() + table.sh_offset + offset);
  return std::string(p, strnlen(p, table.sh_size - offset));
}

[[noreturn]] void refuse(const std::string& why) { throw std::runtime_error(why); }

// A table of `count` entries of `entry_size` bytes at `offset`, checked against
// the file: entries of the size the format has, and all of them inside it.
void check_table(const std::vector<uint8_t>& file, const char* what, uint32_t offset, uint32_t count,
                 uint32_t entry_size, uint32_t expected_size) {
  if (count == 0) return;
  if (entry_size != expected_size)
    refuse(std::string(what) + "'s entries are " + std::to_string(entry_size) + " bytes, not " +
           std::to_string(expected_size));
  if (offset > file.size() || (file.size() - offset) / entry_size < count)
    refuse(std::string(what) + " lies beyond the file's end");
}

// A demangled name can be exponentially longer than the mangled one (each
// back-reference may repeat everything before it), and the demangler builds it
// whole. A name is demangled only where its length, doubled for every
// character that may start a back-reference or a pack expansion, stays within
// kDemangledLimit; any other keeps its mangled form. Counting the letters of
// identifiers too only overestimates.
constexpr size_t kDemangledLimit = 1 << 20;

bool demangling_bounded(const std::string& name) {
  size_t bound = name.size() * 32;  // a builtin type's letter or an abbreviation such as Ss grows that much
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool may_repeat = c == 'S' || c == 'T' || (c == 'D' && i + 1 < name.size() && name[i + 1] == 'p');
    if (!may_repeat) continue;
    bound *= 2;
    if (bound > kDemangledLimit) return false;
  }
  return true;
}

std::string demangle(const std::string& name) {
  if (!name.starts_with("_Z") || !demangling_bounded(name)) return name;
  int status = 0;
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
  f.entry_ = eh.e_entry & ~1u;

  check_table(file, "the program header table", eh.e_phoff, eh.e_phnum, eh.e_phentsize, sizeof(Elf32_Phdr));
  check_table(file, "the section header table", eh.e_shoff, eh.e_shnum, eh.e_shentsize, sizeof(Elf32_Shdr));

  size_t segment_bytes = 0;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    const auto ph = read_at<Elf32_Phdr>(file, eh.e_phoff + size_t{i} * sizeof(Elf32_Phdr));
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    if (size_t{ph.p_offset} + ph.p_filesz > file.size()) refuse("segment beyond the file's end");
    if (ph.p_memsz < ph.p_filesz) refuse("a segment holds more bytes than its size in memory");
    // Each segment's bytes are copied: together they are no more than the file.
    segment_bytes += ph.p_filesz;
    if (segment_bytes > file.size()) refuse("the segments hold more bytes than the file");
    f.segments_.push_back(Segment{ph.p_paddr, ph.p_vaddr,
                                  std::vector<uint8_t>(file.begin() + ph.p_offset,
                                                       file.begin() + ph.p_offset + ph.p_filesz),
                                  ph.p_memsz});
  }
  // Where they are loaded (flash) and where they run, no two segments share a byte.
  for (size_t i = 0; i < f.segments_.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      const Segment& a = f.segments_[i];
      const Segment& b = f.segments_[j];
      const auto overlap = [](uint64_t a0, uint64_t an, uint64_t b0, uint64_t bn) {
        return an > 0 && bn > 0 && a0 < b0 + bn && b0 < a0 + an;
      };
      if (overlap(a.load_address, a.bytes.size(), b.load_address, b.bytes.size()) ||
          overlap(a.run_address, a.memory_size, b.run_address, b.memory_size)) {
        char where[96];
        std::snprintf(where, sizeof where, "the segments at 0x%08x and 0x%08x overlap", b.run_address,
                      a.run_address);
        refuse(where);
      }
    }
  }

  std::vector<Elf32_Shdr> headers;
  for (unsigned i = 0; i < eh.e_shnum; ++i)
    headers.push_back(read_at<Elf32_Shdr>(file, eh.e_shoff + size_t{i} * sizeof(Elf32_Shdr)));
  // A section's bytes (string and symbol tables are read from them) lie in the file.
  const auto in_file = [&](const Elf32_Shdr& sh) {
    return sh.sh_type == SHT_NOBITS || (sh.sh_offset <= file.size() && file.size() - sh.sh_offset >= sh.sh_size);
  };
  for (const auto& sh : headers)
    if (sh.sh_type != SHT_NULL && (sh.sh_type == SHT_SYMTAB || sh.sh_type == SHT_STRTAB) && !in_file(sh))
      refuse("a section lies beyond the file's end");
  // Names are copied out of the string tables, and a table's string can be
  // named by any number of entries: their sum is bounded by the file's size.
  const size_t name_budget = 16 * file.size() + (size_t{1} << 20);
  size_t names_taken = 0;
  const auto take = [&](size_t bytes) {
    names_taken += bytes;
    if (names_taken > name_budget) refuse("its names add up to more than 16 times the file's size");
  };
  const Elf32_Shdr no_table{};
  const Elf32_Shdr& section_names =
      eh.e_shstrndx < headers.size() && headers[eh.e_shstrndx].sh_type == SHT_STRTAB ? headers[eh.e_shstrndx]
                                                                                     : no_table;
  for (const auto& sh : headers) {
    if (sh.sh_type == SHT_NULL) continue;
    std::string name = string_at(file, section_names, sh.sh_name);
    take(name.size());
    f.sections_.push_back(Section{std::move(name), sh.sh_addr, sh.sh_offset, sh.sh_size,
                                  (sh.sh_flags & SHF_ALLOC) != 0, sh.sh_type != SHT_NOBITS,
                                  (sh.sh_flags & SHF_EXECINSTR) != 0, (sh.sh_flags & SHF_WRITE) != 0});
  }
  // The symbol table (a file has one; further ones would only repeat entries).
  const auto symtab = std::find_if(headers.begin(), headers.end(), [&](const Elf32_Shdr& sh) {
    return sh.sh_type == SHT_SYMTAB && sh.sh_link < headers.size() && headers[sh.sh_link].sh_type == SHT_STRTAB;
  });
  if (symtab != headers.end()) {
    const Elf32_Shdr& sh = *symtab;
    const Elf32_Shdr& strings = headers[sh.sh_link];
    for (uint32_t off = sizeof(Elf32_Sym); off <= sh.sh_size && sh.sh_size - off >= sizeof(Elf32_Sym);
         off += sizeof(Elf32_Sym)) {
      const auto sym = read_at<Elf32_Sym>(file, size_t{sh.sh_offset} + off);
      Symbol s;
      s.name = string_at(file, strings, sym.st_name);
      if (s.name.empty() || s.name[0] == '$') continue;  // unnamed, or a mapping symbol ($t, $d)
      take(s.name.size());
      s.demangled = demangle(s.name);
      take(s.demangled.size());
      s.value = sym.st_value;
      s.size = sym.st_size;
      s.type = symbol_type(ELF32_ST_TYPE(sym.st_info));
      s.function = s.type == SymbolType::kFunction;
      s.address = s.function ? s.value & ~1u : s.value;
      s.bind = binding(ELF32_ST_BIND(sym.st_info));
      s.defined = sym.st_shndx != SHN_UNDEF;
      s.absolute = sym.st_shndx == SHN_ABS;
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

const Symbol* ElfImage::function_at(uint32_t address) const {
  address &= ~1u;
  auto it = std::upper_bound(functions_.begin(), functions_.end(), address,
                             [](uint32_t a, const Symbol& f) { return a < f.address; });
  if (it == functions_.begin()) return nullptr;
  --it;
  return address - it->address < it->size ? &*it : nullptr;  // no wrap past 0xFFFFFFFF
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
