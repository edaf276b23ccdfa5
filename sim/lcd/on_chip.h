// The controller model wired to the simulated chip's PA4..PA8, as on the board:
// PA4 RES, PA5 SCE, PA6 D/C, PA7 SDIN, PA8 SCLK. Pin edges reach the model with
// their virtual times, collected into batches: the model decodes a batch in
// one loop when it is full or when anyone looks at the model, so what it shows
// is always every edge so far.
#pragma once

#include <simchip/chip.h>

#include <array>
#include <cstddef>

#include "pcd8544.h"

namespace trekbox::lcd {

class LcdOnChip final : public simchip::PinSink {
 public:
  static constexpr std::uint16_t kPinMask = 0x01F0;  // PA4..PA8

  // Attaches to the chip with the lines at their present levels.
  explicit LcdOnChip(simchip::Chip& chip);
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
    batch_[pending_] = {t, static_cast<std::uint8_t>((changed & kPinMask) >> kFirstPin),
                        static_cast<std::uint8_t>((levels & kPinMask) >> kFirstPin)};
    if (++pending_ == batch_.size()) [[unlikely]] decode_batch();
  }
  bool repeatable() const override { return true; }
  void state(std::vector<std::uint8_t>& out, simchip::Picos now) const override {
    model().state(out, now);
  }
  void repeat(std::uint64_t count, simchip::Picos period, simchip::Picos now) override {
    model().repeat(count, period, now);
  }

 private:
  static constexpr int kFirstPin = 4;  // PA4 is RES; the lines follow in Line's order
  static constexpr std::size_t kBatch = 512;

  Pcd8544::Levels levels_now() const;
  // Decodes the edges collected so far. Decoding is the model's own business:
  // the edges it has not taken yet are part of its state, hence mutable.
  void settle() const {
    if (pending_ != 0) decode_batch();
  }
  [[gnu::noinline]] void decode_batch() const;

  simchip::Chip& chip_;
  mutable Pcd8544 model_;
  mutable std::array<Pcd8544::Change, kBatch> batch_;
  mutable std::size_t pending_ = 0;
  int observer_ = -1;
};

}  // namespace trekbox::lcd
