// The controller model wired to pins of the simulated chip (the Board's are
// PA4..PA8, board/wiring.h). Pin edges reach the model with their virtual
// times, collected into batches: the model decodes a batch in one loop when it
// is full or when anyone looks at the model, so what it shows is always every
// edge so far.
#pragma once

#include <simchip/chip.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "pcd8544.h"

namespace trekbox::lcd {

// The controller's inputs on the chip: one port, a pin each in Line's order
// (RES, SCE, D/C, SDIN, SCLK).
using LcdPins = simchip::PinGroup<5>;

class LcdOnChip final : public simchip::PinSink {
 public:
  // Attaches to the chip with the lines at their present levels.
  LcdOnChip(simchip::Chip& chip, LcdPins pins);
  ~LcdOnChip();
  LcdOnChip(const LcdOnChip&) = delete;
  LcdOnChip& operator=(const LcdOnChip&) = delete;

  // A fresh controller (its power applied with the board's): call after the
  // chip's power_on.
  void power_on();

  // The model with every edge so far decoded. A reference kept across a run
  // of the chip is stale: ask again.
  Pcd8544& model() {
    settle();
    return model_;
  }
  const Pcd8544& model() const {
    settle();
    return model_;
  }

  // simchip::PinSink
  void pins_changed(simchip::Port /*port*/, std::uint16_t changed, std::uint16_t levels,
                    simchip::Picos t) override {
    if (run_.recording != 0) [[unlikely]] decode_run();
    batch_[pending_] = {t, lines_of(changed), lines_of(levels)};
    if (++pending_ == batch_.size()) [[unlikely]] decode_batch();
  }
  // A run: a replayed one is kept until it is whole and then taken at once
  // where the model can (Pcd8544::take), else decoded; any other into the
  // batch as they come.
  void pins_run(const simchip::PinRun& run) override;
  bool repeatable() const override { return true; }
  // A replayed run's times are worked out here, and only those the model
  // asks for when it takes the run at once.
  bool clocked_runs() const override { return true; }
  // The replayed runs taken at once (Pcd8544::take) rather than decoded.
  std::uint64_t runs_taken() const { return runs_taken_; }
  // The model's state and, while a replayed run is kept, that run's times
  // (its changes are its recording's): taking the state decodes nothing.
  void state(std::vector<std::uint8_t>& out, simchip::Picos now) const override;
  // What the glass shows now (Pcd8544::glass): while a replayed run is kept
  // that leaves the glass as it is, without decoding it.
  Glass glass() const;
  // Pcd8544::glass_changes, in the same way.
  std::uint64_t glass_changes() const;
  void repeat(std::uint64_t count, simchip::Picos period, simchip::Picos now) override {
    model().repeat(count, period, now);
  }

 private:
  static constexpr std::size_t kBatch = 512;

  Pcd8544::Levels levels_now() const;
  // Bit i: the level of the pin of Line i in a port's `bits`.
  std::uint8_t lines_of(std::uint16_t bits) const {
    if (in_a_row_) [[likely]]
      return static_cast<std::uint8_t>((bits & mask_) >> pins_.pins[0]);
    return lines_of_scattered(bits);
  }
  std::uint8_t lines_of_scattered(std::uint16_t bits) const;
  // Decodes the edges collected so far. Decoding is the model's own business:
  // the edges it has not taken yet are part of its state, hence mutable.
  void settle() const {
    if (pending_ != 0) decode_batch();
    if (run_.recording != 0) decode_run();
  }
  [[gnu::noinline]] void decode_batch() const;
  // Changes into the batch, decoded as it fills.
  void take_changes(std::span<const simchip::PinChange> changes) const {
    for (const simchip::PinChange& c : changes) {
      batch_[pending_] = {c.time, lines_of(c.changed), lines_of(c.levels)};
      if (++pending_ == batch_.size()) [[unlikely]] decode_batch();
    }
  }
  // The replayed run kept so far, decoded (it did not come whole, or someone
  // looks before it did).
  void decode_run() const;

  simchip::Chip& chip_;
  LcdPins pins_;
  std::uint16_t mask_;
  bool in_a_row_;
  mutable Pcd8544 model_;
  mutable std::array<Pcd8544::Change, kBatch> batch_;
  mutable std::size_t pending_ = 0;
  // The replayed run being kept, and what each recorded run was seen to do
  // (a few, for the runs the chip replays in turn).
  struct Piece {
    std::size_t first = 0;  // its first change
    // Its clock (simchip::PinRunClock) for the split cycles of the
    // recording: a change's time is base + whole + (the rests' carry).
    simchip::Picos base = 0;
    std::int64_t offset = 0;
  };
  // What the runs of a recording that come with their clocks have in common:
  // the changes (as far as seen), their cycles split at the clock `hz` into
  // whole picoseconds and a rest in 1/hz ps.
  struct Recording {
    std::uint64_t id = 0, hz = 0;
    std::vector<simchip::PinChange> changes;  // their times not used
    std::vector<std::int64_t> whole, part;
  };
  struct KeptRun {
    std::uint64_t recording = 0;
    std::uint64_t serial = 0;  // of the runs kept
    std::size_t length = 0;
    std::size_t size = 0;        // changes so far
    bool keeps_glass = false;    // as learnt from the state it began in
    std::uint64_t hz = 0;        // the clock of its pieces' cycles (0: none, or not one)
    bool clocked = false;        // its times worked out from its pieces' clocks, else:
    std::vector<simchip::PinChange> changes;
    std::vector<Piece> pieces;
    std::size_t last_piece = 0;  // of the change whose time was asked last
    const Recording* at = nullptr;  // clocked: its recording's (none is added while it is kept)
  };
  const Recording* recording(std::uint64_t id) const;
  // The kept run's change i's time, and its changes with their times.
  simchip::Picos kept_time(std::size_t i) const;
  static simchip::Picos kept_time_at(const void* self, std::size_t i) {
    return static_cast<const LcdOnChip*>(self)->kept_time(i);
  }
  std::vector<simchip::PinChange> kept_changes() const;
  // A run's changes with their times (worked out, if it came with its clock).
  std::vector<simchip::PinChange> with_times(const simchip::PinRun& run) const;
  // Begins keeping a replayed run (its first piece).
  void keep(const simchip::PinRun& run);
  void add_piece(const simchip::PinRun& run);
  mutable KeptRun run_;
  std::uint64_t kept_runs_ = 0;
  std::vector<Recording> recordings_;
  static constexpr std::size_t kAccountsKept = 8;
  std::vector<std::pair<std::uint64_t, Pcd8544::RunAccount>> accounts_;
  std::uint64_t runs_taken_ = 0;
  int observer_ = -1;
};

}  // namespace trekbox::lcd
