// The PCD8544 LCD controller as the board's pins drive it, and the glass it lights.
//
// The model takes level changes of its five inputs with their virtual times and
// does what the controller's data sheet says: the serial interface (SCE, D/C,
// SDIN, SCLK; RES), the basic and extended instruction sets, the 6 x 84 display
// RAM with both addressing modes, and the display modes. It also checks the
// serial timing against the data sheet's minimums.
//
// Where it differs from the real controller:
// - Power-on without a reset pulse leaves registers and RAM undefined on the
//   chip; the model starts in the reset state with the RAM blank.
// - A reset leaves the display RAM as it was (the chip: undefined).
// - The high-voltage generator, contrast (VOP), bias and temperature
//   coefficient are kept as register values only; they do not change the glass.
// - Edges arriving at one instant are taken in the order they are given.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "simchip/time.h"

namespace trekbox::lcd {

using simchip::Picos;

constexpr int kColumns = 84;
constexpr int kBanks = 6;
constexpr int kRows = kBanks * 8;

// What the glass shows: 84 x 48 pixels, true = dark.
class Glass {
 public:
  bool pixel(int x, int y) const { return rows_[y][x]; }
  void set(int x, int y, bool dark) { rows_[y][x] = dark; }
  const std::array<std::array<bool, kColumns>, kRows>& rows() const { return rows_; }
  int dark_pixels() const;
  bool operator==(const Glass&) const = default;

 private:
  std::array<std::array<bool, kColumns>, kRows> rows_{};
};

// The controller's inputs.
enum class Line : std::uint8_t { RES, SCE, DC, SDIN, SCLK };

// Display control D and E.
enum class DisplayMode : std::uint8_t { Blank, Normal, AllOn, Inverse };

class Pcd8544 {
 public:
  // One byte taken at the eighth rising edge of SCLK.
  struct Byte {
    bool data;  // D/C high
    std::uint8_t value;
    Picos time;
    bool operator==(const Byte&) const = default;
  };
  // A command byte that matches no instruction of the set in force.
  struct IgnoredCommand {
    std::uint8_t value;
    bool extended;  // H was 1
    Picos time;
  };
  struct Violation {
    std::string what;  // e.g. "SCLK high"
    Picos time;        // of the edge that ended the interval
    Picos measured;
    Picos limit;       // the minimum
  };
  static constexpr std::size_t kViolationsKept = 16;

  // Input levels at `start`, indexed by Line; all low by default. RES low at
  // the start holds the controller in reset from then until it rises.
  using Levels = std::array<bool, 5>;
  explicit Pcd8544(Picos start = 0, Levels levels = {});

  // Several inputs at one time: bit i of `changed` and `levels` is Line i.
  struct Change {
    Picos time;
    std::uint8_t changed;
    std::uint8_t levels;
  };

  // A level change of one input at time t (t never decreases). A repeated
  // level is no edge and is ignored.
  void edge(Line line, bool level, Picos t);
  // Several inputs at once; the changes are taken in Line's order.
  void lines(std::uint8_t changed, std::uint8_t levels, Picos t) {
    const Change c{t, changed, levels};
    decode({&c, 1});
  }
  // A batch of changes in their order (times never decreasing): the same as
  // lines() for each, in one loop.
  void decode(std::span<const Change> batch);

  // A run of changes that comes again and again (the changes of a stretch
  // the chip replays, with other times each time): what decoding it from a
  // state does, learnt once (learn), and the same run taken at once from the
  // same state (take): the end state, the bytes it completes and its
  // counters, each time the time of the change that set it. Every timing
  // check the run makes is kept and evaluated on the times of the run being
  // taken; it is taken only if none of them would be remarkable (shorter than
  // its minimum or the shortest seen), else it must be decoded.
  class RunAccount {
   public:
    RunAccount();
    ~RunAccount();
    RunAccount(RunAccount&&) noexcept;
    RunAccount& operator=(RunAccount&&) noexcept;

