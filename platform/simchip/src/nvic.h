// The interrupt controller, the system control block and the core's exception
// state (pending, enabled, active, priorities, PRIMASK) of the simulated chip.
#pragma once

#include <cstdint>

namespace simchip::detail {

constexpr int kExceptionCount = 16 + 43;  // exception numbers 0..58

class Nvic {
 public:
  void reset();
  uint32_t read_nvic(unsigned offset, unsigned bytes) const;
  void write_nvic(unsigned offset, unsigned bytes, uint32_t value);
  uint32_t read_scb(unsigned offset, unsigned bytes) const;
  void write_scb(unsigned offset, unsigned bytes, uint32_t value);

  // An interrupt line from a peripheral (level-sensitive).
  void set_line(int exception, bool high);
  // Makes an exception pending as hardware would.
  void raise(int exception);

  // Any exception pending and enabled (the cheap test made at every access).
  bool candidate() const { return (pending_ & enabled_) != 0; }
  // The exception the core takes now, or -1: the highest-priority pending one
  // (lower number first among equals) if it pre-empts the current execution
  // priority (PRIMASK raises it to 0).
  int select(bool primask) const;
  void activate(int exception);
  void deactivate(int exception);
  int current() const { return depth_ == 0 ? 0 : stack_[depth_ - 1]; }
  int depth() const { return depth_; }
  // Forget every active exception (the context they ran on is gone).
  void drop_active();
  bool active(int exception) const { return (active_ >> exception) & 1; }
  bool pending(int exception) const { return (pending_ >> exception) & 1; }

 private:
  static uint64_t bit(int e) { return uint64_t{1} << e; }
  int priority(int e) const;
  int group(int p) const;
  int vect_pending() const;

  uint64_t pending_ = 0, enabled_ = 0, active_ = 0, lines_ = 0;
  uint8_t ip_[43] = {};
  uint8_t shp_[12] = {};
  uint32_t prigroup_ = 0;
  uint32_t vtor_ = 0, scr_ = 0, ccr_ = 0, shcsr_ = 0;
  uint32_t cfsr_ = 0, hfsr_ = 0, dfsr_ = 0, mmfar_ = 0, bfar_ = 0, afsr_ = 0;
  int stack_[kExceptionCount] = {};
  int exec_prio_[kExceptionCount + 1] = {};
  int depth_ = 0;
};

}  // namespace simchip::detail
