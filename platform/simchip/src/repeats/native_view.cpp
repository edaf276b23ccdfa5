// The main loop's view on the native core (native_view.h). Why the view is all
// the main loop can read: its course from the boundary is its instructions,
// and on x86-64 they reach memory only through addresses they hold (a
// RIP-relative or absolute operand, or an address as an immediate: the walk
// collects every one in the code reachable from the boundary, with the
// functions it calls and every function whose address it takes), the stack
// pointer, and values loaded from memory already in the view or held in the
// registers at the boundary (the closure follows every aligned word that
// points into an object). Calls out of the firmware's code are the register
// seam and the C library, which touch the firmware's memory only through the
// addresses they are handed. A pointer typed as pointing to an element
// reaches its row of an array of arrays; any other word the whole object. An
// indirect jump makes the walk take the whole function it lies in; an
// indirect call, or an address into memory no object covers, makes the view
// unusable (nothing is left out).
#include "native_view.h"

#include <capstone/capstone.h>
#include <fcntl.h>
#include <gelf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cxxabi.h>
#include <memory>

#include "main_loop_view.h"
#include "native/firmware_sections.h"

namespace trekbox::simchip::detail {

namespace {

uintptr_t address(const unsigned char* p) { return reinterpret_cast<uintptr_t>(p); }

int first_object(dl_phdr_info* info, size_t, void* out) {
  *static_cast<uintptr_t*>(out) = info->dlpi_addr;
  return 1;  // the program itself comes first
}

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

void normalise(std::vector<Span>& v) {
  std::sort(v.begin(), v.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<Span> out;
  for (const Span& r : v) {
    if (!out.empty() && r.begin <= out.back().end) {
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back(r);
    }
  }
  v = std::move(out);
}

// Copies bytes that ASan may have poisoned (the gaps between globals): they
// are compared as words, never used.
__attribute__((no_sanitize_address)) uint64_t word_at(uintptr_t a) {
  uint64_t v = 0;
  const volatile unsigned char* p = reinterpret_cast<const unsigned char*>(a);
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

NativeView::NativeView(const std::vector<uintptr_t>& seeds, const std::vector<uintptr_t>& handlers) {
  if (__start_trekbox_text == nullptr || __stop_trekbox_text == nullptr) return;
  text_begin_ = address(__start_trekbox_text);
  text_end_ = address(__stop_trekbox_text);
  if (__start_trekbox_data != nullptr && __stop_trekbox_data != nullptr) {
    memory_.push_back(Span{address(__start_trekbox_data), address(__stop_trekbox_data)});
  }
  if (__start_trekbox_bss != nullptr && __stop_trekbox_bss != nullptr) {
    memory_.push_back(Span{address(__start_trekbox_bss), address(__stop_trekbox_bss)});
  }
  normalise(memory_);

  // The symbol table of this program, moved to where it was loaded.
  uintptr_t bias = 0;
  dl_iterate_phdr(first_object, &bias);
  elf_version(EV_CURRENT);
  const int fd = ::open("/proc/self/exe", O_RDONLY);
  if (fd < 0) return;
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  for (Elf_Scn* scn = elf != nullptr ? elf_nextscn(elf, nullptr) : nullptr; scn != nullptr;
       scn = elf_nextscn(elf, scn)) {
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) == nullptr) continue;
    GElf_Ehdr eh;
    if (gelf_getehdr(elf, &eh) != nullptr) {
      const char* name = elf_strptr(elf, eh.e_shstrndx, sh.sh_name);
      if (name != nullptr && std::strncmp(name, ".plt", 4) == 0) {
        plt_.push_back(Span{static_cast<uintptr_t>(sh.sh_addr) + bias,
                            static_cast<uintptr_t>(sh.sh_addr + sh.sh_size) + bias});
      }
    }
    if (sh.sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    const size_t n = sh.sh_entsize != 0 ? sh.sh_size / sh.sh_entsize : 0;
    for (size_t i = 0; data != nullptr && i < n; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr || sym.st_size == 0 ||
          sym.st_shndx == SHN_UNDEF || sym.st_shndx >= SHN_LORESERVE) {
        continue;
      }
      const int type = GELF_ST_TYPE(sym.st_info);
      const uintptr_t at = static_cast<uintptr_t>(sym.st_value) + bias;
      Object o{at, at + static_cast<uintptr_t>(sym.st_size), static_cast<uintptr_t>(sym.st_size), {}};
      if (type == STT_FUNC && at >= text_begin_ && at < text_end_) {
        functions_.push_back(o);
      } else if (type == STT_FUNC) {
        outside_.insert(at);
      } else if (type == STT_OBJECT && in_memory(at)) {
        // Only the firmware's objects are named in the account.
        const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
        o.name = name != nullptr ? demangled(name) : std::string();
        objects_.push_back(o);
      } else if (type == STT_OBJECT) {
        constants_.push_back(o);
      }
    }
  }
  if (elf != nullptr) elf_end(elf);
  ::close(fd);
  auto by_address = [](const Object& a, const Object& b) { return a.begin < b.begin; };
  for (auto* v : {&objects_, &functions_, &constants_}) {
    std::sort(v->begin(), v->end(), by_address);
    v->erase(std::unique(v->begin(), v->end(),
                         [](const Object& a, const Object& b) { return a.begin == b.begin && a.end == b.end; }),
             v->end());
  }

  // Rows and element pointers, from the units of the firmware's code.
  const uintptr_t lo = text_begin_ - bias, hi = text_end_ - bias;
  const VariableFacts facts =
      variable_facts("/proc/self/exe", [lo, hi](uint64_t a, uint64_t b) { return a < hi && b > lo; });
  for (Object& o : objects_) {
    if (const auto it = facts.row.find(o.begin - bias); it != facts.row.end() && it->second != 0) {
      o.grain = static_cast<uintptr_t>(it->second);
    }
  }
  for (const uint64_t a : facts.element_pointers) element_pointers_.insert(static_cast<uintptr_t>(a) + bias);

  auto direct = [this](const Walk& w, std::vector<Span>& out, std::set<const Object*>& named) {
    bool known = true;
    for (const uintptr_t r : w.refs) {
      // An address one past an object's end is its loop's bound: the object.
      if (const Object* before = r > 0 ? object_at(r - 1) : nullptr; before != nullptr && before->end == r) {
        named.insert(before);
        out.push_back(Span{before->begin, before->end});
      }
      const Object* o = object_at(r);
      if (o == nullptr && r > 0 && object_at(r - 1) != nullptr) continue;
      if (o == nullptr) {
        // Writable data without a symbol: in the firmware's own code there
        // is none; the sanitizers' records of checks (handed to their
        // reports, which never return) are, and are no state of it.
        unnamed_.insert(r);
        continue;
      }
      named.insert(o);
      out.push_back(Span{o->begin, o->end});
    }
    normalise(out);
    return known;
  };
  const Walk main = walk(seeds);
  std::set<const Object*> main_named;
  usable_ = direct(main, main_direct_, main_named) && main.complete && !seeds.empty();
  description_ = "main loop (" + std::to_string(main.instructions) + " instructions" +
                 (main.complete ? "" : ", not all followed") + "):";
  for (const Object* o : main_named) description_ += " " + o->name;
  description_ += "\n";
  if (!main.complete) description_ += "  not followed: indirect calls at " + std::to_string(main.indirect.size()) + " places\n";
  if (!unnamed_.empty()) {
    description_ += "  (" + std::to_string(unnamed_.size()) + " addresses of records without a symbol left out)\n";
  }

  exact_.assign(handlers.size(), false);
  handlers_known_ = true;
  std::set<const Object*> handler_named;
  for (size_t e = 0; e < handlers.size(); ++e) {
    if (handlers[e] < text_begin_ || handlers[e] >= text_end_) continue;  // not the firmware's
    const Walk h = walk({handlers[e]});
    std::set<const Object*> named;
    std::vector<Span> spans;
    if (!direct(h, spans, named) || !h.complete) {
      exact_[e] = true;
      handlers_known_ = false;
      description_ += "exception " + std::to_string(e) + " runs exactly: its code could not be followed\n";
      continue;
    }
    handler_named.insert(named.begin(), named.end());
    handler_direct_.insert(handler_direct_.end(), spans.begin(), spans.end());
  }
  normalise(handler_direct_);
  description_ += "handlers only:";
  for (const Object* o : handler_named) {
    if (main_named.count(o) == 0) description_ += " " + o->name;
  }
  description_ += "\n";
}

bool NativeView::in_memory(uintptr_t a) const {
  for (const Span& s : memory_) {
    if (a >= s.begin && a < s.end) return true;
  }
  return false;
}

const NativeView::Object* NativeView::object_at(uintptr_t a) const {
  auto it = std::upper_bound(objects_.begin(), objects_.end(), a,
                             [](uintptr_t x, const Object& o) { return x < o.begin; });
  if (it == objects_.begin()) return nullptr;
  --it;
  return a < it->end ? &*it : nullptr;
}

NativeView::Walk NativeView::walk(const std::vector<uintptr_t>& seeds) const {
  Walk w;
  csh cs = 0;
  if (cs_open(CS_ARCH_X86, CS_MODE_64, &cs) != CS_ERR_OK) {
    w.complete = false;
    return w;
  }
  cs_option(cs, CS_OPT_DETAIL, CS_OPT_ON);
  cs_insn* insn = cs_malloc(cs);
  std::vector<uintptr_t> todo;
  std::set<uintptr_t> seen;
  std::set<const Object*> swept, scanned;
  auto in_text = [this](uintptr_t a) { return a >= text_begin_ && a < text_end_; };
  // A function of the simulator or the C library (a tail call's target).
  auto external = [this](uintptr_t a) {
    if (outside_.count(a) != 0) return true;
    for (const Span& p : plt_) {
      if (a >= p.begin && a < p.end) return true;
    }
    return false;
  };
  auto function_at = [this](uintptr_t a) -> const Object* {
    auto it = std::upper_bound(functions_.begin(), functions_.end(), a,
                               [](uintptr_t x, const Object& o) { return x < o.begin; });
    if (it == functions_.begin()) return nullptr;
    --it;
    return a < it->end ? &*it : nullptr;
  };
  // An address the code holds: memory it names, code it may run, or a table
  // of constants whose words may be either.
  auto reference = [&](uintptr_t a) {
    if (in_memory(a)) {
      w.refs.insert(a);
    } else if (in_text(a)) {
      todo.push_back(a);
    } else {
      auto it = std::upper_bound(constants_.begin(), constants_.end(), a,
                                 [](uintptr_t x, const Object& o) { return x < o.begin; });
      if (it == constants_.begin()) return;
      --it;
      if (a >= it->end || !scanned.insert(&*it).second) return;
      for (uintptr_t p = (it->begin + 7) & ~uintptr_t{7}; p + 8 <= it->end; p += 8) {
        const uintptr_t v = static_cast<uintptr_t>(word_at(p));
        if (in_memory(v)) w.refs.insert(v);
        if (in_text(v)) todo.push_back(v);
      }
    }
  };
  auto operands = [&](const cs_insn& i) {
    const cs_x86& x = i.detail->x86;
    for (uint8_t k = 0; k < x.op_count; ++k) {
      const cs_x86_op& op = x.operands[k];
      if (op.type == X86_OP_MEM) {
        if (op.mem.base == X86_REG_RIP) {
          reference(static_cast<uintptr_t>(i.address + i.size + static_cast<uint64_t>(op.mem.disp)));
        } else if (op.mem.base == X86_REG_INVALID && op.mem.index == X86_REG_INVALID &&
                   op.mem.segment == X86_REG_INVALID) {
          reference(static_cast<uintptr_t>(op.mem.disp));
        }
      } else if (op.type == X86_OP_IMM) {
        reference(static_cast<uintptr_t>(op.imm));
      }
    }
  };
  auto is = [](const cs_insn& i, cs_group_type g) {
    for (uint8_t k = 0; k < i.detail->groups_count; ++k) {
      if (i.detail->groups[k] == g) return true;
    }
    return false;
  };
  // A whole function, every instruction (an indirect jump's targets lie in it).
  auto sweep = [&](const Object* f) {
    if (!swept.insert(f).second) return;
    const uint8_t* code = reinterpret_cast<const uint8_t*>(f->begin);
    size_t size = f->end - f->begin;
    uint64_t at = f->begin;
    while (size > 0) {
      if (!cs_disasm_iter(cs, &code, &size, &at, insn)) {
        ++at;
        ++code;
        --size;
        continue;
      }
      ++w.instructions;
      operands(*insn);
      if (is(*insn, CS_GRP_CALL) && insn->detail->x86.operands[0].type != X86_OP_IMM) {
        w.complete = false;
        w.indirect.push_back(static_cast<uintptr_t>(insn->address));
      }
    }
  };
  todo.insert(todo.end(), seeds.begin(), seeds.end());
  while (!todo.empty()) {
    uintptr_t a = todo.back();
    todo.pop_back();
    while (in_text(a) && seen.insert(a).second) {
      const uint8_t* code = reinterpret_cast<const uint8_t*>(a);
      size_t size = text_end_ - a;
      uint64_t at = a;
      if (!cs_disasm_iter(cs, &code, &size, &at, insn)) break;  // not code: after a call that never returns
      ++w.instructions;
      operands(*insn);
      const cs_x86_op* target = insn->detail->x86.op_count > 0 ? &insn->detail->x86.operands[0] : nullptr;
      if (is(*insn, CS_GRP_JUMP)) {
        if (target != nullptr && target->type == X86_OP_IMM) {
          const auto to = static_cast<uintptr_t>(target->imm);
          if (!in_text(to) && !(insn->id == X86_INS_JMP && external(to))) {
            // Into code the walk cannot read (not a tail call of another
            // function): not followed.
            w.complete = false;
            w.indirect.push_back(a);
          }
          if (insn->id == X86_INS_JMP) {
            a = to;
            continue;
          }
        } else if (const Object* f = function_at(a)) {
          sweep(f);
          break;
        } else {
          w.complete = false;
          w.indirect.push_back(a);
          break;
        }
      } else if (is(*insn, CS_GRP_CALL)) {
        if (target == nullptr || target->type != X86_OP_IMM) {
          w.complete = false;
          w.indirect.push_back(a);
        }
      } else if (is(*insn, CS_GRP_RET) || insn->id == X86_INS_UD2 || insn->id == X86_INS_HLT ||
                 insn->id == X86_INS_INT3) {
        break;
      }
      a = static_cast<uintptr_t>(at);
      // Falling into the next function: the call before never returns (a
      // sanitizer's report, an assertion's end).
      if (const Object* f = function_at(a); f != nullptr && f->begin == a) break;
    }
  }
  cs_free(insn, 1);
  cs_close(&cs);
  return w;
}

std::optional<std::vector<Span>> NativeView::closure(std::vector<Span> view, std::vector<Span> extra,
                                                     const std::vector<uint64_t>& values) const {
  // The pointers' reach, to a fixed point: a word at `at` (0: not a
  // variable) holding `value`.
  std::vector<std::pair<uintptr_t, uintptr_t>> pending;
  auto scan = [&](Span r) {
    for (uintptr_t a = (r.begin + 7) & ~uintptr_t{7}; a + 8 <= r.end; a += 8) {
      const uintptr_t v = static_cast<uintptr_t>(word_at(a));
      if (in_memory(v)) pending.emplace_back(a, v);
    }
  };
  for (const uint64_t v : values) {
    if (in_memory(static_cast<uintptr_t>(v))) pending.emplace_back(0, static_cast<uintptr_t>(v));
  }
  normalise(view);
  for (const Span& r : view) scan(r);
  for (const Span& r : extra) scan(r);
  auto covered = [&](Span r) {
    for (const Span& s : view) {
      if (s.begin <= r.begin && r.end <= s.end) return true;
    }
    return false;
  };
  while (!pending.empty()) {
    const auto [at, value] = pending.back();
    pending.pop_back();
    const Object* o = object_at(value);
    // One past an object's end: a loop's bound in that object.
    if (o == nullptr && value > 0) {
      if (const Object* before = object_at(value - 1); before != nullptr && before->end == value) o = before;
    }
    // Between objects: memory without a symbol, none of the firmware's state
    // (the sanitizers' records), as in the walk.
    if (o == nullptr) continue;
    Span r{o->begin, o->end};
    if (o->grain != 0 && o->grain < o->end - o->begin && at != 0 && element_pointers_.count(at) != 0) {
      const uintptr_t row = o->begin + (value - o->begin) / o->grain * o->grain;
      r = Span{row, row + o->grain};
    }
    if (covered(r)) continue;
    scan(r);
    view.push_back(r);
    normalise(view);
  }
  return view;
}

std::optional<std::vector<Span>> NativeView::main_ranges(uintptr_t stack, uintptr_t stack_top,
                                                         const std::vector<uint64_t>& registers) const {
  if (!usable_) return std::nullopt;
  return closure(main_direct_, {Span{stack, stack_top}}, registers);
}

std::optional<std::vector<Span>> NativeView::handler_ranges() const {
  if (!handlers_known_) return std::nullopt;
  return closure(handler_direct_, {}, {});
}

}  // namespace trekbox::simchip::detail
