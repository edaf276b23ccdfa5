// The measured firmware on the shared emulated chip: trekbox.elf on simchip's
// emulated core against the chip's peripheral models, driven as the board
// drives it (bytes on the serial wires, the firmware's own clock set-up), with
// a counting observer. Every executed instruction, taken branch, data access
// (by bus) and division is counted per context: thread mode, and each
// exception from its entry to its return. The deepest stack is tracked, and
// every peripheral write and every change of the display and lamp pins is
// recorded with the instruction count at which its store executed, so that
// pin timing can be read off the trace.
//
// The chip is the process's one simulated chip: one BenchChip at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "simchip/chip.h"
#include "simchip/elf_image.h"
#include "simchip/emulated_core.h"

namespace trekbox::bench {

using simchip::ElfImage;
using simchip::find_image;
using simchip::Picos;

constexpr uint32_t kFlashBase = simchip::EmulatedCore::kFlashBase;
constexpr uint32_t kFlashSize = simchip::EmulatedCore::kFlashSize;
constexpr uint32_t kRamBase = simchip::EmulatedCore::kRamBase;
constexpr uint32_t kRamSize = simchip::EmulatedCore::kRamSize;
constexpr uint32_t kStackTop = kRamBase + kRamSize;

// The board's serial links: the GPS receiver on USART2, the host on USART1.
inline constexpr double kGpsBaud = 9600;
inline constexpr double kHostBaud = 115200;

// Exception numbers of the two serial ports' interrupts (16 + IRQ).
constexpr int kUsart1Exception = 16 + 37;
constexpr int kUsart2Exception = 16 + 38;

// What a stretch of execution cost, counted from the executed blocks.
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
  uint64_t instr;  // instruction count (every context, since power-on) of the store
  uint32_t address;
  uint32_t value;  // as stored
  unsigned size;
};

struct PinEdge {
  uint64_t instr;  // as RegWrite::instr
  char port;       // 'A' or 'B'
  int pin;
  bool level;
};

// One exception, from its entry to its return.
struct HandlerRun {
  int exception = 0;
  Counts counts;
  uint32_t stack = 0;                // bytes below the interrupted code's stack pointer, frame included
  std::vector<uint32_t> at_entry;    // the watched globals as the handler found them
  std::optional<uint8_t> received;   // the byte a USART's data register gave it with RXNE
  unsigned sent = 0;                 // bytes it wrote to a USART's data register
};

enum class Stop { Condition, Breakpoint, Time, Halted };

// A function called from thread mode (BenchChip::call).
struct CallResult {
  bool returned = false;
  Counts counts;
  uint32_t stack = 0;
  uint32_t r0 = 0;
  std::string detail;  // why it did not return
};

struct BenchOptions {
  bool crystal = true;  // HSE fitted; it and the PLL are ready as soon as enabled
};

class BenchChip final : private simchip::EmulatedCore::Observer {
 public:
  using Options = BenchOptions;

  // Powers the chip on with `image` (its start-up not yet run). The display's
  // lines (PA4..PA8) idle high until the firmware drives them, so that the
  // reset pulse it gives the controller begins with an edge.
  explicit BenchChip(const ElfImage& image, Options options = {});
  ~BenchChip() override;
  BenchChip(const BenchChip&) = delete;
  BenchChip& operator=(const BenchChip&) = delete;

  const ElfImage& image() const { return image_; }
  simchip::Chip& chip() const;
  simchip::EmulatedCore& core() const;

  // Runs for at most `duration` of device time; stops early once `done` holds
  // (asked every kSlice of device time: a run stopped inside a block would
  // repeat part of it), at a breakpoint, or when the core halts.
  static constexpr Picos kSlice = 200'000'000;  // 0.2 ms
  Stop run(Picos duration, const std::function<bool()>& done = nullptr);

  // Thread mode's writes that `is_mark` picks are kept with its counts and
  // the device time at their store.
  struct Mark {
    RegWrite write;
    Counts thread;
    Picos time;
  };
  void mark_writes(std::function<bool(const RegWrite&)> is_mark) { is_mark_ = std::move(is_mark); }
  const std::vector<Mark>& marks() const { return marks_; }
  void set_breakpoints(const std::set<uint32_t>& addresses);
  std::string where() const;  // the PC and its function, for messages

  // Calls `function` in thread mode from where the core stands (up to four
  // arguments) and returns when it returns; the registers are then put back.
  CallResult call(const std::string& function, const std::vector<uint32_t>& args, Picos limit);
  // At a function's first instruction in thread mode: runs until it returns
  // (to LR, with the stack pointer it started with).
  CallResult run_to_return(Picos limit);

