/*
 * Keeps a line's frames with their times and turns them back into bytes through scheduled events.
 * A receiver finds the next falling edge, fixes its bit time there and, at the stop bit's last
 * sample, votes on the bits, reports the frame and searches again. With no edge known, it waits
 * for an append. A restart raises the generation, so events of an earlier search do nothing.
 */
#include "serial_wire.h"

#include <algorithm>

namespace trekbox::simchip::detail {

void Wire::append(const Frame& f) {
  frames_.push_back(f);
  if (reader_ != nullptr) reader_->wire_changed();
}

// The binary search needs frames in time order. A time equal to a frame's end belongs to what
// follows: after a frame over 0 to 1000, t = 1000 gives index 1.
size_t Wire::first_ending_after(Picos t) const {
  auto it = std::upper_bound(frames_.begin(), frames_.end(), t,
                             [](Picos v, const Frame& f) { return v < f.end(); });
  return static_cast<size_t>(it - frames_.begin());
}

bool Wire::level_at(Picos t) const {
  size_t i = first_ending_after(t);
  if (i == frames_.size()) return true;
  const Frame& f = frames_[i];
  if (t < f.start) return true;
  return f.level(static_cast<int>((t - f.start) / f.bit));
}

std::optional<Picos> Wire::next_falling_edge(Picos from) const {
  for (size_t i = first_ending_after(from); i < frames_.size(); ++i) {
    const Frame& f = frames_[i];
    // The line is high before every frame (idle or the previous stop bit).
    bool prev = true;
    // Data bits can fall too: for byte 0x55 sent from 0 at bit time 100, a search from 1 finds
    // 200. The stop bit is high, so it is left out.
    for (int k = 0; k < 9; ++k) {
      bool cur = f.level(k);
      Picos t = f.start + k * f.bit;
      if (prev && !cur && t >= from) return t;
      prev = cur;
    }
  }
  return std::nullopt;
}

void Wire::prune(Picos t) {
  while (!frames_.empty() && frames_.front().end() < t) frames_.pop_front();
}

Sampled sample_frame(const Wire& wire, Picos t0, Picos bit) {
  Sampled s;
  for (int k = 0; k < 10; ++k) {
    const Picos base = t0 + k * bit;
    const bool a = wire.level_at(base + bit * 7 / 16);
    const bool b = wire.level_at(base + bit * 8 / 16);
    const bool c = wire.level_at(base + bit * 9 / 16);
    const bool v = (a + b + c) >= 2;
    if (a != b || b != c) s.noise = true;
    if (k == 0 && v) {
      s.false_start = true;
      s.time = base + bit * 9 / 16;
      return s;
    }
    if (k >= 1 && k <= 8 && v) s.byte |= static_cast<uint8_t>(1u << (k - 1));
    if (k == 9) {
      s.framing_ok = v;
      s.time = base + bit * 9 / 16;
    }
  }
  return s;
}

Receiver::Receiver(Scheduler& scheduler, std::function<Picos()> now, Wire& wire,
                   BitTime bit_time, OnFrame on_frame)
    : scheduler_(scheduler),
      now_(std::move(now)),
      wire_(wire),
      bit_time_(std::move(bit_time)),
      on_frame_(std::move(on_frame)) {
  wire_.set_reader(this);
  arm();
}

Receiver::~Receiver() { wire_.set_reader(nullptr); }

void Receiver::restart(Picos from) {
  ++gen_;
  from_ = from;
  arm();
}

void Receiver::wire_changed() {
  if (waiting_) arm();
}

void Receiver::arm() {
  // After a false start from_ lies behind the clock, and the frames from there on are still
  // needed.
  wire_.prune(std::min(from_, now_()));
  std::optional<Picos> edge = wire_.next_falling_edge(from_);
  if (!edge) {
    waiting_ = true;
    return;
  }
  waiting_ = false;
  const uint64_t gen = gen_;
  const Picos t = *edge;
  scheduler_.at(t, [this, gen, t] { on_edge(gen, t); });
}

void Receiver::on_edge(uint64_t gen, Picos t) {
  if (gen != gen_) return;
  const Picos bit = bit_time_();
  if (bit <= 0) {
    // Steps past this edge, or arm() would find the same one again.
    from_ = t + 1;
    arm();
    return;
  }
  // Sampled once the whole frame has passed, when every bit of it is known.
  const Picos done = t + 9 * bit + bit * 9 / 16;
  scheduler_.at(done, [this, gen, t, bit] { on_complete(gen, t, bit); });
}

void Receiver::on_complete(uint64_t gen, Picos t0, Picos bit) {
  if (gen != gen_) return;
  Sampled s = sample_frame(wire_, t0, bit);
  from_ = s.false_start ? s.time : s.time + 1;
  if (!s.false_start) on_frame_(s);
  // The callback may have called restart(), which arms by itself; arming again would schedule the
  // same edge twice.
  if (gen == gen_) arm();
}

}  // namespace trekbox::simchip::detail
