// Two controller models alike in everything they show: registers, RAM, the
// byte log, every count, the timing report and their whole state.
#pragma once

#include <gtest/gtest.h>
#include <lcd/pcd8544.h>

#include <cstdint>
#include <vector>

namespace trekbox::test {

// Checks run in a fixed order and the first difference returns, so a failure names one group even
// when several differ. The whole state goes first: any later message means the state vectors were
// equal while something read through an accessor was not.
inline ::testing::AssertionResult same_model(const lcd::Pcd8544& a, const lcd::Pcd8544& b, lcd::Picos now) {
  std::vector<std::uint8_t> state_a, state_b;
  // Both models are asked for their state at the same `now`, so that a difference comes from the
  // models and not from the moment of asking.
  a.state(state_a, now);
  b.state(state_b, now);
  if (state_a != state_b) return ::testing::AssertionFailure() << "their states differ";
  if (a.bytes() != b.bytes()) return ::testing::AssertionFailure() << "their byte logs differ";
  if (a.bytes_received() != b.bytes_received() || a.bytes_repeated() != b.bytes_repeated() ||
      a.dropped_bytes() != b.dropped_bytes() || a.resets() != b.resets() || a.ignored_count() != b.ignored_count())
    return ::testing::AssertionFailure() << "their counts differ";
  // The loop below runs to a's size and indexes b with the same i; without this check a shorter
  // list in b would be read past its end.
  if (a.ignored_commands().size() != b.ignored_commands().size())
    return ::testing::AssertionFailure() << "their ignored commands differ";
  for (std::size_t i = 0; i < a.ignored_commands().size(); ++i) {
    const auto &x = a.ignored_commands()[i], &y = b.ignored_commands()[i];
    if (x.value != y.value || x.extended != y.extended || x.time != y.time)
      return ::testing::AssertionFailure() << "ignored command " << i << " differs";
  }
  // Both reports go into the message, a's first, since the counts or shortest times may differ
  // too.
  if (a.violation_count() != b.violation_count() || a.timing_report() != b.timing_report() ||
      a.shortest() != b.shortest())
    return ::testing::AssertionFailure() << "their timing differs:\n" << a.timing_report() << "\n" << b.timing_report();
  if (a.ram_banks() != b.ram_banks() || !(a.glass() == b.glass()) || a.x() != b.x() || a.y() != b.y() ||
      a.power_down() != b.power_down() || a.vertical() != b.vertical() || a.extended() != b.extended() ||
      a.display_mode() != b.display_mode() || a.vop() != b.vop() || a.bias() != b.bias() ||
      a.temperature_coefficient() != b.temperature_coefficient())
    return ::testing::AssertionFailure() << "their registers or RAM differ";
  return ::testing::AssertionSuccess();
}

}  // namespace trekbox::test
