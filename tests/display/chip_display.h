// The display on the simulated chip: power-on with a scripted entry or the
// whole firmware, the controller model on PA4..PA8, and every edge recorded.
#pragma once

#include <lcd/on_chip.h>
#include <simchip/chip.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace trekbox::test {

using simchip::Picos;

// Pin numbers of the display lines on port A.
constexpr int kRes = 4, kSce = 5, kDc = 6, kSdin = 7, kSclk = 8;

class ChipDisplay {
 public:
  ChipDisplay();
  ~ChipDisplay();
  ChipDisplay(const ChipDisplay&) = delete;
  ChipDisplay& operator=(const ChipDisplay&) = delete;

  simchip::Chip& chip() { return simchip::Chip::instance(); }
  lcd::Pcd8544& model() { return lcd_->model(); }
  const std::vector<simchip::PinEdge>& edges() const { return *edges_; }

  // Power-on with `script` in place of main, run after the board's clock and
  // pin configuration, until it returns (the core then halts). Fails the test
  // if it does not finish within `limit` of virtual time.
  void run_script(std::function<void()> script, Picos limit = simchip::seconds(0.5));
  // Power-on of the whole firmware.
  void power_on_firmware();

 private:
  void attach();

  std::unique_ptr<lcd::LcdOnChip> lcd_;
  std::shared_ptr<std::vector<simchip::PinEdge>> edges_;
  int recorder_ = -1;
};

// The bytes of `bytes` from index `from`, as "c:21 d:A5 ..." (command/data).
std::string Describe(const std::vector<lcd::Pcd8544::Byte>& bytes, std::size_t from = 0,
                     std::size_t count = SIZE_MAX);

}  // namespace trekbox::test
