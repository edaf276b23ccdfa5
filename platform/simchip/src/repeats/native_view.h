// The main loop's view of memory on the native core, derived from this
// program's own code: the firmware's instructions (the trekbox_text section)
// disassembled from the pass boundary on, and from each handler's entry, the
// objects of its writable sections (trekbox_data, trekbox_bss) that they name
// (by the program's symbol table), and what pointers held there reach (one row
// of an array of arrays, by the debug information, else the whole object).
// Everything else is memory only the handlers use. The native counterpart of
// main_loop_view.h, which reads the ARM image.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trekbox::simchip::detail {

struct Span {
  uintptr_t begin = 0, end = 0;  // [begin, end)
  bool operator==(const Span&) const = default;
};

class NativeView {
 public:
  // The firmware's code and writable memory as this program holds them; the
  // main loop's code from `seeds` (the return address of the boundary's
  // access and of each caller above it); `handlers` by exception (null: none).
  NativeView(const std::vector<uintptr_t>& seeds, const std::vector<uintptr_t>& handlers);

  // The walk followed every path: false means nothing is left out.
  bool usable() const { return usable_; }
  // The handler of exception e could not be followed (or names memory no
  // object covers): its interrupts end a replay before they are taken.
  bool runs_exactly(int e) const { return e >= 0 && static_cast<size_t>(e) < exact_.size() && exact_[e]; }
  // The main loop's view at the boundary: the objects its code names, and
  // what the pointers in them, on the stack [stack, stack_top) and in
  // `registers` reach, to a fixed point (object ranges only; the stack is the
  // caller's to compare). Empty optional: a pointer leads where nothing is
  // known.
  std::optional<std::vector<Span>> main_ranges(uintptr_t stack, uintptr_t stack_top,
                                               const std::vector<uint64_t>& registers) const;
  // The same for every handler that could be followed: the memory any
  // handler may read or write.
  std::optional<std::vector<Span>> handler_ranges() const;
  // The firmware's writable memory (for snapshots).
  const std::vector<Span>& memory() const { return memory_; }
  // A short account: the objects the main loop names, those only handlers
  // name, and which handlers run exactly.
  const std::string& describe() const { return description_; }

 private:
  struct Object {
    uintptr_t begin = 0, end = 0;
    uintptr_t grain = 0;  // a row's size (whole object: its size)
    std::string name;
  };
  struct Walk {
    std::set<uintptr_t> refs;  // addresses in the writable memory
    bool complete = true;
    size_t instructions = 0;
    std::vector<uintptr_t> indirect;  // the calls and jumps it could not follow
  };
  Walk walk(const std::vector<uintptr_t>& seeds) const;
  const Object* object_at(uintptr_t a) const;
  bool in_memory(uintptr_t a) const;
  std::optional<std::vector<Span>> closure(std::vector<Span> direct, std::vector<Span> extra,
                                           const std::vector<uint64_t>& values) const;

  std::vector<Span> memory_;
  uintptr_t text_begin_ = 0, text_end_ = 0;
  std::vector<Object> objects_;                   // in the writable memory, by address
  std::vector<Object> functions_;                 // in the firmware's code, by address
  std::vector<Object> constants_;                 // other data objects (tables of pointers)
  std::set<uintptr_t> element_pointers_;
  std::vector<Span> main_direct_, handler_direct_;
  std::vector<bool> exact_;
  std::set<uintptr_t> unnamed_;  // addresses named that no object covers
  std::set<uintptr_t> outside_;  // functions outside the firmware's code
  std::vector<Span> plt_;        // the program's calls into shared libraries
  bool usable_ = false;
  bool handlers_known_ = false;
  std::string description_;
};

}  // namespace trekbox::simchip::detail
