// What a stretch of Thumb code can touch, read from the code itself: every
// instruction reachable from an address (branches, calls, switch tables
// followed), the addresses its literal pools hand it, and how it uses them
// (loads and stores through a register that holds one, or any other use of
// it). The repeat detector's main-loop view and its check of the handlers
// (main_loop_view.*) are built on it; nothing here knows the firmware.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace trekbox::simchip::detail {

// How code uses an address it took from a literal pool, or the words it loaded
// from there (a pointer held in that memory).
struct Use {
  bool read = false;
  bool written = false;
  bool read_through = false;     // a load through a pointer loaded from there
  bool written_through = false;  // a store through one
  void merge(const Use& o) {
    read |= o.read;
    written |= o.written;
    read_through |= o.read_through;
    written_through |= o.written_through;
  }
};

struct CodeReferences {
  // Every path was followed to its end: no branch through a register other
  // than a return, no address built from immediates, no switch table whose
  // length could not be read.
  bool complete = true;
  // The literal values the code loads, with their use (keyed by the value).
  std::map<uint32_t, Use> literals;
  // Loads and stores through a register whose value the walk does not know
  // (an argument, a value computed), beyond the stack pointer's own frames.
  bool reads_unknown = false;
  bool writes_unknown = false;
  // A return from the code the walk started in was reached: its caller goes
  // on from there, which the walk does not know.
  bool returns = false;
  // The writes each instruction may make: the literal keys of the memory it
  // writes (directly, through a pointer loaded from there: the key with
  // kThrough set), kUnknownWrite for a write through an unknown register.
  static constexpr uint64_t kThrough = uint64_t{1} << 32;
  static constexpr uint64_t kUnknownWrite = uint64_t{1} << 33;
  std::map<uint32_t, std::vector<uint64_t>> writes_at;
  // The reads each instruction may make, keyed alike (kUnknownRead: a load
  // through an unknown register); loads from the stack's frames have none.
  static constexpr uint64_t kUnknownRead = uint64_t{1} << 34;
  std::map<uint32_t, std::vector<uint64_t>> reads_at;
  // Instructions reached (their addresses), for tests and the overview.
  size_t instructions = 0;
};

// Reads `bytes` of the image at `address` (flash); false outside it.
using CodeReader = std::function<bool(uint32_t address, void* out, size_t bytes)>;

// Every instruction reachable from `start` (Thumb bit ignored), with the
// registers given (number, value) holding those values there; the others
// unknown.
CodeReferences follow_code(const CodeReader& read, uint32_t start,
                           const std::vector<std::pair<int, uint32_t>>& entry_registers = {});

}  // namespace trekbox::simchip::detail
