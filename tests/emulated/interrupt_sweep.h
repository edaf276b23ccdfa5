// Interrupts at every instruction boundary of a stretch of the main loop, on
// the emulated core running the flashed image, as a debugger would place them.
//
// A serial port's interrupt is held off at the NVIC while its request is
// already pending (a byte received, the transmit register empty). The main
// loop is run to the first boundary of a window around a section it shares
// with a handler, single-stepped k instructions, and the interrupt is let
// through there: the core takes it at that boundary, or where the section's
// mask ends. The exception frame's stacked return address tells where it was
// really taken. Nothing here depends on where the core ends its translated
// blocks: breakpoints, single steps and the NVIC's enable bits only.
//
// One epoch per boundary: a scenario brings the firmware to the point where
// the interrupt is pending and held and the main loop is about to run the
// window, the sweep places the interrupt, the scenario lets the epoch's
// outcome reach the wires. What the host received is then held to the
// document invariants.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "document_invariants.h"
#include "simchip/elf_image.h"
#include "wire_session.h"

namespace trekbox::test {

// The serial port whose interrupt is placed: USART1 (the host link,
// interrupt 37) or USART2 (the GPS receiver, interrupt 38).
enum class Port { Host = 37, Gps = 38 };

// A section of the image's code, with whatever it calls: instructions
// [begin, end), or, with an `exit`, everything run from `begin` until the
// instruction at `exit` has run (a masked stretch whose loop the compiler
// placed elsewhere).
struct CodeRange {
  uint32_t begin = 0;
  uint32_t end = 0;
  std::optional<uint32_t> exit;
  bool contains(uint32_t a) const { return a >= begin && a < end; }
};

// A whole function.
std::optional<CodeRange> FunctionRange(const simchip::ElfImage& image, const std::string& function);
// The `index`-th stretch of a function from a `cpsid i` to its `cpsie i`, both included.
std::optional<CodeRange> MaskedRange(const simchip::ElfImage& image, const std::string& function,
                                     int index = 0);

// The conditional branch of a function that goes furthest back (the test of
// its outermost do-while loop): its address.
std::optional<uint32_t> OutermostLoopBranch(const simchip::ElfImage& image, const std::string& function);

// The Thumb encodings a guard is made of, and what replaces one to remove it.
constexpr uint16_t kCpsid = 0xB672;
constexpr uint16_t kCpsie = 0xB662;
constexpr uint16_t kNop = 0xBF00;

// One boundary of a window: the instruction about to run, whether interrupts
// were masked there, and whether it belongs to the section.
struct WindowBoundary {
  uint32_t pc = 0;
  bool masked = false;
  bool in_section = false;
};

// Places one port's interrupt in one section's window. The window is learnt
// in the first two epochs (the path into the section, then the boundaries by
// single steps); after that each epoch places the interrupt at a given
// boundary.
class InterruptPlacer {
 public:
  InterruptPlacer(CodeRange section, Port port, size_t before, size_t after);
  ~InterruptPlacer();
  InterruptPlacer(const InterruptPlacer&) = delete;
  InterruptPlacer& operator=(const InterruptPlacer&) = delete;

  // The port's interrupt held off at the NVIC (a pending request stays
  // pending), or let through. `pending_from`: when the request the hold is
  // for arrives (now when it is pending already).
  void hold(std::optional<Picos> pending_from = std::nullopt);
  void release();

  bool learnt() const { return !window_.empty(); }
  const std::vector<WindowBoundary>& window() const { return window_; }
  // Where an interrupt made due at boundary k must be taken: there, or at
  // the first boundary past the mask.
  uint32_t expected_at(size_t k) const;

  // With the port held and its request pending (or arriving before the
  // window), runs the main loop into the window and lets the interrupt
  // through: while the window is being learnt at the section's entry or past
  // the window, else at boundary k. Returns the stacked return address of the
  // port's handler, or nothing with problem() saying why.
  std::optional<uint32_t> place(size_t k, Picos limit);
  const std::string& problem() const { return problem_; }
  // When the last place() found the main loop at the window's first boundary.
  std::optional<Picos> reached_at() const { return reached_at_; }
  // The longest a request waited at the NVIC since the last forget_holds().
  Picos longest_hold() const { return longest_hold_; }
  void forget_holds() { longest_hold_ = 0; }

 private:
  bool find_start(Picos limit);
  bool record(Picos limit);
  std::optional<uint32_t> taken(Picos limit);

  CodeRange section_;
  Port port_;
  size_t before_, after_;
  std::optional<uint32_t> start_;  // the window's first boundary
  std::vector<WindowBoundary> window_;
  std::string problem_;
  std::optional<Picos> reached_at_;
  std::optional<Picos> held_since_;
  Picos longest_hold_ = 0;
};

// Runs the firmware until the main loop is about to run `function`'s first
// instruction (thread mode), or `limit`. True when it got there.
bool RunToFunction(const std::string& function, Picos limit);
// A firmware variable's 32-bit value.
uint32_t ReadWord(const std::string& variable);

// What a section's sweep does around each epoch.
struct Scenario {
  std::string name;
  std::function<std::optional<CodeRange>(const simchip::ElfImage&)> section;
  Port port = Port::Gps;
  size_t before = 3, after = 3;  // window instructions around the section
  // Boundaries swept: every stride-th (every third of them unless
  // TREKBOX_FULL_SWEEPS is set, as bench/run sets it), and the first time every
  // instruction of the window runs (every one with TREKBOX_SWEEP_EVERY_BOUNDARY
  // set).
  size_t stride = 1;
  // Both links this many times their rate: shorter epochs, the same code paths.
  double link_scale = 16;
  // After power-on: whatever the epochs build on.
  std::function<void(Session&)> start;
  // Brings the firmware to where the placer's port is held with its request
  // pending (or arriving before the window) and the main loop is about to
  // run the window. False when it could not.
  std::function<bool(Session&, InterruptPlacer&, int epoch)> arm;
  // Lets the epoch's outcome reach the wires.
  std::function<void(Session&, int epoch)> finish;
};

// A guard taken out of the loaded image before the run: the halfword
// `offset` bytes into the section, which must read `expected`, replaced.
struct GuardRemoval {
  uint32_t offset = 0;
  uint16_t expected = kCpsid;
  uint16_t replacement = kNop;
};

struct SweepOutcome {
  size_t window = 0;            // boundaries in the window
  size_t section = 0;           // of those, in the section
  size_t instructions = 0;      // distinct instruction addresses in the window
  size_t masked = 0;            // boundaries inside the mask
  size_t swept = 0;             // boundaries an interrupt was placed at
  size_t exact = 0;             // taken at the boundary it was made due at
  size_t deferred = 0;          // made due under the mask, taken where it ends
  size_t instructions_covered = 0;  // distinct instruction addresses swept
  size_t epochs = 0;
  Picos learning_hold = 0;      // the longest a request waited at the NVIC while learning
  Picos longest_hold = 0;       // and while sweeping
  std::optional<uint32_t> removed_at;  // where a guard was taken out
  std::vector<std::string> problems;  // placements that went wrong
  DocumentReport report;
  // The first breach and the boundary whose epoch it fell in.
  std::string first_breach;
  std::string describe() const;
};

// The whole sweep of one section: power-on, the scenario's start, the two
// learning epochs, then one epoch per boundary. With a guard removal, the
// sweep stops at the first epoch that breaches the invariants.
SweepOutcome Sweep(const std::string& image, const Scenario& scenario,
                   std::optional<GuardRemoval> removal = std::nullopt);

}  // namespace trekbox::test
