/*
 * Refuses construction: the constructor always throws, so no complete object exists on which the
 * empty methods could run.
 */
#include "emulated_core.h"
#include <stdexcept>
namespace simchip::detail {
EmulatedCore::EmulatedCore(Kernel&, const std::string&) { throw std::runtime_error("simchip: the emulated core is not built yet"); }
EmulatedCore::~EmulatedCore() = default;
void EmulatedCore::power_on() {}
void EmulatedCore::run_until(Picos) {}
}  // namespace simchip::detail
