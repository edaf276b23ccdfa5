// The ELF reader on hostile files: patched copies of the real image and small
// files made here, each refused with one sentence or read in bounded memory,
// and the lookups on names and addresses that the halts and the debugger use.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "scratch_folder.h"
#include "simchip/elf_image.h"

namespace trekbox::test {
namespace {

using simchip::ElfImage;

std::string real_image() {
  const std::string path = simchip::find_image(TREKBOX_IMAGE_DIR).string();
  EXPECT_FALSE(path.empty());
  return slurp(path);
}

template <typename T>
void put(std::string& file, size_t offset, T value) {
  file.replace(offset, sizeof value, reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
T get(const std::string& file, size_t offset) {
  T value;
  std::memcpy(&value, file.data() + offset, sizeof value);
  return value;
}

// A small relocatable ARM file with one symbol table: `names` are its string
// table's bytes after the leading NUL, each symbol (name offset, value, size)
// a function of the first section.
struct SymbolEntry {
  uint32_t name;
  uint32_t value;
  uint32_t size;
};
std::string small_file(const std::string& names, const std::vector<SymbolEntry>& symbols) {
  const std::string shstrtab = std::string("\0.symtab\0.strtab\0.shstrtab\0", 27);
  const std::string strtab = std::string(1, '\0') + names;
  std::string symtab(sizeof(Elf32_Sym), '\0');
  for (const SymbolEntry& s : symbols) {
    Elf32_Sym sym{};
    sym.st_name = s.name;
    sym.st_value = s.value;
    sym.st_size = s.size;
    sym.st_info = ELF32_ST_INFO(STB_GLOBAL, STT_FUNC);
    sym.st_shndx = 1;
    symtab.append(reinterpret_cast<const char*>(&sym), sizeof sym);
  }
  Elf32_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS32;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_REL;
  eh.e_machine = EM_ARM;
  eh.e_version = EV_CURRENT;
  eh.e_ehsize = sizeof eh;
  eh.e_shentsize = sizeof(Elf32_Shdr);
  eh.e_shnum = 4;
  eh.e_shstrndx = 3;
  std::string file(sizeof eh, '\0');
  const auto add = [&file](const std::string& bytes) {
    const auto at = static_cast<uint32_t>(file.size());
    file += bytes;
    return at;
  };
  Elf32_Shdr sh[4]{};
  sh[1].sh_name = 1;
  sh[1].sh_type = SHT_SYMTAB;
  sh[1].sh_offset = add(symtab);
  sh[1].sh_size = static_cast<uint32_t>(symtab.size());
  sh[1].sh_link = 2;
  sh[1].sh_entsize = sizeof(Elf32_Sym);
  sh[2].sh_name = 9;
  sh[2].sh_type = SHT_STRTAB;
  sh[2].sh_offset = add(strtab);
  sh[2].sh_size = static_cast<uint32_t>(strtab.size());
  sh[3].sh_name = 17;
  sh[3].sh_type = SHT_STRTAB;
  sh[3].sh_offset = add(shstrtab);
  sh[3].sh_size = static_cast<uint32_t>(shstrtab.size());
  eh.e_shoff = add(std::string(reinterpret_cast<const char*>(sh), sizeof sh));
  file.replace(0, sizeof eh, reinterpret_cast<const char*>(&eh), sizeof eh);
  return file;
}

ElfImage load(const ScratchFolder& dir, const std::string& bytes) {
  std::ofstream(dir / "f.elf", std::ios::binary) << bytes;
  return ElfImage::load(dir / "f.elf");
}

struct Hostile {
  const char* name;
  std::string bytes;
  const char* why;  // in the refusal
};

// Files whose tables, segments or names do not hold together: each refused
// with why, read in bounded time and memory (a zero entry size once read one
// header 65,535 times, copying its segment each time).
TEST(ElfReader, HostileFilesAreRefusedWithTheirReason) {
  const std::string image = real_image();
  ASSERT_GT(image.size(), sizeof(Elf32_Ehdr));
  const auto eh = get<Elf32_Ehdr>(image, 0);
  ASSERT_GE(eh.e_phnum, 2);
  const size_t second_segment = eh.e_phoff + sizeof(Elf32_Phdr);
  const auto patched = [&image](auto&&... fields) {
    std::string copy = image;
    (put(copy, fields.first, fields.second), ...);
    return copy;
  };
  using U16 = std::pair<size_t, uint16_t>;
  using U32 = std::pair<size_t, uint32_t>;
  const uint32_t symtab_header = [&] {
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
      const size_t at = eh.e_shoff + size_t{i} * sizeof(Elf32_Shdr);
      if (get<Elf32_Shdr>(image, at).sh_type == SHT_SYMTAB) return static_cast<uint32_t>(at);
    }
    return 0u;
  }();
  ASSERT_NE(symtab_header, 0u);
  const auto first_filesz = get<Elf32_Phdr>(image, eh.e_phoff).p_filesz;
  // One long name that every symbol of a large table names.
  std::vector<SymbolEntry> sharing(8192, SymbolEntry{1, 0x100, 4});
  const Hostile cases[] = {
      {"zero program header size", patched(U16{offsetof(Elf32_Ehdr, e_phentsize), 0},
                                           U16{offsetof(Elf32_Ehdr, e_phnum), 65535}),
       "the program header table's entries are 0 bytes, not 32"},
      {"zero section header size", patched(U16{offsetof(Elf32_Ehdr, e_shentsize), 0},
                                           U16{offsetof(Elf32_Ehdr, e_shnum), 65535}),
       "the section header table's entries are 0 bytes, not 40"},
      {"program headers past the end", patched(U16{offsetof(Elf32_Ehdr, e_phnum), 65535}),
       "the program header table lies beyond the file's end"},
      {"section headers past the end",
       patched(U32{offsetof(Elf32_Ehdr, e_shoff), static_cast<uint32_t>(image.size() - 8)}),
       "the section header table lies beyond the file's end"},
      {"memory size below the file size",
       patched(U32{eh.e_phoff + offsetof(Elf32_Phdr, p_memsz), first_filesz - 1}),
       "a segment holds more bytes than its size in memory"},
      {"segments loaded over each other",
       patched(U32{second_segment + offsetof(Elf32_Phdr, p_paddr), 0x08000100}),
       "overlap"},
      {"segments run over each other",
       patched(U32{second_segment + offsetof(Elf32_Phdr, p_vaddr), 0x08000100}),
       "overlap"},
      {"every segment the whole file",
       patched(U32{second_segment + offsetof(Elf32_Phdr, p_offset), 0}, U32{second_segment + offsetof(Elf32_Phdr, p_filesz),
               static_cast<uint32_t>(image.size())}, U32{second_segment + offsetof(Elf32_Phdr, p_memsz),
               static_cast<uint32_t>(image.size())}),
       "the segments hold more bytes than the file"},
      {"symbol table past the end", patched(U32{symtab_header + offsetof(Elf32_Shdr, sh_size), 0x7FFFFFF0}),
       "a section lies beyond the file's end"},
      {"one long name for every symbol", small_file(std::string(65536, 'n'), sharing),
       "its names add up to more than 16 times the file's size"},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder dir;
    try {
      load(dir, c.bytes);
      ADD_FAILURE() << "read without complaint";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
  }
}

// A name built so that each back-reference doubles what it stands for: kept
// as stored instead of demangled to gigabytes. Every mangled name of the real
// image still reads demangled.
TEST(ElfReader, NamesThatGrowOnDemanglingStayMangled) {
  // f<A, B<A, A>, B<B<A, A>, B<A, A> >, ...>(): each argument is B of the one
  // before it twice, by its substitution (S1_ is B, Sn_ the argument before).
  const auto substitution = [](int i) {
    std::string digits;
    for (int n = i - 1; digits.empty() || n > 0; n /= 36)
      digits.insert(0, 1, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[n % 36]);
    return "S" + digits + "_";
  };
  std::string doubling = "_Z1fI1A1BIS0_S0_E";
  for (int i = 3; i < 43; ++i) doubling += "S1_I" + substitution(i) + substitution(i) + "E";
  doubling += "Evv";
  ScratchFolder dir;
  const ElfImage f = load(dir, small_file(doubling + '\0' + "_Z20Output_UpdateFromFixv",
                                          {{1, 0x100, 4}, {static_cast<uint32_t>(doubling.size() + 2), 0x200, 4}}));
  ASSERT_EQ(f.symbols().size(), 2u);
  EXPECT_EQ(f.symbols()[0].demangled, doubling);
  EXPECT_EQ(f.symbols()[1].demangled, "Output_UpdateFromFix");

  const ElfImage real = load(dir, real_image());
  int mangled = 0;
  for (const auto& s : real.symbols()) {
    if (!s.name.starts_with("_Z")) continue;
    ++mangled;
    EXPECT_NE(s.demangled, s.name);
  }
  EXPECT_GT(mangled, 0);
}

// A function that ends at the top of the address space still holds its
// addresses (address + size wraps to 0 there).
TEST(ElfReader, FunctionAtTheTopOfTheAddressSpace) {
  ScratchFolder dir;
  const ElfImage f = load(dir, small_file(std::string("low\0top", 7), {{1, 0x1001, 0x10}, {5, 0xFFFFFF01, 0x100}}));
  ASSERT_NE(f.function_at(0xFFFFFF80), nullptr);
  EXPECT_EQ(f.function_at(0xFFFFFF80)->name, "top");
  EXPECT_EQ(f.function_at(0xFFFFFFFF)->name, "top");
  EXPECT_EQ(f.function_at(0x1008)->name, "low");
  EXPECT_EQ(f.function_at(0x1010), nullptr);
  EXPECT_EQ(f.function_at(0xFFFFFE00), nullptr);
}

}  // namespace
}  // namespace trekbox::test
