// What a register block of the simulated chip is to the rest of it. Every model
// (RCC, FLASH, GPIO, AFIO, USART, NVIC, SCB) is a Peripheral with a fixed
// BlockInfo from the chip's table (chip_table.h); the bus dispatches on the
// chip's addresses, so the native core's register proxies and the emulated
// core's memory-mapped I/O reach the same model through the same call.
//
// A model is called with the chip's time already at the access (the core that
// makes it advances the clock first). It may schedule events, change pins and
// raise or lower its interrupt line (ports.h); it never takes an
// interrupt itself: the core does that at its next instruction boundary.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace trekbox::simchip::detail {

// Which RCC enable register gates a block's clock; the same bit in the matching
// reset register resets it.
enum class ClockBus : uint8_t { Always, Ahb, Apb1, Apb2 };

struct ClockGate {
  ClockBus bus = ClockBus::Always;
  uint32_t bit = 0;
};

struct BlockInfo {
  const char* name;
  uint32_t base;  // the chip's address of the block
  uint32_t size;  // bytes of address space the block answers
  ClockGate gate;
  int irq = -1;   // exception number of its interrupt line, -1 if none
};

// Appends the bytes of plain values to a state.
template <typename... T>
void put_state(std::vector<uint8_t>& out, const T&... values) {
  static_assert((std::is_trivially_copyable_v<T> && ...));
  (out.insert(out.end(), reinterpret_cast<const uint8_t*>(&values),
              reinterpret_cast<const uint8_t*>(&values) + sizeof(T)),
   ...);
}

class Peripheral {
 public:
  explicit Peripheral(const BlockInfo& info) : info_(info) {}
  virtual ~Peripheral() = default;
  Peripheral(const Peripheral&) = delete;
  Peripheral& operator=(const Peripheral&) = delete;

  const BlockInfo& info() const { return info_; }

  // `offset` from the block's base, `bytes` 1, 2 or 4. A read returns the
  // addressed bytes in the low bits.
  virtual uint32_t read(unsigned offset, unsigned bytes) = 0;
  virtual void write(unsigned offset, unsigned bytes, uint32_t value) = 0;
  // Reset state: at power-on and when its RCC reset bit rises.
  virtual void reset() = 0;
  // Power-on only, just before reset(): what outlives a peripheral reset (the
  // devices' side of its lines, counters).
  virtual void power_on() {}
  // The model's state as bytes, appended to `out`: equal bytes at two moments
  // mean the model answers alike from either. What changes only by scheduled
  // events (serial frames on their way) need not be in it: a stretch with an
  // event is no repeat anyway.
  virtual void state(std::vector<uint8_t>& out) const = 0;

 private:
  const BlockInfo& info_;
};

// A block of 32-bit registers: a narrower read returns the addressed lanes of
// the word, a narrower write reaches the word's register unshifted (the APB
// blocks of this chip take a halfword or byte store as the register's value).
class WordPeripheral : public Peripheral {
 public:
  using Peripheral::Peripheral;
  uint32_t read(unsigned offset, unsigned /*bytes*/) final {
    return read_word(offset & ~3u) >> ((offset & 3) * 8);
  }
  void write(unsigned offset, unsigned /*bytes*/, uint32_t value) final {
    write_word(offset & ~3u, value);
  }

 protected:
  virtual uint32_t read_word(unsigned offset) = 0;
  virtual void write_word(unsigned offset, uint32_t value) = 0;
};

}  // namespace trekbox::simchip::detail
