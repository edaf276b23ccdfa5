/*
 * Drives the cross toolchain's readelf and size through the shell and turns their text output into
 * sections, symbols and totals. ElfFile::read runs readelf three times, for the header, the
 * sections and the symbols, and throws on a non-zero status before that output is parsed. The
 * lookups then work on the stored vectors and hand out pointers into them, so a result must not
 * outlive its ElfFile. Section contents are not kept: bytes() opens the file again, which must
 * still be there.
 */
#include "elf_tools.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

namespace trekbox::image {

namespace {

// Deleter of the pipe's unique_ptr. It runs on a non-null pipe alone, so a failed popen leaves the
// status at its initial -1.
struct PipeCloser {
  int* status;
  void operator()(FILE* f) const {
    // pclose waits for the child and yields its wait status; a child ended by a signal is reported
    // as -1.
    const int raw = pclose(f);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
};

// Appended, not concatenated: GCC 12 warns falsely (-Wrestrict) on a literal
// plus a string in an optimised build.
std::string quoted(const std::filesystem::path& p) {
  // Single quotes keep spaces and dollar signs in the path from being read by the shell.
  std::string q(1, '\'');
  q.append(p.string()).push_back('\'');
  return q;
}

std::vector<std::string> split_words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Takes digits with or without 0x; std::stoul throws if there are none.
uint32_t hex(const std::string& s) { return static_cast<uint32_t>(std::stoul(s, nullptr, 16)); }

// "[ 1] .isr_vector PROGBITS 08000000 001000 00010c 00 A 0 0 4"
void parse_sections(const std::string& text, std::vector<Section>& out) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto close = line.find(']');
    if (line.find('[') == std::string::npos || close == std::string::npos) continue;
    // Cutting after the bracket keeps the word positions fixed, since "[ 1]" would split in two
    // and "[10]" would not. The line above gives ten words with the flags in w[6]; without flags
    // there are nine.
    auto w = split_words(line.substr(close + 1));
    if (w.size() < 6 || w[0] == "Name") continue;
    if (w[1] == "NULL") continue;
    Section s;
    s.name = w[0];
    s.type = w[1];
    s.addr = hex(w[2]);
    s.offset = hex(w[3]);
    s.size = hex(w[4]);
    // Flags sit between the entry size and the link field, and may be absent.
    s.flags = (w.size() >= 10) ? w[6] : "";
    out.push_back(s);
  }
}

// "   219: 08000a21     2 FUNC    GLOBAL DEFAULT    2 NMI_Handler"
void parse_symbols(const std::string& text, std::vector<Symbol>& out) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // A decimal number before the colon marks a symbol row; headings such as "Num:" fail this
    // test.
    const std::string num = line.substr(0, colon);
    if (num.find_first_not_of(' ') == std::string::npos ||
        num.find_first_not_of(" 0123456789") != std::string::npos)
      continue;
    std::istringstream fields(line.substr(colon + 1));
    Symbol s;
    std::string value, size, vis;
    if (!(fields >> value >> size >> s.type >> s.bind >> vis >> s.section)) continue;
    // The name is the rest of the line because a demangled name may hold spaces: "operator
    // new(unsigned int)" becomes "operator new".
    std::getline(fields, s.name);
    s.name.erase(0, s.name.find_first_not_of(' '));
    if (const auto paren = s.name.find('('); paren != std::string::npos) s.name.resize(paren);
    s.value = hex(value);
    // Base 0 accepts a size in decimal or with a 0x prefix: 268 and 0x10c give the same value.
    s.size = static_cast<uint32_t>(std::stoul(size, nullptr, 0));
    out.push_back(s);
  }
}

}  // namespace

CommandResult run_command(const std::string& command) {
  CommandResult result;
  {
    // The inner scope closes the pipe, and so fills in the status, before the result is returned.
    std::unique_ptr<FILE, PipeCloser> pipe(popen(command.c_str(), "r"), PipeCloser{&result.status});
    if (!pipe) return result;
    std::array<char, 4096> buf{};
    for (size_t n; (n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0;) result.out.append(buf.data(), n);
  }
  return result;
}

ElfFile ElfFile::read(const std::filesystem::path& path) {
  if (!std::filesystem::is_regular_file(path)) throw std::runtime_error("no file " + path.string());
  ElfFile elf;
  elf.path_ = path;
  const auto header = run_command(std::string(TREKBOX_ARM_READELF) + " -h " + quoted(path));
  if (header.status != 0) throw std::runtime_error("readelf -h failed on " + path.string());
  std::istringstream in(header.out);
  for (std::string line; std::getline(in, line);) {
    auto w = split_words(line);
    if (w.size() >= 2 && w[0] == "Type:") elf.file_type_ = w[1];
  }
  const auto sections = run_command(std::string(TREKBOX_ARM_READELF) + " -S -W " + quoted(path));
  if (sections.status != 0) throw std::runtime_error("readelf -S failed on " + path.string());
  parse_sections(sections.out, elf.sections_);
  const auto symbols = run_command(std::string(TREKBOX_ARM_READELF) + " -s -W -C " + quoted(path));
  if (symbols.status != 0) throw std::runtime_error("readelf -s failed on " + path.string());
  parse_symbols(symbols.out, elf.symbols_);
  return elf;
}

const Section* ElfFile::section(const std::string& name) const {
  for (const auto& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

// A local match is held back until the loop ends, because a global or weak one may still follow
// it.
const Symbol* ElfFile::symbol(const std::string& name) const {
  const Symbol* local = nullptr;
  for (const auto& s : symbols_) {
    if (s.name != name || s.section == "UND") continue;
    if (s.bind != "LOCAL") return &s;
    if (!local) local = &s;
  }
  return local;
}

std::vector<const Symbol*> ElfFile::symbols_named(const std::string& name) const {
  std::vector<const Symbol*> found;
  for (const auto& s : symbols_)
    if (s.name == name) found.push_back(&s);
  return found;
}

std::vector<uint8_t> ElfFile::bytes(const Section& s) const {
  // A NOBITS section occupies no bytes in the file, so its result is empty. A short or failed read
  // gives an empty vector too.
  std::vector<uint8_t> out(s.type == "NOBITS" ? 0 : s.size);
  std::ifstream in(path_, std::ios::binary);
  in.seekg(s.offset);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  if (!in) out.clear();
  return out;
}

std::optional<SizeReport> size_of(const std::filesystem::path& elf) {
  const auto r = run_command(std::string(TREKBOX_ARM_SIZE) + " " + quoted(elf));
  if (r.status != 0) return std::nullopt;
  std::istringstream in(r.out);
  std::string line;
  std::getline(in, line);  // header
  if (!std::getline(in, line)) return std::nullopt;
  auto w = split_words(line);
  if (w.size() < 3) return std::nullopt;
  // The second line starts with text, data and bss in decimal.
  return SizeReport{static_cast<uint32_t>(std::stoul(w[0])), static_cast<uint32_t>(std::stoul(w[1])),
                    static_cast<uint32_t>(std::stoul(w[2]))};
}

uint32_t word_at(const std::vector<uint8_t>& b, size_t index) {
  // Little-endian: bytes 00 50 00 20 give 0x20005000. The casts come before the shifts so that a
  // high byte is not shifted into an int's sign bit, and at() throws past the end.
  const size_t i = index * 4;
  return static_cast<uint32_t>(b.at(i)) | static_cast<uint32_t>(b.at(i + 1)) << 8 |
         static_cast<uint32_t>(b.at(i + 2)) << 16 | static_cast<uint32_t>(b.at(i + 3)) << 24;
}

}  // namespace trekbox::image
