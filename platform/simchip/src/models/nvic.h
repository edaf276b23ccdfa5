// The interrupt controller and the core's exception state (pending, enabled,
// active, priorities, PRIMASK's effect) of the simulated chip. The SCB's
// registers are their own block (scb.h) over the system-handler part of this
// state.
#pragma once

#include <cstdint>

#include "peripheral.h"
#include "ports.h"

namespace trekbox::simchip::detail {

constexpr int kExceptionCount = 16 + 43;  // exception numbers 0..58
constexpr int kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6;
constexpr int kSvc = 11, kDebugMon = 12, kPendSV = 14, kSysTick = 15;

class Nvic final : public Peripheral, public InterruptLines {
 public:
  explicit Nvic(const BlockInfo& info);
  uint32_t read(unsigned offset, unsigned bytes) override;
  void write(unsigned offset, unsigned bytes, uint32_t value) override;
  void reset() override;
  void state(std::vector<uint8_t>& out) const override {
    put_state(out, pending_, enabled_, active_, lines_, ip_, shp_, prigroup_, fault_enables_, depth_);
    for (int i = 0; i < depth_; ++i) put_state(out, stack_[i], exec_prio_[i + 1]);
  }

  // An interrupt line from a peripheral (level-sensitive).
  void set_line(int exception, bool high) override;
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
  // The highest-priority pending and enabled exception, 0 if none.
  int vect_pending() const;
  bool any_irq_pending() const;

  // The system handlers' part, for the SCB.
  void set_pending(int exception, bool on);
  uint8_t system_priority(int index) const { return shp_[index]; }  // exceptions 4..15
  void set_system_priority(int index, uint8_t value) { shp_[index] = value; }
  uint32_t prigroup() const { return prigroup_; }
  void set_prigroup(uint32_t value) { prigroup_ = value & 7; }
  // SHCSR's MEMFAULTENA, BUSFAULTENA, USGFAULTENA (bits 16..18).
  uint32_t fault_enables() const { return fault_enables_; }
  void set_fault_enables(uint32_t value) { fault_enables_ = value & 0x00070000u; }

 private:
  static uint64_t bit(int e) { return uint64_t{1} << e; }
  int priority(int e) const;
  int group(int p) const;

  uint64_t pending_ = 0, enabled_ = 0, active_ = 0, lines_ = 0;
  uint8_t ip_[43] = {};
  uint8_t shp_[12] = {};
  uint32_t prigroup_ = 0;
  uint32_t fault_enables_ = 0;
  int stack_[kExceptionCount] = {};
  int exec_prio_[kExceptionCount + 1] = {};
  int depth_ = 0;
};

}  // namespace trekbox::simchip::detail
