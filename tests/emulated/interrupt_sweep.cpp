/*
 * A request is kept waiting by a disabled NVIC enable bit while breakpoints and single steps bring
 * the core to a chosen instruction; re-enabling the bit there makes the interrupt due at that
 * boundary. Sweep powers on a session and runs epochs, in which the scenario arms, the placer
 * places and the scenario finishes. The placer keeps state between epochs: the first successful
 * place() finds where the window starts, the next records its boundaries, and later ones replay
 * that path to boundary k. The stacked return address is then compared with the recorded window.
 * The helpers at the top work on the one global chip instance, so core state such as breakpoints
 * is shared between them.
 */
#include "interrupt_sweep.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "simchip/chip.h"
#include "simchip/emulated_core.h"

namespace trekbox::test {

namespace {

using simchip::CoreReg;
using simchip::EmulatedCore;

simchip::Chip& Chip() { return simchip::Chip::instance(); }
EmulatedCore& Core() { return *Chip().emulated_core(); }

// Writing 1 bits to these registers enables or disables interrupts, and 0 bits change nothing, so
// one port can be switched without reading the register first.
constexpr uint32_t kNvicSetEnable = 0xE000E100;
constexpr uint32_t kNvicClearEnable = 0xE000E180;
// A runaway window (a path that never leaves the section) ends here.
constexpr size_t kLongestWindow = 20000;

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// Bit 0 is cleared so that the result compares equal to plain instruction addresses.
uint32_t Pc() { return Core().reg(CoreReg::Pc) & ~1u; }
// The low nine bits of xPSR hold the active exception number, which is 0 in thread mode.
bool InHandler() { return (Core().reg(CoreReg::Xpsr) & 0x1FF) != 0; }
bool Masked() { return (Core().reg(CoreReg::Primask) & 1) != 0; }

uint16_t Halfword(uint32_t address) {
  uint16_t h = 0;
  Core().read_memory(address, &h, sizeof h);
  return h;
}

// Thumb-2: a first halfword from 0xE800 up begins a 32-bit instruction.
uint32_t Length(uint32_t address) { return Halfword(address) >= 0xE800 ? 4 : 2; }

// Where a call made by the instruction at `address` returns to, if it is one (BL, BLX register).
std::optional<uint32_t> CallReturn(uint32_t address) {
  // BL is recognised from both halfwords and is four bytes long. BLX register is two bytes, with
  // the register number in bits 3 to 6 masked out: 0x4798 (BLX r3) & 0xFF87 gives 0x4780.
  const uint16_t h = Halfword(address);
  if ((h & 0xF800) == 0xF000 && (Halfword(address + 2) & 0xD000) == 0xD000) return address + 4;
  if ((h & 0xFF87) == 0x4780) return address + 2;
  return std::nullopt;
}

// Runs until the core is in front of one of `at` (in thread mode unless
// `any_mode`), or `limit`.
bool RunTo(const std::set<uint32_t>& at, Picos limit, bool any_mode = false) {
  Core().set_breakpoints(at);
  bool there = false;
  // A stop that does not count, such as a breakpoint met inside a handler when thread mode is
  // wanted, just resumes the run towards the same limit.
  while (Chip().now() < limit && !Chip().halted()) {
    Chip().run_until(limit);
    if (at.count(Pc()) != 0 && (any_mode || !InHandler())) {
      there = true;
      break;
    }
  }
  Core().set_breakpoints({});
  return there;
}

// Executes the main loop's next instruction; a handler taken at this boundary
// runs to its return first.
bool StepThread() {
  // A step counts only if it both starts and ends in thread mode. The step that enters a handler
  // fails the second test and the one that returns from it fails the first, so the loop goes on to
  // a real main loop instruction. The bound stops a handler that never returns from hanging the
  // test.
  for (int i = 0; i < 100000; ++i) {
    const bool thread = !InHandler();
    Core().step();
    if (thread && !InHandler()) return true;
  }
  return false;
}

// The image's halfword at `address`, from the file (0 outside its code).
uint16_t ImageHalfword(const simchip::ElfImage& image, uint32_t address) {
  for (const simchip::Section& s : image.sections()) {
    // Both bytes of the halfword must lie in the section. The fallback value 0 is below 0xE800, so
    // a scan over it still advances by two bytes.
    if (!s.executable || !s.has_bits || address < s.address || address + 2 > s.address + s.size) continue;
    const auto bytes = image.bytes(s);
    const size_t at = address - s.address;
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
  }
  return 0;
}

// The thread-mode blocks a run went through: address and instruction count.
struct ThreadBlocks : EmulatedCore::Observer {
  std::vector<std::pair<uint32_t, uint32_t>> blocks;
  void on_block(uint32_t address, uint32_t, uint32_t instructions) override {
    if (InHandler()) return;
    // A long approach would grow the log without bound. Keeping the last 64 blocks is enough
    // because find_start reads backwards from the newest one.
    if (blocks.size() > 4096) blocks.erase(blocks.begin(), blocks.end() - 64);
    blocks.emplace_back(address, instructions);
  }
  void on_block_cut(uint32_t address, uint32_t not_run) override {
    // A cut for a block that is not the newest logged one is ignored, as handler blocks are never
    // logged. Otherwise the count drops to what really ran: 5 instructions with 2 not run leave 3.
    // The min keeps the unsigned count from wrapping.
    if (blocks.empty() || blocks.back().first != address) return;
    blocks.back().second -= std::min(not_run, blocks.back().second);
  }
};

}  // namespace

std::optional<CodeRange> FunctionRange(const simchip::ElfImage& image, const std::string& function) {
  const auto s = image.symbol(function);
  if (!s || !s->function || s->size == 0) return std::nullopt;
  return CodeRange{s->address, s->address + s->size, std::nullopt};
}

std::optional<CodeRange> MaskedRange(const simchip::ElfImage& image, const std::string& function, int index) {
  const auto f = FunctionRange(image, function);
  if (!f) return std::nullopt;
  const auto half = [&](uint32_t a) { return ImageHalfword(image, a); };
  // Instruction by instruction from the function's entry, so that no half of
  // a 32-bit instruction or literal is read as an opcode; the literal pool
  // follows the last return and is never reached by a masked stretch.
  // A plain flag, not an optional: GCC 12 at -O3 warns falsely that an
  // optional's value may be used uninitialised here.
  uint32_t from = 0;
  bool open = false;
  int found = 0;
  for (uint32_t a = f->begin; a < f->end; a += half(a) >= 0xE800 ? 4 : 2) {
    const uint16_t h = half(a);
    // A second cpsid inside an open stretch does not move its start, and a cpsie with no open
    // stretch is passed over.
    if (h == kCpsid && !open) {
      from = a;
      open = true;
    } else if (h == kCpsie && open) {
      // Counting starts at 0, so index 1 passes over the first complete pair. The exit is the
      // address of the cpsie itself, which makes the placer follow execution from begin to that
      // instruction instead of testing addresses against the range.
      if (found++ == index) return CodeRange{from, a + 2, a};
      open = false;
    }
  }
  return std::nullopt;
}

std::optional<uint32_t> OutermostLoopBranch(const simchip::ElfImage& image, const std::string& function) {
  const auto f = FunctionRange(image, function);
  if (!f) return std::nullopt;
  std::optional<uint32_t> branch;
  // Starting at the function's end lets the first backward branch win; later ones must reach
  // strictly further back, so a tie keeps the lower branch address.
  uint32_t furthest = f->end;
  for (uint32_t a = f->begin; a < f->end; a += ImageHalfword(image, a) >= 0xE800 ? 4 : 2) {
    const uint16_t h = ImageHalfword(image, a);
    // B<cond> with an 8-bit offset (conditions 0 to 13), taken from a + 4.
    if ((h & 0xF000) != 0xD000 || (h & 0x0F00) >= 0x0E00) continue;
    // The signed offset counts halfwords. For 0xD1FC at 0x08000100 it is -4, or -8 bytes, so the
    // target is 0x08000104 - 8 = 0x080000FC. The cast to unsigned relies on modular wrap for
    // negative offsets.
    const uint32_t target = a + 4 + static_cast<uint32_t>(static_cast<int8_t>(h & 0xFF) * 2);
    if (target < a && target >= f->begin && target < furthest) {
      furthest = target;
      branch = a;
    }
  }
  return branch;
}

// A name that is not in the image returns false without running the core.
bool RunToFunction(const std::string& function, Picos limit) {
  const auto s = Core().image().symbol(function);
  return s && RunTo({s->address}, limit, true);
}

uint32_t ReadWord(const std::string& variable) {
  const auto s = Core().image().symbol(variable);
  uint32_t v = 0;
  if (s) Core().read_memory(s->address, &v, sizeof v);
  return v;
}

InterruptPlacer::InterruptPlacer(CodeRange section, Port port, size_t before, size_t after)
    : section_(section), port_(port), before_(before), after_(after) {}

// Leaves the core with no breakpoints and the port enabled, whatever state the last epoch ended
// in. The placer must not touch a core that is already gone, hence the null test.
InterruptPlacer::~InterruptPlacer() {
  if (Chip().emulated_core() == nullptr) return;
  Core().set_breakpoints({});
  release();
}

void InterruptPlacer::hold(std::optional<Picos> pending_from) {
  // Interrupts 32 to 63 sit in the second enable word, hence the + 4 below. Host (37) becomes bit
  // 5 and Gps (38) bit 6.
  const uint32_t bit = 1u << (static_cast<int>(port_) - 32);
  Core().write_memory(kNvicClearEnable + 4, &bit, sizeof bit);
  held_since_ = pending_from.value_or(Chip().now());
}

void InterruptPlacer::release() {
  const uint32_t bit = 1u << (static_cast<int>(port_) - 32);
  Core().write_memory(kNvicSetEnable + 4, &bit, sizeof bit);
  // A hold may name an arrival time still in the future; if it is released before then, no waiting
  // is counted. Resetting held_since_ makes a repeated release harmless, which matters because
  // place() and its callers may both release.
  if (held_since_ && Chip().now() > *held_since_)
    longest_hold_ = std::max(longest_hold_, Chip().now() - *held_since_);
  held_since_.reset();
}

// With boundaries 4 to 6 masked and 7 open, k = 5 gives the address of boundary 7. The result is 0
// if the mask lasts to the end of the window.
uint32_t InterruptPlacer::expected_at(size_t k) const {
  for (size_t j = k; j < window_.size(); ++j)
    if (!window_[j].masked) return window_[j].pc;
  return 0;
}

// The path into the section: the last `before` instructions the main loop ran
// before its entry.
bool InterruptPlacer::find_start(Picos limit) {
  ThreadBlocks log;
  // The observer is a local object, so it has to be detached before this function returns.
  Core().set_observer(&log);
  const bool there = RunTo({section_.begin}, limit);
  Core().set_observer(nullptr);
  if (there) reached_at_ = Chip().now();
  if (!there) {
    problem_ = "the section was not reached";
    return false;
  }
  std::vector<uint32_t> path;
  // Blocks are read newest first and put in front, which keeps the path in execution order. Only
  // start addresses and counts were logged, so the instruction addresses are rebuilt from their
  // lengths.
  for (auto b = log.blocks.rbegin(); b != log.blocks.rend() && path.size() < before_; ++b) {
    std::vector<uint32_t> in_block;
    uint32_t a = b->first;
    for (uint32_t i = 0; i < b->second; ++i, a += Length(a)) in_block.push_back(a);
    path.insert(path.begin(), in_block.begin(), in_block.end());
  }
  if (path.size() < before_) {
    problem_ = "no path into the section";
    return false;
  }
  // With before_ = 3 and last blocks of 4 and 2 instructions, the path holds 6 addresses and the
  // window starts at path[3], the third instruction before the entry.
  start_ = before_ == 0 ? section_.begin : path[path.size() - before_];
  return true;
}

bool InterruptPlacer::record(Picos limit) {
  if (!RunTo({*start_}, limit)) {
    problem_ = "the window was not reached";
    return false;
  }
  reached_at_ = Chip().now();
  std::vector<uint32_t> returns;  // calls made from inside the section
  bool entered = false, exited = false;
  size_t past = 0;
  std::vector<WindowBoundary> window;
  while (window.size() < kLongestWindow) {
    const uint32_t pc = Pc();
    bool inside;
    // With an exit, being inside depends on what has run: from begin until the exit instruction is
    // done, wherever the code lies. Without one it depends on the address, and a pending return
    // address keeps called functions inside although they lie out of range.
    if (section_.exit) {
      if (pc == section_.begin) entered = true;
      inside = entered && !exited;
    } else {
      inside = !returns.empty() || section_.contains(pc);
      if (inside) entered = true;
      exited = entered && !inside;
    }
    // With after_ = 3, three boundaries past the section are recorded and the fourth ends the loop
    // before it is stored.
    if (exited && past++ == after_) break;
    // The mask is sampled before the instruction runs, so a cpsid is an unmasked boundary and its
    // cpsie a masked one.
    window.push_back({pc, Masked(), inside});
    // The call has to be decoded before the step, while pc still names the instruction about to
    // run.
    const auto call = inside && !section_.exit ? CallReturn(pc) : std::nullopt;
    if (!StepThread()) {
      problem_ = "the core did not come back to the main loop";
      return false;
    }
    if (call) returns.push_back(*call);
    while (!returns.empty() && Pc() == returns.back()) returns.pop_back();
    // Set after the step, so the exit instruction itself still belongs to the section.
    if (section_.exit && inside && pc == *section_.exit) exited = true;
  }
  if (!entered || window.size() == kLongestWindow) {
    problem_ = "the window did not close";
    return false;
  }
  // Stored only on success: after a failed recording learnt() stays false and the next place()
  // records again.
  window_ = std::move(window);
  return true;
}

std::optional<uint32_t> InterruptPlacer::taken(Picos limit) {
  release();
  const auto handler =
      Core().image().symbol(port_ == Port::Host ? "USART1_IRQHandler" : "USART2_IRQHandler");
  // The handler's entry is reached in handler mode, so the thread mode test has to be off.
  if (!handler || !RunTo({handler->address}, limit, true)) {
    problem_ = "the interrupt was not taken";
    return std::nullopt;
  }
  // The hardware stacks r0 to r3, r12, lr, the return address and xPSR, which puts the return
  // address at index 6. It is read at the handler's first instruction, before the handler pushes
  // anything of its own.
  uint32_t frame[8] = {};
  Core().read_memory(Core().reg(CoreReg::Sp), frame, sizeof frame);
  return frame[6] & ~1u;
}

std::optional<uint32_t> InterruptPlacer::place(size_t k, Picos limit) {
  problem_.clear();
  reached_at_.reset();
  // k is ignored until both learning steps have succeeded. Failures release the port before
  // returning, so the scenario's finish does not run with the interrupt still held.
  if (!start_) {
    if (!find_start(limit)) return release(), std::nullopt;
    return taken(limit);
  }
  if (window_.empty()) {
    if (!record(limit)) return release(), std::nullopt;
    return taken(limit);
  }
  if (k >= window_.size()) {
    problem_ = "boundary " + std::to_string(k) + " is past the window";
    return release(), std::nullopt;
  }
  if (!RunTo({*start_}, limit)) {
    problem_ = "the window was not reached";
    return release(), std::nullopt;
  }
  reached_at_ = Chip().now();
  for (size_t i = 0;; ++i) {
    // Boundary numbers mean something only if this epoch follows the recorded path. The check
    // comes before the k test, so boundary k itself is verified too.
    if (Pc() != window_[i].pc) {
      problem_ = "boundary " + std::to_string(i) + " is at " + Hex(Pc()) + ", not " + Hex(window_[i].pc);
      return release(), std::nullopt;
    }
    if (i == k) break;
    StepThread();
  }
  return taken(limit);
}

std::string SweepOutcome::describe() const {
  std::ostringstream s;
  s << epochs << " epochs; window of " << window << " boundaries (" << instructions
    << " instructions, " << section << " boundaries in the section, " << masked << " masked); "
    << swept << " swept: " << exact << " taken there, " << deferred << " taken where the mask ends; "
    << instructions_covered << " of the " << instructions << " instructions; " << report.trackpoints
    << " trackpoints, " << report.complete_documents << " documents, " << report.breaches.size()
    << " breaches; requests waited at most " << simchip::to_seconds(longest_hold) * 1e6
    << " us at the NVIC (" << simchip::to_seconds(learning_hold) * 1e6 << " us while learning)";
  for (size_t i = 0; i < problems.size() && i < 8; ++i) s << "\n  " << problems[i];
  if (!first_breach.empty()) s << "\n  first breach: " << first_breach;
  return s.str();
}

namespace {

// The sweep on a powered-on session: the guard's removal, the scenario's
// start, the learning epochs and one epoch per boundary of the plan.
void SweepSession(Session& s, const Scenario& scenario, std::optional<GuardRemoval> removal,
                  SweepOutcome& out) {
  const auto range = scenario.section(Core().image());
  if (!range) {
    out.problems.push_back(scenario.name + ": the section is not in the image");
    return;
  }
  if (removal) {
    // The range came from the image file, so patching the loaded code does not move the section.
    // The patch goes in before the scenario starts, and removed_at stays empty if the expected
    // halfword is not there.
    const uint32_t at = range->begin + removal->offset;
    if (Halfword(at) != removal->expected) {
      out.problems.push_back(scenario.name + ": no guard at " + Hex(at));
    } else {
      Core().write_memory(at, &removal->replacement, sizeof removal->replacement);
      out.removed_at = at;
    }
  }
  scenario.start(s);

  InterruptPlacer placer(*range, scenario.port, scenario.before, scenario.after);
  struct Mark {
    size_t k;
    Picos from, to;
  };
  std::vector<Mark> marks;
  int epoch = 0;
  // This value is never below the window's size, which keeps learning epochs from being named as
  // the boundary of a breach.
  constexpr size_t kLearning = SIZE_MAX;
  auto run_epoch = [&](size_t k) -> std::optional<uint32_t> {
    const Picos from = s.now();
    std::optional<uint32_t> at;
    if (!scenario.arm(s, placer, epoch)) {
      placer.release();
      out.problems.push_back("epoch " + std::to_string(epoch) + ": not armed");
    } else {
      // The limit is 0.1 s of simulated time counted from the end of arming, for the whole
      // placement.
      at = placer.place(k == kLearning ? 0 : k, s.now() + simchip::seconds(0.1));
      if (!at) out.problems.push_back("epoch " + std::to_string(epoch) + ": " + placer.problem());
    }
    // Runs after a failed arm or placement too, so the next epoch follows the same sequence.
    scenario.finish(s, epoch);
    marks.push_back({k, from, s.now()});
    ++epoch;
    return at;
  };

  run_epoch(kLearning);  // the path into the section
  run_epoch(kLearning);  // the window, step by step
  // Read and then cleared, so that waits during learning do not count towards the sweep's own
  // figure.
  out.learning_hold = placer.longest_hold();
  placer.forget_holds();
  if (placer.learnt()) {
    const auto& w = placer.window();
    out.window = w.size();
    std::set<uint32_t> pcs, covered;
    std::set<size_t> plan;
    // The tests take every third of the scenario's stride beside each
    // instruction's first run; bench/run (TREKBOX_FULL_SWEEPS) the stride.
    const size_t stride = std::getenv("TREKBOX_SWEEP_EVERY_BOUNDARY") ? 1
                          : std::getenv("TREKBOX_FULL_SWEEPS")        ? scenario.stride
                                                                      : scenario.stride * 3;
    for (size_t k = 0; k < w.size(); ++k) {
      out.section += w[k].in_section ? 1 : 0;
      out.masked += w[k].masked ? 1 : 0;
      // The insert comes first so that pcs collects all addresses, whichever test selects the
      // boundary. A scenario stride of 2 gives 6 by default: boundaries 0, 6, 12 and so on, plus
      // first runs. The stride must not be 0, as it is a divisor here.
      if (pcs.insert(w[k].pc).second || k % stride == 0) plan.insert(k);
    }
    out.instructions = pcs.size();
    for (size_t k : plan) {
      const auto at = run_epoch(k);
      ++out.swept;
      covered.insert(w[k].pc);
      if (!at) continue;
      if (*at == w[k].pc && !w[k].masked) {
        ++out.exact;
      } else if (w[k].masked && *at == placer.expected_at(k)) {
        ++out.deferred;
      } else {
        out.problems.push_back("made due at boundary " + std::to_string(k) + " (" + Hex(w[k].pc) +
                               (w[k].masked ? ", masked" : "") + "), taken at " + Hex(*at));
      }
      // Without a removal the documents are checked once, after the sweep.
      if (removal && !check_documents(s.log()).ok()) break;
      if (Chip().halted()) break;
    }
    out.instructions_covered = covered.size();
  } else {
    out.problems.push_back("the window was not learnt");
  }
  out.epochs = static_cast<size_t>(epoch);
  out.longest_hold = placer.longest_hold();
  // Gives output still under way time to reach the log before the final check.
  s.run_for(simchip::seconds(0.01));
  out.report = check_documents(s.log());
  if (!out.report.ok()) {
    const Breach& b = out.report.breaches.front();
    out.first_breach = b.what;
    for (const Mark& m : marks) {
      // Both ends are inclusive and the marks are in time order, so a breach on the edge between
      // two epochs goes to the earlier one. A breach outside them keeps its plain text.
      if (b.at >= m.from && b.at <= m.to && m.k < placer.window().size()) {
        out.first_breach += " (in the epoch of boundary " + std::to_string(m.k) + ", " +
                            Hex(placer.window()[m.k].pc) + ")";
        break;
      }
    }
  }
}

}  // namespace

SweepOutcome Sweep(const std::string& image, const Scenario& scenario, std::optional<GuardRemoval> removal) {
  SweepOutcome out;
  Chip().set_image(image);
  // Every epoch changes the world: looking for repeats only costs time.
  Chip().set_skipping(false);
  {
    // The inner scope ends the session before the chip's settings are put back.
    Session s({.link_scale = scenario.link_scale});
    s.power_on();
    SweepSession(s, scenario, removal, out);
  }
  Chip().set_skipping(true);
  Chip().set_image("");
  return out;
}

}  // namespace trekbox::test