   private:
    friend class Pcd8544;
    struct Within;
    struct Before;
    struct Completed;
    std::vector<std::uint8_t> start;  // the state at the run's first change, relative to it
    std::size_t length = 0;
    bool usable = false;
    std::vector<Within> within;  // checks from a change of the run
    std::vector<Before> before;  // checks from a time before it
    std::vector<Completed> bytes;
    std::array<std::int64_t, 8> times{};  // changed_[5], last_rise_, last_byte_rise_, sce_rise_: see take()
    bool keeps_glass = false;  // it changes no RAM byte, no power-down, no display mode
    // By check: the fewest cycles between the two changes of any of its checks
    // within the run (kNoCycles: none, or the cycles were not given).
    std::vector<std::uint64_t> within_cycles;
    std::unique_ptr<Pcd8544> end;          // the state after it, its logs empty
  };
  enum class Taken { Yes, OtherState, Remarkable };
  // Learns what `run` does from the present state, which it leaves as it is;
  // with `cycles` (simchip::PinRun::cycles, one per change), also the fewest
  // cycles each kind of check spans within the run.
  void learn(RunAccount& account, std::span<const Change> run, std::span<const std::uint64_t> cycles = {});
  // The times of a run's changes, wherever they are kept: `stride` bytes
  // apart from `first`; with the cycles the run was learnt with and the clock
  // `hz` they passed at (simchip::PinRun), every interval within the run is at
  // least its cycles' whole picoseconds, and the checks within the run that
  // no such bound can make remarkable are not evaluated one by one.
  // Or, with `at`, change i's time is at(context, i), worked out when asked.
  struct RunTimes {
    const Picos* first;
    std::size_t stride;
    std::size_t size;
    std::uint64_t hz = 0;  // 0: no bound known
    Picos (*at)(const void* context, std::size_t i) = nullptr;
    const void* context = nullptr;
    Picos operator[](std::size_t i) const {
      if (at != nullptr) return at(context, i);
      return *reinterpret_cast<const Picos*>(reinterpret_cast<const char*>(first) + i * stride);
    }
  };
  // The run learnt as `account`, at `times`, taken at once; or, if it was
  // learnt from another state or one of its checks would be remarkable at
  // those times, nothing done.
  Taken take(const RunAccount& account, RunTimes times);
  // Whether the run learnt as `account`, begun from the present state, leaves
  // the glass as it is at every one of its changes, whatever their times
  // (decoding decides nothing on a time).
  bool keeps_glass(const RunAccount& account);

  // For skipping stretches that repeat: the whole state with its times
  // relative to `now` (what only grows, the byte log and its count, left out),
  // and the account of the stretch (now - period, now] happening `count` more
  // times: its bytes logged and counted again, every time moved on.
  void state(std::vector<std::uint8_t>& out, Picos now) const;
  void repeat(std::uint64_t count, Picos period, Picos now);

  // Registers.
  bool power_down() const { return pd_; }
  bool vertical() const { return v_; }
  bool extended() const { return h_; }
  DisplayMode display_mode() const { return mode_; }
  int x() const { return x_; }
  int y() const { return y_; }
  int temperature_coefficient() const { return tc_; }
  int bias() const { return bias_; }
  int vop() const { return vop_; }

  // Display RAM: byte of column x in bank y, bit 0 the bank's top row.
  std::uint8_t ram(int x, int y) const { return ram_[y][x]; }
  const std::array<std::array<std::uint8_t, kColumns>, kBanks>& ram_banks() const { return ram_; }
  // Counts every change of what the glass shows from (a RAM byte, power-down,
  // the display mode): the same count, the same glass.
  std::uint64_t glass_changes() const { return glass_changes_; }
  // RAM as pixels, regardless of the display mode.
  Glass ram_image() const;
  // What the glass shows now: the RAM through the display mode; nothing in
  // power-down or blank mode.
  Glass glass() const;

  // The bytes received, in order: all of them, or in a long run the latest
  // (from kByteLogLimit on, the older half is dropped each time it fills).
  static constexpr std::size_t kByteLogLimit = 1 << 16;
  const std::vector<Byte>& bytes() const { return bytes_; }
  std::uint64_t bytes_received() const { return bytes_received_; }
  // Of those, the bytes of stretches the chip skipped as repeats (repeat()).
  std::uint64_t bytes_repeated() const { return bytes_repeated_; }
  // Bytes begun but cut short by SCE rising or RES falling.
  std::uint64_t dropped_bytes() const { return dropped_; }
  // RES falling edges taken (a RES low from the start is not counted).
  std::uint64_t resets() const { return resets_; }
  // Commands ignored: all counted, the first kIgnoredKept described.
  static constexpr std::size_t kIgnoredKept = 64;
  std::uint64_t ignored_count() const { return ignored_count_; }
  const std::vector<IgnoredCommand>& ignored_commands() const { return ignored_; }

