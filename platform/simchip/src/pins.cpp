// Pin observers: devices and harnesses told of level changes in virtual time.
#include "kernel.h"

namespace simchip::detail {

void Kernel::pins_changed(Port port, uint16_t changed, uint16_t levels) {
  // Index loop: an observer may add observers; removal waits until the end.
  ++notifying_;
  for (size_t i = 0; i < observers_.size(); ++i) {
    uint16_t bits = changed & observers_[i].mask;
    if (observers_[i].port != port) bits = 0;
    while (bits != 0 && observers_[i].mask != 0) {
      const int pin = __builtin_ctz(bits);
      bits &= static_cast<uint16_t>(bits - 1);
      observers_[i].fn(PinEdge{port, pin, static_cast<bool>((levels >> pin) & 1), now_});
    }
  }
  if (--notifying_ == 0) std::erase_if(observers_, [](const Observer& o) { return o.mask == 0; });
}

int Kernel::add_observer(Port port, uint16_t mask, std::function<void(const PinEdge&)> fn) {
  const int id = next_observer_id_++;
  if (mask == 0) return id;
  observers_.push_back(Observer{id, port, mask, std::move(fn)});
  observed_[static_cast<int>(port)] |= mask;
  return id;
}

void Kernel::remove_observer(int id) {
  for (Observer& o : observers_) {
    if (o.id == id) o.mask = 0;
  }
  if (notifying_ == 0) std::erase_if(observers_, [](const Observer& o) { return o.mask == 0; });
  observed_ = {};
  for (const Observer& o : observers_) observed_[static_cast<int>(o.port)] |= o.mask;
}

}  // namespace simchip::detail
