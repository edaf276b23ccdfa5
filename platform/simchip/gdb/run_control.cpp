#include "gdb/run_control.h"

#include <utility>

namespace trekbox::simchip::gdb {

RunControl::Next RunControl::stopped(Signal signal, std::optional<WatchStop> watch) {
  std::unique_lock lock(mutex_);
  if (gone_ || state_ == State::kExited) return Next::kRun;
  // A request the server made while the core was already on its way here (the
  // attach, or Ctrl-C as a breakpoint is hit) is answered by this stop; none
  // can follow until the core is resumed, as requests go through only while
  // it runs.
  core_.cancel_stop();
  state_ = State::kHalted;
  unreported_ = StopEvent{false, signal, 0, watch};
  changed_.notify_all();
  changed_.wait(lock, [&] { return state_ != State::kHalted || gone_; });
  return !gone_ && state_ == State::kRunning && step_ ? Next::kStep : Next::kRun;
}

void RunControl::finished(int exit_code) {
  std::lock_guard lock(mutex_);
  if (state_ == State::kExited) return;
  state_ = State::kExited;
  unreported_ = StopEvent{true, Signal::kTrap, exit_code, std::nullopt};
  changed_.notify_all();
}

bool RunControl::debugger_gone() const {
  std::lock_guard lock(mutex_);
  return gone_;
}

bool RunControl::killed() const {
  std::lock_guard lock(mutex_);
  return killed_;
}

void RunControl::resume(bool step) {
  std::lock_guard lock(mutex_);
  if (state_ != State::kHalted) return;
  step_ = step;
  state_ = State::kRunning;
  changed_.notify_all();
}

std::optional<StopEvent> RunControl::wait_for_stop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return unreported_.has_value(); });
  return std::exchange(unreported_, std::nullopt);
}

void RunControl::request_stop() {
  std::lock_guard lock(mutex_);
  if (state_ == State::kRunning) core_.request_stop();
}

void RunControl::detach() {
  core_.clear_breakpoints();
  std::lock_guard lock(mutex_);
  gone_ = true;
  if (state_ == State::kHalted) state_ = State::kRunning;
  changed_.notify_all();
}

void RunControl::kill() {
  {
    std::lock_guard lock(mutex_);
    killed_ = true;
  }
  detach();
}

}  // namespace trekbox::simchip::gdb
