/*
 * Wraps one simulated board: power_on builds it, the send calls queue bytes for the receiver and
 * host ports, and run_until advances device time. Calls that reach the board need power_on first,
 * since until then the optional holding it is empty. The stored-sentence count, link state and
 * trackpoint template come straight from the firmware's globals instead.
 */
#include "desk.h"

#include <algorithm>
#include <optional>

#include "main.h"  // the firmware's globals the summary reads

namespace trekbox {

struct Desk::Impl {
  std::optional<sim::Board> board;
};

Desk::Desk() : impl_(std::make_unique<Impl>()) {}
Desk::~Desk() = default;

void Desk::power_on(bool crystal) {
  // A repeated power-on discards the old board before building the next, so references from
  // host_received() end here.
  impl_->board.reset();
  impl_->board.emplace(sim::BoardOptions{.crystal = crystal});
  impl_->board->power_on();
}

Picos Desk::now() const { return impl_->board->now(); }
void Desk::run_until(Picos t) { impl_->board->run_until(t); }

Picos Desk::gps_send(std::string_view bytes, Picos start) {
  return impl_->board->gps().send_at(start, bytes);
}

Picos Desk::host_send(std::string_view bytes, Picos start) {
  return impl_->board->host().send_at(start, bytes);
}

const std::vector<HostByte>& Desk::host_received() const { return impl_->board->host().received(); }

std::vector<LampEdge> Desk::lamp_edges() const {
  std::vector<LampEdge> out;
  const sim::Lamps& lamps = impl_->board->lamps();
  for (int i = 0; i < 3; ++i) {
    for (const auto& c : lamps.history(static_cast<sim::Lamp>(i))) out.push_back({c.time, i, c.level});
  }
  // Edges were gathered lamp by lamp, so they are merged by time here. At equal times lamp 0
  // precedes lamp 2, and a stable sort keeps one lamp's own edges in history order.
  std::stable_sort(out.begin(), out.end(), [](const LampEdge& a, const LampEdge& b) {
    return a.time != b.time ? a.time < b.time : a.lamp < b.lamp;
  });
  return out;
}

bool Desk::lamp(int index) const { return impl_->board->lamps().lit(static_cast<sim::Lamp>(index)); }
lcd::Glass Desk::glass() const { return impl_->board->lcd().glass(); }

void Desk::fault_at(Picos t) {
  simchip::Chip& chip = impl_->board->chip();
  chip.schedule(t, [&chip] { chip.raise_exception(3); });
}

bool Desk::halted() const { return impl_->board->chip().halted(); }
std::string Desk::halt_site() const { return impl_->board->chip().halt_site(); }
std::vector<std::string> Desk::chip_faults() const { return impl_->board->chip().chip_faults(); }
uint64_t Desk::gps_overruns() const { return impl_->board->chip().uart(2).overruns(); }

uint32_t Desk::sentences_stored() const { return RxStored; }
int Desk::link_state() const { return OutputState; }
std::string Desk::trackpoint_template() const {
  // Copied by length, so a zero byte inside does not cut it short.
  return std::string(OutputInner, OutputInner + kOutputInnerLength);
}

}  // namespace trekbox