  // Counters.
  uint64_t instructions() const { return total_instructions_; }
  const Counts& thread_counts() const { return contexts_.front().counts; }
  // The lowest stack pointer of thread mode since power-on.
  uint32_t thread_min_sp() const { return contexts_.front().min_sp; }
  const std::vector<HandlerRun>& handler_runs() const { return runs_; }
  size_t runs_of(int exception) const;
  // Globals read at every exception entry into HandlerRun::at_entry (by the
  // symbol's size: 1, 2 or 4 bytes).
  void watch_at_entry(const std::vector<std::string>& globals);

  // Device times at which the firmware read or wrote the byte at `address`
  // (one address watched at a time; 0: none).
  void watch_address(uint32_t address) {
    watched_address_ = address;
    touches_.clear();
  }
  const std::vector<Picos>& touches() const { return touches_; }

  // The trace.
  const std::vector<RegWrite>& writes() const { return writes_; }
  const std::vector<PinEdge>& edges() const { return edges_; }
  void clear_trace();

  // Memory and symbols.
  bool has(const std::string& symbol) const { return image_.symbol(symbol).has_value(); }
  uint32_t address_of(const std::string& symbol) const;  // throws if missing
  void read_memory(uint32_t address, void* data, size_t size) const;   // throws outside memory
  void write_memory(uint32_t address, const void* data, size_t size);
  void write_global(const std::string& symbol, const void* data, size_t size);
  uint32_t read_global_u32(const std::string& symbol) const;
  bool pin(simchip::Port port, int pin) const;

  // The devices: bytes into the GPS port (9600 baud) and the host port (115200
  // baud) from `start` (or as soon as the line is free); what the host port sent.
  Picos send_gps(const std::string& bytes);
  Picos send_host(const std::string& bytes, Picos start = 0);
  const std::string& host_received() const { return host_received_; }
  // Called inside the simulation for every byte the host device receives.
  void on_host_byte(std::function<void(const simchip::UartLine::Received&)> fn) {
    host_listener_ = std::move(fn);
  }

 private:
  struct Context {
    int exception = 0;
    Counts counts;
    uint32_t entry_sp = 0;  // the interrupted code's stack pointer
    uint32_t min_sp = 0;
    uint32_t next_in_line = 0;  // the address after the last instruction run here
    HandlerRun run;
  };
  struct Instruction {
    uint8_t length;  // bytes
    bool divide;     // SDIV or UDIV
  };
  struct Decoded {
    uint32_t end = 0;  // the address after its last instruction
    uint32_t divides = 0;
    std::vector<Instruction> instructions;
  };

  void on_block(uint32_t address, uint32_t bytes, uint32_t instructions) override;
  void on_block_cut(uint32_t address, uint32_t not_run) override;
  void on_access(uint32_t address, unsigned bytes, bool write, uint32_t value, uint32_t instruction) override;
  void on_exception_entry(int exception) override;
  void on_exception_return(int exception) override;

  const Decoded& decode(uint32_t address, uint32_t instructions);
  // The instruction count at the end of the present block's instruction at
  // `instruction` (the end of the block if it holds none there).
  uint64_t stamp(uint32_t instruction) const;
  void note_sp(Context& c, uint32_t sp) const;

  const ElfImage& image_;
  std::vector<Context> contexts_;  // thread mode first, then the exceptions active
  std::vector<HandlerRun> runs_;
  std::vector<std::pair<std::string, uint32_t>> watched_;  // name, size
  std::unordered_map<uint32_t, Decoded> decoded_;
  uint64_t total_instructions_ = 0;
  uint64_t block_base_ = 0;              // total_instructions_ before the present block
  const Decoded* block_ = nullptr;
  uint32_t block_address_ = 0;
  uint64_t store_stamp_ = 0;             // stamp() of the store being made (pin edges happen in one)
  bool usart_rxne_ = false;
  uint32_t stack_floor_ = kRamBase;      // below: the image's data, never the stack
  uint32_t watched_address_ = 0;
  std::vector<Picos> touches_;
  std::vector<RegWrite> writes_;
  std::vector<PinEdge> edges_;
  std::vector<int> pin_observers_;
  std::string host_received_;
  std::function<void(const simchip::UartLine::Received&)> host_listener_;
  std::function<bool(const RegWrite&)> is_mark_;
  std::vector<Mark> marks_;
};

}  // namespace trekbox::bench
