/*
 * Powers on the simulated chip with a scripted entry or the firmware's own, then has attach() hook
 * up the edge recorder and the controller model. A second power-on reuses both and empties the
 * edge list, so edges() covers the latest run only.
 */
#include "chip_display.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "board/wiring.h"
#include "main.h"

namespace trekbox::test {

ChipDisplay::ChipDisplay() : edges_(std::make_shared<std::vector<simchip::PinEdge>>()) {}

ChipDisplay::~ChipDisplay() {
  if (recorder_ >= 0) chip().remove_pin_observer(recorder_);
}

void ChipDisplay::attach() {
  if (recorder_ < 0) {
    // The observer holds its own share of the vector, so the callback never depends on this
    // object's lifetime.
    auto edges = edges_;
    recorder_ = chip().add_pin_observer(sim::wiring::kDisplay.port, sim::wiring::kDisplay.mask(),
                                        [edges](const simchip::PinEdge& e) { edges->push_back(e); });
  }
  edges_->clear();
  if (lcd_) {
    lcd_->power_on();
  } else {
    lcd_ = std::make_unique<lcd::LcdOnChip>(chip(), sim::wiring::kDisplay);
  }
}

void ChipDisplay::run_script(std::function<void()> script, Picos limit) {
  simchip::PowerOnOptions options;
  options.crystal = true;
  options.entry = [script = std::move(script)] {
    Configuration_RCC();
    Configuration_GPIO();
    script();
  };
  chip().power_on(options);
  attach();
  // Halt and limit are checked once per millisecond step, so a run can overshoot the limit
  // slightly.
  const Picos step = simchip::seconds(0.001);
  while (!chip().halted() && chip().now() < limit) chip().run_for(step);
  ASSERT_TRUE(chip().halted()) << "the script did not finish";
  ASSERT_EQ(chip().halt_site(), "main returned");
  ASSERT_TRUE(chip().chip_faults().empty()) << chip().chip_faults().front();
}

void ChipDisplay::power_on_firmware() {
  simchip::PowerOnOptions options;
  options.crystal = true;
  chip().power_on(options);
  attach();
}

std::string Describe(const std::vector<lcd::Pcd8544::Byte>& bytes, std::size_t from,
                     std::size_t count) {
  std::string out;
  // Comparing i - from avoids overflow: with from 10 and the default count, from + count would
  // wrap to 9 and print nothing.
  for (std::size_t i = from; i < bytes.size() && i - from < count; ++i) {
    char b[8];
    std::snprintf(b, sizeof b, "%s%c:%02X", out.empty() ? "" : " ", bytes[i].data ? 'd' : 'c',
                  bytes[i].value);
    out += b;
  }
  return out;
}

}  // namespace trekbox::test
