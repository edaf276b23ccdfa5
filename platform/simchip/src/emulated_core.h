/*
 * Interface through which the kernel powers on and advances an emulated core running an image.
 */
#pragma once
#include <string>
#include "simchip/time.h"
namespace simchip::detail {
class Kernel;
class EmulatedCore {
 public:
  EmulatedCore(Kernel& k, const std::string& image);
  ~EmulatedCore();
  void power_on();
  void run_until(Picos t);
};
}  // namespace simchip::detail
