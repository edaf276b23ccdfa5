#include "simchip/elf_image.h"

#include <algorithm>

#include <cxxabi.h>
#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace simchip {
namespace {

template <typename T>
T read_at(const std::vector<uint8_t>& file, size_t offset) {
  if (offset + sizeof(T) > file.size()) throw std::runtime_error("truncated ELF file");
  T value;
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

std::string demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  std::string plain = (status == 0 && out) ? std::string(out.get()) : name;
  if (auto paren = plain.find('('); paren != std::string::npos) plain.resize(paren);
  return plain;
}

}  // namespace

ElfImage ElfImage::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  auto eh = read_at<Elf32_Ehdr>(file, 0);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM)
    throw std::runtime_error(path.string() + " is not a 32-bit little-endian ARM ELF file");

  ElfImage image;
  image.path_ = path;
  image.entry_ = eh.e_entry & ~1u;

  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    auto ph = read_at<Elf32_Phdr>(file, eh.e_phoff + size_t{i} * eh.e_phentsize);
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    if (size_t{ph.p_offset} + ph.p_filesz > file.size()) throw std::runtime_error("bad segment");
    Segment seg;
    seg.load_address = ph.p_paddr;
    seg.run_address = ph.p_vaddr;
    seg.bytes.assign(file.begin() + ph.p_offset, file.begin() + ph.p_offset + ph.p_filesz);
    seg.memory_size = ph.p_memsz;
    image.segments_.push_back(std::move(seg));
  }

  std::vector<Elf32_Shdr> shdrs;
  for (unsigned i = 0; i < eh.e_shnum; ++i)
    shdrs.push_back(read_at<Elf32_Shdr>(file, eh.e_shoff + size_t{i} * eh.e_shentsize));
  auto section_name = [&](uint32_t name_offset) {
    if (eh.e_shstrndx >= shdrs.size()) return std::string();
    size_t at = size_t{shdrs[eh.e_shstrndx].sh_offset} + name_offset;
    if (at >= file.size()) return std::string();
    return std::string(reinterpret_cast<const char*>(file.data() + at),
                       strnlen(reinterpret_cast<const char*>(file.data() + at), file.size() - at));
  };

  for (const auto& sh : shdrs) {
    if (sh.sh_type == SHT_NULL) continue;
    image.sections_.push_back(Section{section_name(sh.sh_name), sh.sh_addr, sh.sh_size,
                                      (sh.sh_flags & SHF_ALLOC) != 0, sh.sh_type != SHT_NOBITS,
                                      (sh.sh_flags & SHF_EXECINSTR) != 0,
                                      (sh.sh_flags & SHF_WRITE) != 0});
    if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= shdrs.size()) continue;
    const auto& strtab = shdrs[sh.sh_link];
    for (uint32_t off = 0; off + sizeof(Elf32_Sym) <= sh.sh_size; off += sizeof(Elf32_Sym)) {
      auto sym = read_at<Elf32_Sym>(file, size_t{sh.sh_offset} + off);
      unsigned type = ELF32_ST_TYPE(sym.st_info);
      if (sym.st_name == 0 || sym.st_shndx == SHN_UNDEF) continue;
      if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
      size_t at = size_t{strtab.sh_offset} + sym.st_name;
      if (at >= file.size()) continue;
      std::string name(reinterpret_cast<const char*>(file.data() + at),
                       strnlen(reinterpret_cast<const char*>(file.data() + at), file.size() - at));
      if (name.empty() || name[0] == '$') continue;  // mapping symbols ($t, $d)
      Symbol s{name, demangle(name), type == STT_FUNC ? (sym.st_value & ~1u) : sym.st_value,
               sym.st_size, type == STT_FUNC};
      // Global symbols win over local ones of the same name.
      bool global = ELF32_ST_BIND(sym.st_info) != STB_LOCAL;
      if (global || !image.by_name_.count(name)) image.by_name_[name] = s;
      if (global || !image.by_demangled_.count(s.demangled)) image.by_demangled_[s.demangled] = s;
      if (s.function && s.size > 0) image.functions_.push_back(s);
    }
  }
  std::sort(image.functions_.begin(), image.functions_.end(),
            [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
  return image;
}

const Symbol* ElfImage::function_at(uint32_t address) const {
  address &= ~1u;
  auto it = std::upper_bound(functions_.begin(), functions_.end(), address,
                             [](uint32_t a, const Symbol& f) { return a < f.address; });
  if (it == functions_.begin()) return nullptr;
  --it;
  return address < it->address + it->size ? &*it : nullptr;
}

std::optional<Symbol> ElfImage::symbol(const std::string& name) const {
  if (auto it = by_name_.find(name); it != by_name_.end()) return it->second;
  if (auto it = by_demangled_.find(name); it != by_demangled_.end()) return it->second;
  return std::nullopt;
}

const Section* ElfImage::section(const std::string& name) const {
  for (const auto& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

std::filesystem::path find_image(const std::filesystem::path& image_dir) {
  namespace fs = std::filesystem;
  if (const char* env = std::getenv("TREKBOX_IMAGE"); env && *env) return fs::path(env);
  std::error_code ec;
  if (fs::is_regular_file(image_dir / "trekbox.elf", ec)) return image_dir / "trekbox.elf";
  if (!fs::is_directory(image_dir, ec)) return {};
  for (auto it = fs::recursive_directory_iterator(image_dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == "trekbox.elf" && it->is_regular_file(ec)) return it->path();
  }
  return {};
}

}  // namespace simchip
