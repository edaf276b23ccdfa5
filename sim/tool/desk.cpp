#include "desk.h"

#include <simchip/chip.h>

#include "main.h"  // the firmware's globals the summary reads

namespace trekbox {

namespace {
constexpr double kGpsBaud = 9600;
constexpr double kHostBaud = 115200;
constexpr uint16_t kLcdPins = 0x01F0;   // PA4 RES, PA5 SCE, PA6 D/C, PA7 SDIN, PA8 SCLK
constexpr uint16_t kLampPins = 0x0700;  // PB8 fix, PB9 link, PB10 recording
}  // namespace

struct Desk::Impl {
  simchip::Chip& chip = simchip::Chip::instance();
  std::unique_ptr<lcd::Pcd8544> lcd;
  std::vector<HostByte> host;
  std::vector<LampEdge> lamps;
  bool lamp_level[3] = {false, false, false};
  int lcd_observer = -1, lamp_observer = -1;

  void detach() {
    if (lcd_observer >= 0) chip.remove_pin_observer(lcd_observer);
    if (lamp_observer >= 0) chip.remove_pin_observer(lamp_observer);
    lcd_observer = lamp_observer = -1;
  }
};

Desk::Desk() : impl_(std::make_unique<Impl>()) {}

Desk::~Desk() {
  impl_->detach();
  impl_->chip.uart(1).device_listen(kHostBaud, [](const simchip::UartLine::Received&) {});
}

void Desk::power_on(bool crystal) {
  Impl& d = *impl_;
  d.detach();
  d.lcd = std::make_unique<lcd::Pcd8544>(0);
  d.host.clear();
  d.lamps.clear();
  for (bool& l : d.lamp_level) l = false;
  d.lcd_observer = d.chip.add_pin_observer(simchip::Port::A, kLcdPins, [&d](const simchip::PinEdge& e) {
    static constexpr lcd::Line kLine[5] = {lcd::Line::RES, lcd::Line::SCE, lcd::Line::DC,
                                           lcd::Line::SDIN, lcd::Line::SCLK};
    if (e.pin >= 4 && e.pin <= 8) d.lcd->edge(kLine[e.pin - 4], e.level, e.time);
  });
  d.lamp_observer = d.chip.add_pin_observer(simchip::Port::B, kLampPins, [&d](const simchip::PinEdge& e) {
    const int lamp = e.pin - 8;
    if (lamp < 0 || lamp > 2 || d.lamp_level[lamp] == e.level) return;
    d.lamp_level[lamp] = e.level;
    d.lamps.push_back({e.time, lamp, e.level});
  });
  d.chip.uart(1).device_listen(kHostBaud, [&d](const simchip::UartLine::Received& r) {
    d.host.push_back({r.byte, r.time});
  });
  simchip::PowerOnOptions options;
  options.crystal = crystal;
  d.chip.power_on(options);
}

Picos Desk::now() const { return impl_->chip.now(); }

void Desk::run_until(Picos t) {
  impl_->chip.run_until(t);
  // The model keeps every byte it was sent; the tool needs only the glass.
  impl_->lcd->clear_bytes();
}

Picos Desk::gps_send(std::string_view bytes, Picos start) {
  return impl_->chip.uart(2).device_send(std::vector<uint8_t>(bytes.begin(), bytes.end()), kGpsBaud,
                                         start);
}

Picos Desk::host_send(std::string_view bytes, Picos start) {
  return impl_->chip.uart(1).device_send(std::vector<uint8_t>(bytes.begin(), bytes.end()), kHostBaud,
                                         start);
}

const std::vector<HostByte>& Desk::host_received() const { return impl_->host; }
const std::vector<LampEdge>& Desk::lamp_edges() const { return impl_->lamps; }
bool Desk::lamp(int index) const { return impl_->lamp_level[index]; }
lcd::Glass Desk::glass() const { return impl_->lcd->glass(); }

void Desk::fault_at(Picos t) {
  simchip::Chip& chip = impl_->chip;
  chip.schedule(t, [&chip] { chip.raise_exception(3); });
}

bool Desk::halted() const { return impl_->chip.halted(); }
std::string Desk::halt_site() const { return impl_->chip.halt_site(); }
std::vector<std::string> Desk::chip_faults() const { return impl_->chip.chip_faults(); }
uint64_t Desk::gps_overruns() const { return impl_->chip.uart(2).overruns(); }

uint32_t Desk::sentences_stored() const { return RxStored; }
int Desk::link_state() const { return OutputState; }
std::string Desk::trackpoint_template() const {
  return std::string(OutputInner, OutputInner + kOutputInnerLength);
}

}  // namespace trekbox
