// The main loop's view (main_loop_view.h). Why the view is all the main loop
// can read: its course from the boundary is its instructions, and they reach
// memory only through addresses they are given: literal pool words (the walk
// collects every one that the reachable code loads), the stack pointer, and
// values loaded from memory already in the view or held in the registers at
// the boundary (the closure follows every word of the view that points into an
// object). A pointer typed as pointing to an element (not to an array) reaches
// the innermost array around its target, as C and C++ allow no more; any
// other word reaches the whole object it points into. A word pointing into
// memory no object covers, or code the walk could not follow, makes the view
// the whole memory.
#include "main_loop_view.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "simchip/elf_image.h"

namespace trekbox::simchip::detail {

VariableFacts variable_facts(const std::string& path, const std::function<bool(uint64_t, uint64_t)>& unit_wanted) {
  VariableFacts facts;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return facts;
  Dwarf* dw = dwarf_begin(fd, DWARF_C_READ);
  if (dw == nullptr) {
    ::close(fd);
    return facts;
  }
  auto visit = [&](Dwarf_Die& die) {
    Dwarf_Attribute at;
    if (dwarf_attr(&die, DW_AT_location, &at) == nullptr) return;
    Dwarf_Op* ops = nullptr;
    size_t n = 0;
    if (dwarf_getlocation(&at, &ops, &n) != 0 || n != 1 || ops[0].atom != DW_OP_addr) return;
    const uint64_t address = ops[0].number;
    Dwarf_Die type;
    if (dwarf_attr_integrate(&die, DW_AT_type, &at) == nullptr || dwarf_formref_die(&at, &type) == nullptr) return;
    if (dwarf_peel_type(&type, &type) != 0) return;
    const int tag = dwarf_tag(&type);
    if (tag == DW_TAG_pointer_type) {
      Dwarf_Die to;
      if (dwarf_attr(&type, DW_AT_type, &at) == nullptr || dwarf_formref_die(&at, &to) == nullptr) return;
      if (dwarf_peel_type(&to, &to) == 0 && dwarf_tag(&to) != DW_TAG_array_type) {
        facts.element_pointers.insert(address);
      }
      return;
    }
    if (tag != DW_TAG_array_type) return;
    Dwarf_Word size = 0;
    if (dwarf_aggregate_size(&type, &size) != 0 || size == 0) return;
    // The dimensions in order; the innermost array is the element's size
    // times the last one.
    std::vector<Dwarf_Word> dims;
    Dwarf_Die sub;
    if (dwarf_child(&type, &sub) == 0) {
      do {
        if (dwarf_tag(&sub) != DW_TAG_subrange_type) continue;
        Dwarf_Word count = 0;
        if (dwarf_attr(&sub, DW_AT_count, &at) != nullptr && dwarf_formudata(&at, &count) == 0) {
        } else if (dwarf_attr(&sub, DW_AT_upper_bound, &at) != nullptr && dwarf_formudata(&at, &count) == 0) {
          ++count;
        } else {
          return;
        }
        dims.push_back(count);
      } while (dwarf_siblingof(&sub, &sub) == 0);
    }
    if (dims.size() < 2) return;
    Dwarf_Word all = 1;
    for (Dwarf_Word d : dims) all *= d;
    if (all == 0 || size % all != 0) return;
    facts.row[address] = size / all * dims.back();
  };
  std::function<void(Dwarf_Die&)> walk = [&](Dwarf_Die& parent) {
    Dwarf_Die child;
    if (dwarf_child(&parent, &child) != 0) return;
    do {
      const int tag = dwarf_tag(&child);
      if (tag == DW_TAG_variable) visit(child);
      if (tag == DW_TAG_namespace) walk(child);
    } while (dwarf_siblingof(&child, &child) == 0);
  };
  // A unit is read when some of its code lies where the caller wants it.
  auto wanted = [&](Dwarf_Die& cu) {
    Dwarf_Addr base = 0, lo = 0, hi = 0;
    for (ptrdiff_t o = 0; (o = dwarf_ranges(&cu, o, &base, &lo, &hi)) > 0;) {
      if (unit_wanted(lo, hi)) return true;
    }
    return false;
  };
  Dwarf_Off off = 0, next = 0;
  size_t header = 0;
  while (dwarf_nextcu(dw, off, &next, &header, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die cu;
    if (dwarf_offdie(dw, off + header, &cu) != nullptr && (!unit_wanted || wanted(cu))) walk(cu);
    off = next;
  }
  dwarf_end(dw);
  ::close(fd);
  return facts;
}

namespace {

bool in(uint32_t a, uint32_t base, uint32_t size) { return a - base < size; }

void add_range(std::vector<Range>& out, Range r) { out.push_back(r); }

// Sorted, merged.
void normalise(std::vector<Range>& v) {
  std::sort(v.begin(), v.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  std::vector<Range> out;
  for (const Range& r : v) {
    if (!out.empty() && r.begin <= out.back().end) {
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back(r);
    }
  }
  v = std::move(out);
}

}  // namespace

std::vector<std::pair<uint32_t, uint32_t>> array_grains(const ElfImage& image) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& [address, row] : variable_facts(image.path().string()).row) {
    out.emplace_back(static_cast<uint32_t>(address), static_cast<uint32_t>(row));
  }
  return out;
}

MainLoopView::MainLoopView(const ElfImage& image, const CodeReader& read, Memory memory, uint32_t boundary,
                           const std::vector<std::pair<int, uint32_t>>& registers,
                           const std::vector<uint32_t>& handlers)
    : memory_(memory) {
  const VariableFacts facts = variable_facts(image.path().string());
  for (const Symbol& s : image.symbols()) {
    if (s.type != SymbolType::kObject || !s.defined || s.size == 0 || !in(s.address, memory.base, memory.size)) {
      continue;
    }
    Object o{s.address, s.address + s.size, s.size, s.demangled.empty() ? s.name : s.demangled};
    if (const auto it = facts.row.find(s.address); it != facts.row.end()) o.grain = static_cast<uint32_t>(it->second);
    objects_.push_back(o);
  }
  std::sort(objects_.begin(), objects_.end(), [](const Object& a, const Object& b) { return a.begin < b.begin; });
  for (const uint64_t a : facts.element_pointers) element_pointers_.insert(static_cast<uint32_t>(a));

  const CodeReferences main = follow_code(read, boundary, registers);
  // A boundary inside a function the loop calls: the course goes on in its
  // caller, which the walk does not see.
  usable_ = main.complete && !main.returns;
  main_writes_ = main.writes_at;
  main_reads_ = main.reads_at;
  // The objects the main loop names, and how it uses them.
  std::map<const Object*, Use> main_uses;
  for (const auto& [value, use] : main.literals) {
    if (!in(value, memory.base, memory.size)) continue;
    const Object* o = object_at(value);
    if (o == nullptr) {
      usable_ = false;  // an address into memory that no object covers
      continue;
    }
    main_uses[o].merge(use);
    add_range(direct_, Range{o->begin, o->end});
  }
  normalise(direct_);
  bool main_writes_pointed = main.writes_unknown;
  for (const auto& [o, use] : main_uses) main_writes_pointed |= use.written_through;

  std::string used = "main loop (" + std::to_string(main.instructions) + " instructions" +
                     (main.complete ? "" : ", not all followed") + (main.returns ? ", returns to a caller" : "") +
                     "):";
  for (const auto& [o, use] : main_uses) {
    used += " " + o->name + (use.written || use.written_through ? "(w)" : "");
  }
  description_ = used + "\n";

  exact_.assign(handlers.size(), false);
  handler_uses_.assign(handlers.size(), HandlerUses{});
  std::set<const Object*> handler_only;
  for (size_t e = 0; e < handlers.size(); ++e) {
    if (handlers[e] == 0) continue;
    const CodeReferences h = follow_code(read, handlers[e]);
    HandlerUses& hu = handler_uses_[e];
    std::string why;
    if (!h.complete) why = "its code could not be followed";
    bool reads_ram = h.reads_unknown;
    for (const auto& [value, use] : h.literals) {
      if (!in(value, memory.base, memory.size)) continue;
      const Object* o = object_at(value);
      if (o == nullptr) {
        why = "it names memory outside every object";
        continue;
      }
      if (use.read || use.read_through) {
        reads_ram = true;
        hu.reads.insert(o);
      }
      if (use.written || use.written_through) hu.writes.insert(o);
      const auto m = main_uses.find(o);
      if (m == main_uses.end()) {
        handler_only.insert(o);
      } else if (m->second.written && (use.read || use.read_through) && why.empty()) {
        why = "it reads " + o->name + ", which the main loop writes";
      } else if (m->second.written && use.written && why.empty()) {
        // A skip that ends after it puts its writes back over the main loop's:
        // the two must not write the same memory.
        why = "it writes " + o->name + ", which the main loop writes too";
      }
    }
    hu.known = h.complete && why.empty();
    hu.reads_ram = reads_ram || h.reads_unknown;
    if (why.empty() && main_writes_pointed && reads_ram) {
      why = "the main loop writes through pointers and it reads memory";
    }
    if (!why.empty()) {
      exact_[e] = true;
      description_ += "exception " + std::to_string(e) + " runs exactly: " + why + "\n";
    }
  }
  std::string only = "handlers only:";
  for (const Object* o : handler_only) only += " " + o->name;
  description_ += only + "\n";
}

bool MainLoopView::may_run_inside(int e, const std::vector<Range>& code) const {
  if (e < 0 || static_cast<size_t>(e) >= handler_uses_.size()) return false;
  const HandlerUses& h = handler_uses_[static_cast<size_t>(e)];
  if (!h.known) return false;
  bool pointed = false;
  std::set<const Object*> written;
  for (const Range& r : code) {
    for (auto it = main_writes_.lower_bound(r.begin); it != main_writes_.end() && it->first < r.end; ++it) {
      for (const uint64_t key : it->second) {
        if (key & (CodeReferences::kUnknownWrite | CodeReferences::kThrough)) {
          pointed = true;
        } else if (const Object* o = object_at(static_cast<uint32_t>(key))) {
          written.insert(o);
        }
      }
    }
  }
  if (pointed && h.reads_ram) return false;
  for (const Object* o : written) {
    if (h.reads.count(o) != 0 || h.writes.count(o) != 0) return false;
  }
  return true;
}

bool MainLoopView::may_read(const std::vector<Range>& code, const std::vector<Range>& changed) const {
  for (const Range& r : code) {
    for (auto it = main_reads_.lower_bound(r.begin); it != main_reads_.end() && it->first < r.end; ++it) {
      for (const uint64_t key : it->second) {
        if (key & (CodeReferences::kUnknownRead | CodeReferences::kThrough)) return true;
        const auto address = static_cast<uint32_t>(key);
        if (!in(address, memory_.base, memory_.size)) continue;  // the flash, the registers
        const Object* o = object_at(address);
        if (o == nullptr) return true;
        for (const Range& c : changed) {
          if (c.begin < o->end && o->begin < c.end) return true;
        }
      }
    }
  }
  return false;
}

const MainLoopView::Object* MainLoopView::object_at(uint32_t address) const {
  auto it = std::upper_bound(objects_.begin(), objects_.end(), address,
                             [](uint32_t a, const Object& o) { return a < o.begin; });
  if (it == objects_.begin()) return nullptr;
  --it;
  return address < it->end ? &*it : nullptr;
}

std::optional<Range> MainLoopView::reach(uint32_t pointer, bool& known) const {
  known = true;
  if (!in(pointer, memory_.base, memory_.size)) return std::nullopt;
  const Object* o = object_at(pointer);
  if (o == nullptr) {
    known = false;
    return std::nullopt;
  }
  return Range{o->begin, o->end};
}

std::optional<std::vector<Range>> MainLoopView::ranges(const uint8_t* ram, uint32_t sp) const {
  if (!usable_) return std::nullopt;
  std::vector<Range> view = direct_;
  const uint32_t ram_end = memory_.base + memory_.size;
  if (!in(sp, memory_.base, memory_.size + 1)) return std::nullopt;
  view.push_back(Range{sp, std::min(std::max(memory_.stack_top, sp), ram_end)});
  // The pointers' reach, to a fixed point: a word at `at` holding `value`.
  std::vector<std::pair<uint32_t, uint32_t>> pending;
  std::vector<Range> scanned;
  auto scan = [&](Range r) {
    for (uint32_t a = (r.begin + 3) & ~3u; a + 4 <= r.end; a += 4) {
      uint32_t v;
      std::memcpy(&v, ram + (a - memory_.base), 4);
      if (in(v, memory_.base, memory_.size)) pending.emplace_back(a, v);
    }
  };
  normalise(view);
  for (const Range& r : view) scan(r);
  scanned = view;
  auto covered = [&](Range r) {
    for (const Range& s : scanned)
      if (s.begin <= r.begin && r.end <= s.end) return true;
    return false;
  };
  while (!pending.empty()) {
    const auto [at, value] = pending.back();
    pending.pop_back();
    if (in(value, sp, memory_.stack_top - sp)) continue;  // into the stack, already in view
    const Object* o = object_at(value);
    if (o == nullptr) {
      // Below the stack pointer or between objects: not known what it reaches.
      if (value < sp && value >= objects_end()) continue;
      return std::nullopt;
    }
    Range r{o->begin, o->end};
    if (o->grain < o->end - o->begin && at != 0 && element_pointers_.count(at) != 0) {
      const uint32_t row = o->begin + (value - o->begin) / o->grain * o->grain;
      r = Range{row, row + o->grain};
    }
    if (covered(r)) continue;
    scan(r);
    scanned.push_back(r);
    normalise(scanned);
  }
  normalise(scanned);
  return scanned;
}

}  // namespace trekbox::simchip::detail
