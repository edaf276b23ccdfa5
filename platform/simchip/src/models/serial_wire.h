// One direction of a serial line (8N1, idle high) and the receiver that samples
// it. The same sampling serves both directions: the chip's USART receiving
// from a device, and a device receiving what the chip's USART sends. Each side
// samples at its own bit time, so a baud mismatch garbles bytes and breaks stop
// bits the way it does on the wire.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "scheduler.h"

namespace trekbox::simchip::detail {

// A frame on the wire: start bit, 8 data bits LSB first, stop bit, `bit` each.
struct Frame {
  Picos start;
  Picos bit;
  uint8_t byte;
  Picos end() const { return start + 10 * bit; }
  bool level(int index) const {  // index 0 start .. 9 stop
    if (index <= 0) return false;
    if (index >= 9) return true;
    return (byte >> (index - 1)) & 1;
  }
};

class Receiver;

class Wire {
 public:
  void clear() { frames_.clear(); }
  // Appends a frame starting no earlier than the end of the last one.
  void append(const Frame& f);
  bool level_at(Picos t) const;
  // The first falling edge at or after `from`, if the frames known so far have one.
  std::optional<Picos> next_falling_edge(Picos from) const;
  // End of the last frame (the time the line is idle for good), or 0.
  Picos free_at() const { return frames_.empty() ? 0 : frames_.back().end(); }
  // Forget frames that ended before `t`.
  void prune(Picos t);
  void set_reader(Receiver* r) { reader_ = r; }

 private:
  // Index of the first frame that ends after `t`.
  size_t first_ending_after(Picos t) const;
  std::deque<Frame> frames_;
  Receiver* reader_ = nullptr;
};

// What a receiver made of one frame.
struct Sampled {
  uint8_t byte = 0;
  bool framing_ok = true;  // stop bit sampled high
  bool noise = false;      // the three samples of some bit disagreed
  bool false_start = false;  // start bit sampled high: no frame, back to idle
  Picos time = 0;          // the last sample of the stop bit
};

// A UART receiver: idle until a falling edge, then three samples around the
// middle of each of its own bit periods (7/16, 8/16, 9/16), majority vote.
class Receiver {
 public:
  // Bit time the receiver runs at, asked at each start edge; 0 or less: not
  // receiving now (the edge is ignored).
  using BitTime = std::function<Picos()>;
  using OnFrame = std::function<void(const Sampled&)>;
  // `now` gives the clock, for pruning what the wire no longer needs.
  Receiver(Scheduler& scheduler, std::function<Picos()> now, Wire& wire, BitTime bit_time,
           OnFrame on_frame);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Forget any frame in progress and look for a start edge from `from`.
  void restart(Picos from);
  // The wire got new frames.
  void wire_changed();

 private:
  void arm();
  void on_edge(uint64_t gen, Picos t);
  void on_complete(uint64_t gen, Picos t0, Picos bit);

  Scheduler& scheduler_;
  std::function<Picos()> now_;
  Wire& wire_;
  BitTime bit_time_;
  OnFrame on_frame_;
  uint64_t gen_ = 0;
  bool waiting_ = false;  // no edge in the known frames: armed again when some arrive
  Picos from_ = 0;
};

// The shared sampling routine: what a receiver with bit time `bit` reads from
// `wire` for a start edge at `t0`.
Sampled sample_frame(const Wire& wire, Picos t0, Picos bit);

}  // namespace trekbox::simchip::detail
