/*
 * Keeps callbacks in a heap with the earliest on top and its time cached in next_.
 */
#include "scheduler.h"

#include <algorithm>

namespace trekbox::simchip::detail {

void Scheduler::at(Picos t, Fn fn) {
  heap_.push_back(Event{t, seq_++, std::move(fn)});
  std::push_heap(heap_.begin(), heap_.end(), later);
  next_ = heap_.front().t;
}

void Scheduler::run_due(Picos t) {
  while (!heap_.empty() && heap_.front().t <= t) {
    // fn may call at, so the event leaves the heap and next_ is updated first.
    std::pop_heap(heap_.begin(), heap_.end(), later);
    Fn fn = std::move(heap_.back().fn);
    heap_.pop_back();
    next_ = heap_.empty() ? kNever : heap_.front().t;
    ++fired_;
    fn();
  }
}

}  // namespace trekbox::simchip::detail