  // Serial timing: every interval below its minimum counts; the first
  // kViolationsKept are described.
  std::uint64_t violation_count() const { return violation_count_; }
  const std::vector<Violation>& violations() const { return violations_; }
  std::string timing_report() const;
  // The shortest interval seen of each checked kind, violating or not (the
  // kinds measured at least once).
  std::map<std::string, Picos> shortest() const;

  // The data sheet's minimums, VDD 2.7 to 3.3 V.
  static constexpr Picos kSclkHigh = 100'000;
  static constexpr Picos kSclkLow = 100'000;
  static constexpr Picos kSclkPeriod = 250'000;  // 4 MHz
  static constexpr Picos kSceSetup = 60'000;
  static constexpr Picos kSceHold = 100'000;
  static constexpr Picos kSceHigh = 100'000;
  static constexpr Picos kLastClockToSce = 100'000;
  static constexpr Picos kDcSetup = 100'000;
  static constexpr Picos kDcHold = 100'000;
  static constexpr Picos kSdinSetup = 100'000;
  static constexpr Picos kSdinHold = 100'000;
  static constexpr Picos kResPulse = 100'000;

 private:
  static constexpr Picos kNever = INT64_MIN / 2;

  // The serial interface's timing checks, in the order of kCheckNames.
  enum class Check : std::uint8_t {
    SclkHigh, SclkLow, SclkPeriod, SceSetup, SceHold, SceHigh, LastClockToSce,
    DcSetup, DcHold, SdinSetup, SdinHold, ResPulse, Count
  };
  static constexpr std::size_t kCheckCount = static_cast<std::size_t>(Check::Count);
  static constexpr Picos kUnmeasured = INT64_MAX;

  // Where a checked interval starts: the previous edge of the line whose edge
  // ends it, the latest edge of another line, or a moment of the interface.
  enum class Since : std::uint8_t { Previous, SceEdge, DcEdge, SdinEdge, LastRise, ByteRise, SceRise };
  struct Measure {
    Check check;
    Since since;
  };
  // What each kind of edge measures, as the data sheet's serial timing
  // diagram draws it. Every check is a minimum: a longer interval never
  // violates one, so stretches between edges may grow without a violation
  // appearing (the chip's skipping relies on that).
  static constexpr Measure kFirstRise[] = {  // the first SCLK rise since SCE fell
      {Check::SceSetup, Since::SceEdge}, {Check::SclkLow, Since::Previous}, {Check::SdinSetup, Since::SdinEdge}};
  static constexpr Measure kLaterRise[] = {  // every later one
      {Check::SclkPeriod, Since::LastRise}, {Check::SclkLow, Since::Previous}, {Check::SdinSetup, Since::SdinEdge}};
  static constexpr Measure kEighthRise[] = {{Check::DcSetup, Since::DcEdge}};  // a byte complete
  static constexpr Measure kSampledFall[] = {{Check::SclkHigh, Since::LastRise}};  // SCLK falling after a sampled rise
  static constexpr Measure kSdinEdge[] = {{Check::SdinHold, Since::LastRise}};
  static constexpr Measure kDcEdge[] = {{Check::DcHold, Since::ByteRise}};
  static constexpr Measure kSceRise[] = {{Check::SceHold, Since::LastRise}};  // after a whole byte's clock
  static constexpr Measure kSceFall[] = {{Check::SceHigh, Since::SceRise}, {Check::LastClockToSce, Since::LastRise}};
  static constexpr Measure kResRise[] = {{Check::ResPulse, Since::Previous}};

