// The main loop's view of memory on the emulated core, derived from the image:
// what the code reachable from the pass boundary references through its
// literal pools (whole objects, by the image's symbols), what pointers held
// there reach (one element of an array of arrays, by the image's debug
// information, else the whole object), and the stack above the stack pointer.
// Everything else is memory only the handlers use. And the start-up check: a
// handler that may read what the main loop writes is one whose passes run
// exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "code_references.h"

namespace trekbox::simchip {
class ElfImage;
}

namespace trekbox::simchip::detail {

struct Range {
  uint32_t begin = 0, end = 0;  // [begin, end)
};

class MainLoopView {
 public:
  struct Memory {
    uint32_t base = 0, size = 0;  // the SRAM
    uint32_t stack_top = 0;       // the initial stack pointer
  };
  // `boundary` the pass boundary with the registers given (number, value)
  // holding those values there (an address in one the loop uses is one it
  // names); `handlers[e]` exception e's handler (0: none).
  MainLoopView(const ElfImage& image, const CodeReader& read, Memory memory, uint32_t boundary,
               const std::vector<std::pair<int, uint32_t>>& registers, const std::vector<uint32_t>& handlers);

  // The analysis followed every path of the main loop: false means the view is
  // all of the memory (nothing is left out).
  bool usable() const { return usable_; }
  // The objects the main loop's code names.
  const std::vector<Range>& direct() const { return direct_; }
  // The memory a pointer with this value reaches, if it points into an object
  // (outside every object and the stack: nothing is known, `known` false).
  std::optional<Range> reach(uint32_t pointer, bool& known) const;
  // Exception e's handler may read what the main loop writes (or could not be
  // followed): its interrupts end a skip instead of running inside it.
  bool runs_exactly(int e) const { return e >= 0 && static_cast<size_t>(e) < exact_.size() && exact_[e]; }
  // Exception e's handler may run inside a replay of a pass that ran the main
  // loop's instructions in `code` (address ranges): it reads nothing, and
  // writes nothing, that those instructions may write. Finer than
  // runs_exactly, which weighs all of the main loop's code.
  bool may_run_inside(int e, const std::vector<Range>& code) const;
  // Whether the main loop's instructions in `code` (address ranges) may read
  // memory in `changed` (SRAM ranges): by the objects their loads name. A load
  // through a pointer or an unknown register may read anything; loads from
  // the stack's frames are not weighed (`changed` must leave the stack out).
  bool may_read(const std::vector<Range>& code, const std::vector<Range>& changed) const;
  // A short account: the objects the main loop uses, those only handlers use,
  // and which handlers run exactly and why.
  const std::string& describe() const { return description_; }
  const Memory& memory() const { return memory_; }
  // The end of the image's objects: the stack lies above.
  uint32_t objects_end() const { return objects_.empty() ? memory_.base : objects_.back().end; }

  // The view at a boundary: the direct objects, the stack from `sp` up, and
  // every element the pointers in those reach, to a fixed point. Empty
  // optional: a pointer leads outside what is known (compare all).
  std::optional<std::vector<Range>> ranges(const uint8_t* ram, uint32_t sp) const;

 private:
  struct Object {
    uint32_t begin = 0, end = 0;
    uint32_t grain = 0;  // an element's size (whole object: its size)
    std::string name;
  };
  const Object* object_at(uint32_t address) const;

  struct HandlerUses {
    bool known = true;      // followed to the end, naming objects only
    bool reads_ram = false;  // any load from memory but its stack
    std::set<const Object*> reads, writes;
  };

  Memory memory_;
  std::map<uint32_t, std::vector<uint64_t>> main_writes_;  // by instruction (CodeReferences::writes_at)
  std::map<uint32_t, std::vector<uint64_t>> main_reads_;   // by instruction (CodeReferences::reads_at)
  std::vector<HandlerUses> handler_uses_;                 // by exception; empty: no handler
  std::vector<Object> objects_;  // by address
  std::set<uint32_t> element_pointers_;  // pointer variables typed as pointing to an element
  std::vector<Range> direct_;
  std::vector<bool> exact_;
  bool usable_ = false;
  std::string description_;
};

// What an ELF file's debug information says of its variables: arrays of
// arrays (address -> the innermost array's size) and pointer variables typed
// as pointing to one element (not to an array). `unit_wanted` (if given)
// chooses the compile units by their code ranges [lo, hi).
struct VariableFacts {
  std::map<uint64_t, uint64_t> row;
  std::set<uint64_t> element_pointers;
};
VariableFacts variable_facts(const std::string& path,
                             const std::function<bool(uint64_t, uint64_t)>& unit_wanted = {});

// Elements of arrays of arrays in the image's debug information: the object's
// address and its first dimension's element size (empty without the
// information).
std::vector<std::pair<uint32_t, uint32_t>> array_grains(const ElfImage& image);

}  // namespace trekbox::simchip::detail
