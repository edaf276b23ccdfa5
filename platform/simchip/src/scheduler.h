// The chip's one scheduler: every model and device event is a (time, callback)
// in one queue; the clock fires them in time order as it passes them.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "simchip/chip.h"

namespace trekbox::simchip::detail {

constexpr Picos kNever = std::numeric_limits<Picos>::max();

class Scheduler {
 public:
  using Fn = std::function<void()>;

  void clear() {
    heap_.clear();
    next_ = kNever;
  }
  void at(Picos t, Fn fn);
  // Time of the earliest event, kNever if none.
  Picos next() const { return next_; }
  // Runs every event due at or before `t`: earliest first, ties in the order
  // they were scheduled. Events may schedule more events.
  void run_due(Picos t);
  // Events scheduled and events run since the scheduler was made.
  uint64_t scheduled() const { return seq_; }
  uint64_t fired() const { return fired_; }

 private:
  struct Event {
    Picos t;
    uint64_t seq;
    Fn fn;
  };
  static bool later(const Event& a, const Event& b) {
    return a.t != b.t ? a.t > b.t : a.seq > b.seq;
  }
  std::vector<Event> heap_;
  uint64_t seq_ = 0;
  uint64_t fired_ = 0;
  Picos next_ = kNever;
};

}  // namespace trekbox::simchip::detail