  // One edge of one line: the level changed (RES high unless it is RES).
  void take(Line line, bool level, Picos t);
  void reset_registers();
  void clock(bool level, Picos t);
  void on_byte(Picos t);  // the eighth rising edge
  void on_sce(bool level, Picos t);
  void on_res(bool level, Picos previous, Picos t);
  void clear_interface();
  void execute(bool data, std::uint8_t value, Picos t);
  void command(std::uint8_t c, Picos t);
  void write_ram(std::uint8_t value);
  void ignore(std::uint8_t c, Picos t);
  Picos since(Since s, Picos previous) const {
    switch (s) {
      case Since::Previous: return previous;
      case Since::SceEdge: return changed_[static_cast<std::size_t>(Line::SCE)];
      case Since::DcEdge: return changed_[static_cast<std::size_t>(Line::DC)];
      case Since::SdinEdge: return changed_[static_cast<std::size_t>(Line::SDIN)];
      case Since::LastRise: return last_rise_;
      case Since::ByteRise: return last_byte_rise_;
      case Since::SceRise: return sce_rise_;
    }
    return kNever;
  }
  // Every interval of one row of the tables ending at t.
  template <std::size_t N>
  void check(const Measure (&row)[N], Picos previous, Picos t) {
    for (const Measure& m : row) check(m.check, since(m.since, previous), t);
  }
  // One interval from `from` to t against its minimum: the shortest kept, a
  // violation counted. Nothing was measured if `from` is kNever. An interval
  // no shorter than both the shortest seen and the minimum changes neither
  // (from kNever it is longer than any run).
  void check(Check c, Picos from, Picos t) {
    if (trace_ != nullptr) [[unlikely]] trace_->push_back(Traced{c, from, t});
    if (t - from >= unremarkable_[static_cast<std::size_t>(c)]) [[likely]] return;
    measure(c, from, t);
  }
  void measure(Check c, Picos from, Picos t);
  // Every check made while learning a run.
  struct Traced {
    Check check;
    Picos from, t;
  };
  std::vector<Traced>* trace_ = nullptr;
  // The times a state keeps, in RunAccount::times' order.
  std::array<Picos*, 8> time_fields() {
    return {&changed_[0], &changed_[1], &changed_[2], &changed_[3], &changed_[4], &last_rise_, &last_byte_rise_,
            &sce_rise_};
  }
  void log_byte(const Byte& b);
  // What decides what a run does from here, and the counters the end state
  // carries: everything but the times (whether each is set) and the logs.
  void logic_state(std::vector<std::uint8_t>& out);
  static constexpr std::uint8_t bit(Line line) { return static_cast<std::uint8_t>(1u << static_cast<int>(line)); }
  bool high(Line line) const { return (levels_ & bit(line)) != 0; }

  std::uint8_t levels_ = 0;          // bit i: the level of Line i
  std::array<Picos, 5> changed_{};  // time of each line's last edge

  // Serial interface.
  int bits_ = 0;
  std::uint8_t shift_ = 0;
  Picos last_rise_ = kNever;        // last rising edge sampled
  Picos last_byte_rise_ = kNever;   // the eighth rising edge of the last byte
  bool rise_this_frame_ = false;    // a rising edge sampled since SCE fell
  bool sclk_high_sampled_ = false;  // SCLK is high after a sampled rising edge
  Picos sce_rise_ = kNever;
  bool res_low_seen_ = false;       // RES has been low since `start` or a falling edge

  // Registers and RAM.
  bool pd_ = true, v_ = false, h_ = false;
  DisplayMode mode_ = DisplayMode::Blank;
  int x_ = 0, y_ = 0, tc_ = 0, bias_ = 0, vop_ = 0;
  std::array<std::array<std::uint8_t, kColumns>, kBanks> ram_{};

  std::vector<Byte> bytes_;
  std::uint64_t bytes_received_ = 0;
  std::uint64_t bytes_repeated_ = 0;
  std::uint64_t dropped_ = 0, resets_ = 0, ignored_count_ = 0, violation_count_ = 0;
  std::uint64_t glass_changes_ = 0;  // RAM bytes, power-down and display mode that changed
  std::vector<IgnoredCommand> ignored_;
  std::vector<Violation> violations_;
  // Shortest interval per check; kUnmeasured until the first measurement.
  std::array<Picos, kCheckCount> shortest_ = filled(kUnmeasured);
  // Per check the larger of its shortest interval and its minimum.
  std::array<Picos, kCheckCount> unremarkable_ = filled(kUnmeasured);

  static constexpr std::array<Picos, kCheckCount> filled(Picos v) {
    std::array<Picos, kCheckCount> a{};
    a.fill(v);
    return a;
  }
  static constexpr std::array<Picos, kCheckCount> kLimits = {
      kSclkHigh, kSclkLow, kSclkPeriod, kSceSetup, kSceHold, kSceHigh, kLastClockToSce,
      kDcSetup,  kDcHold,  kSdinSetup,  kSdinHold, kResPulse};
  static constexpr std::array<const char*, kCheckCount> kCheckNames = {
      "SCLK high", "SCLK low",  "SCLK period", "SCE set-up", "SCE hold",  "SCE high",
      "last SCLK rise to SCE low", "D/C set-up", "D/C hold", "SDIN set-up", "SDIN hold",
      "RES low pulse"};
};

const char* to_string(Line line);
const char* to_string(DisplayMode mode);

}  // namespace trekbox::lcd
