// Simulated time: picoseconds since power-on, the one clock of the simulated
// chip, its devices and the tools that drive them.
#pragma once

#include <cstdint>

namespace trekbox::simchip {

using Picos = std::int64_t;
constexpr Picos kPicosPerSecond = 1'000'000'000'000;
constexpr Picos seconds(double s) { return static_cast<Picos>(s * 1e12 + (s >= 0 ? 0.5 : -0.5)); }
constexpr double to_seconds(Picos t) { return static_cast<double>(t) / 1e12; }

}  // namespace trekbox::simchip
