// The STM32F103 as the measured firmware sees it, emulated instruction by
// instruction on unicorn: the image in flash, 20 KB of RAM, and the peripheral
// registers the firmware touches served with the values a real chip would
// return in the situation the caller sets up. Every executed Thumb instruction,
// taken branch, data access (by bus) and division is counted, the deepest stack
// is tracked, and every peripheral write is recorded with the instruction count
// at which its store executed, so pin timing can be read off the trace.
//
// Where it differs from the real chip:
// - No interrupts are taken: a handler is measured by calling it as a function,
//   as the core's exception entry would, with the port's flags set by the caller.
// - RCC ready flags follow their enables at once (HSERDY only with a crystal);
//   the crystal's and the PLL's own start-up times are not counted.
// - A USART's transmitter is always idle: TXE and TC read set, a byte written to
//   DR is recorded and leaves at once.
// - A pin that is not an output reads as high (the lines idle high).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "simchip/elf_image.h"

namespace trekbox::bench {

using simchip::ElfImage;
using simchip::find_image;
using simchip::Section;
using simchip::Segment;
using simchip::Symbol;

constexpr uint32_t kFlashBase = 0x08000000;
constexpr uint32_t kFlashSize = 64 * 1024;
constexpr uint32_t kRamBase = 0x20000000;
constexpr uint32_t kRamSize = 20 * 1024;
constexpr uint32_t kStackTop = kRamBase + kRamSize;

// What one run cost, counted from the instruction trace.
struct Counts {
  uint64_t instructions = 0;
  uint64_t branches = 0;    // taken branches: the next instruction is not the following one
  uint64_t ram = 0;         // data accesses to SRAM (one per word moved)
  uint64_t flash_data = 0;  // data reads from flash (literal pools, constant tables)
  uint64_t apb1 = 0;        // peripheral accesses on APB1 (USART2)
  uint64_t apb2 = 0;        // on APB2 (GPIO, AFIO, USART1)
  uint64_t ahb = 0;         // on AHB (RCC, flash interface)
  uint64_t ppb = 0;         // core private bus (NVIC, SCB)
  uint64_t divides = 0;     // SDIV/UDIV
  Counts operator-(const Counts& o) const;
};

struct RegWrite {
  uint64_t instr;  // instruction count (since power-on) of the store
  uint32_t address;
  uint32_t value;  // shifted into its word lane
  unsigned size;
};

struct PinEdge {
  uint64_t instr;
  char port;  // 'A' or 'B'
  int pin;
  bool level;
};

enum class Stop { Returned, Condition, Limit, Halted, Error };

struct RunResult {
  Stop stop = Stop::Error;
  Counts counts;
  uint32_t entry_sp = 0;
  uint32_t min_sp = 0;
  uint32_t pc = 0;
  uint32_t r0 = 0;     // a called function's result
  std::string detail;  // halt site or emulator error
  uint32_t stack_depth() const { return entry_sp > min_sp ? entry_sp - min_sp : 0; }
  bool ok() const { return stop == Stop::Returned || stop == Stop::Condition; }
  std::string describe() const;
};

// A serial port's registers as the scenario drives them.
struct Usart {
  uint32_t cr1 = 0, cr2 = 0, cr3 = 0, brr = 0, gtpr = 0;
  bool rxne = false;
  bool ore = false;
  uint8_t rx = 0;
  std::vector<uint8_t> sent;
  // A byte completes in the receiver: RXNE sets (ORE as well if one was unread).
  void receive(uint8_t byte) {
    ore = ore || rxne;
    if (!rxne) rx = byte;
    rxne = true;
  }
};

struct MachineOptions {
  bool crystal = true;  // HSE fitted: HSERDY follows HSEON
};

class Machine {
 public:
  explicit Machine(const ElfImage& image, MachineOptions options = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const ElfImage& image() const { return image_; }

  // From the reset vector (stack pointer from word 0, Reset_Handler from word 1).
  RunResult reset(uint64_t limit);
  // Runs `function` with up to four arguments from its entry to its return.
  // The stack pointer is that of the last stop (or the top of RAM).
  RunResult call(const std::string& function, std::vector<uint32_t> args, uint64_t limit);
  // Goes on from where the last run stopped.
  RunResult resume(uint64_t limit);
  // Takes an interrupt where the last run stopped, as the core would: the
  // eight-word frame is stacked, `handler` runs to its return, and the
  // interrupted code's registers are back as they were. The stack depth
  // reported includes the frame.
  RunResult interrupt(const std::string& handler, uint64_t limit);

  // Stop conditions, kept until replaced (nullptr / 0 to clear).
  void stop_on_write(std::function<bool(const RegWrite&)> predicate);
  void stop_at(uint32_t address);

  bool has(const std::string& symbol) const;
  uint32_t address_of(const std::string& symbol) const;  // throws if missing
  void write_memory(uint32_t address, const void* data, size_t size);
  void read_memory(uint32_t address, void* data, size_t size) const;
  // Writes a global by name; throws if the data is larger than the symbol.
  void write_global(const std::string& symbol, const void* data, size_t size);
  uint32_t read_global_u32(const std::string& symbol) const;  // by the symbol's size (1, 2, 4)
  void write_global_u32(const std::string& symbol, uint32_t value);

  Usart& usart(int n);
  uint32_t sp() const;
  uint32_t lr() const;
  uint64_t instructions() const;
  bool pin(char port, int pin) const;

  const std::vector<RegWrite>& writes() const;
  const std::vector<PinEdge>& edges() const;
  void clear_trace();
  // Peripheral addresses the firmware touched that no model serves.
  const std::set<uint32_t>& unmodelled() const;

  struct Impl;

 private:
  const ElfImage& image_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trekbox::bench
