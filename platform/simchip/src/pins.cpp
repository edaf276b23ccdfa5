// Pin observers: devices and harnesses told of level changes in virtual time.
#include "kernel.h"

namespace trekbox::simchip::detail {

// A sink gets one call with all its changed pins; a function gets one call per pin, lowest first.
// With changed 0x0006 and levels 0x0002 it hears pin 1 high, then pin 2 low.
void Kernel::notify_observers(Port port, uint16_t changed, uint16_t levels) {
  // Index loop: an observer may add observers; removal waits until the end.
  ++notifying_;
  for (size_t i = 0; i < observers_.size(); ++i) {
    Observer& o = observers_[i];
    uint16_t bits = changed & o.mask;
    if (o.port != port || bits == 0) continue;
    if (o.sink != nullptr) {
      if (!o.repeatable) disturb();
      o.sink->pins_changed(port, bits, levels, now_);
      continue;
    }
    // What a function observer does is not known: nothing around it repeats.
    disturb();
    while (bits != 0 && o.mask != 0) {
      const int pin = __builtin_ctz(bits);
      bits &= static_cast<uint16_t>(bits - 1);
      observers_[i].fn(PinEdge{port, pin, static_cast<bool>((levels >> pin) & 1), now_});
    }
  }
  // Calls can nest, so only the outermost one drops the observers removed meanwhile.
  if (--notifying_ == 0) count_observers();
}

void Kernel::count_observers() {
  // Erasing during a notification would shift the entries under the index loop of
  // notify_observers.
  if (notifying_ == 0) std::erase_if(observers_, [](const Observer& o) { return o.mask == 0; });
  std::array<uint16_t, 2> observed{};
  std::array<int, 2> count{};
  std::array<PinSink*, 2> sole_sink{};
  std::array<bool, 2> sole_sink_repeatable{};
  for (const Observer& o : observers_) {
    if (o.mask == 0) continue;
    const int p = static_cast<int>(o.port);
    observed[p] |= o.mask;
    // Non-null only while the port has exactly one live observer and that one is a sink; a second
    // observer sets it back to null.
    sole_sink[p] = ++count[p] == 1 ? o.sink : nullptr;
    sole_sink_repeatable[p] = o.repeatable;
  }
  // Ports left without observers are set too, which clears their old mask.
  for (const Port port : {Port::A, Port::B}) {
    const int p = static_cast<int>(port);
    pin_watch_.set(port, observed[p], sole_sink[p], sole_sink_repeatable[p]);
    gpio[p].set_observed(observed[p]);
  }
}

int Kernel::add_observer(Port port, uint16_t mask, std::function<void(const PinEdge&)> fn) {
  const int id = next_observer_id_++;
  // A zero mask marks a removed entry, so nothing is stored, though the id is used up.
  if (mask == 0) return id;
  observers_.push_back(Observer{id, port, mask, std::move(fn), nullptr, false});
  count_observers();
  return id;
}

int Kernel::add_sink(Port port, uint16_t mask, PinSink& sink) {
  const int id = next_observer_id_++;
  if (mask == 0) return id;
  // The sink is kept by pointer and must outlive its registration; repeatable() is asked only
  // here.
  observers_.push_back(Observer{id, port, mask, nullptr, &sink, sink.repeatable()});
  count_observers();
  return id;
}

void Kernel::remove_observer(int id) {
  for (Observer& o : observers_) {
    // A notification under way skips the entry from now on, as its masked bits are zero.
    if (o.id == id) o.mask = 0;
  }
  count_observers();
}

}  // namespace trekbox::simchip::detail
