// USART model. Where it differs from the real chip:
// - Frames are always 8N1 on the wire: M (9 data bits), parity (PCE, PS, PE),
//   the stop-bit count (CR2 STOP), flow control (CR3), LIN, smartcard, IrDA,
//   half-duplex, synchronous mode and DMA are stored but change nothing.
// - The receiver samples three times around the middle of each of its own bit
//   periods (7/16, 8/16, 9/16) and takes the majority; the real one also
//   validates the start bit at 3/16..7/16. NE is set when the samples of a bit
//   disagree. IDLE and LBD never set.
// - Setting TE does not send an idle frame; clearing UE, TE or RE does not cut
//   a frame in progress (a receiver switched off mid-frame drops it at its end).
// - Transmission and reception use the baud (BRR and the bus clock) in force
//   when the frame starts.
// - What the transmitter sends reaches the device only if the TX pin is in an
//   alternate-function output mode when the frame starts; the receiver listens
//   only while the RX pin is an input.
// - TC is cleared by a DR write alone (the chip wants an SR read before it);
//   SR bits RXNE and TC clear on writing 0, the others are read-only.
#include "usart.h"

namespace trekbox::simchip::detail {
namespace {

constexpr uint16_t PE = 1u << 0, FE = 1u << 1, NE = 1u << 2, ORE = 1u << 3, IDLE = 1u << 4;
constexpr uint16_t RXNE = 1u << 5, TC = 1u << 6, TXE = 1u << 7, LBD = 1u << 8, CTS = 1u << 9;
constexpr uint16_t RE = 1u << 2, TE = 1u << 3, IDLEIE = 1u << 4, RXNEIE = 1u << 5;
constexpr uint16_t TCIE = 1u << 6, TXEIE = 1u << 7, PEIE = 1u << 8, UE = 1u << 13;

Picos baud_to_bit(double baud) { return baud > 0 ? static_cast<Picos>(1e12 / baud + 0.5) : 0; }

}  // namespace

Usart::Usart(const BlockInfo& info, UsartPins pins, Timebase time, const ClockGates& gates,
             const ClockTree& clocks, const PinModes& port, InterruptLines& lines)
    : WordPeripheral(info),
      time_(time),
      gates_(gates),
      clocks_(clocks),
      port_(port),
      irq_(lines, info.irq),
      tx_pin_(pins.tx),
      rx_pin_(pins.rx) {
  chip_rx_ = std::make_unique<Receiver>(
      time_.scheduler(), [this] { return time_.now(); }, rx_wire_,
      [this] { return rx_enabled() ? bit_time() : Picos{0}; },
      [this](const Sampled& s) { received(s); });
  device_rx_ = std::make_unique<Receiver>(
      time_.scheduler(), [this] { return time_.now(); }, tx_wire_, [this] { return device_bit_; },
      [this](const Sampled& s) {
        if (on_byte_) on_byte_(Received{s.byte, s.framing_ok, s.time});
      });
}

void Usart::power_on() {
  overruns_ = framing_errors_ = 0;
  rx_wire_.clear();
  tx_wire_.clear();
  chip_rx_->restart(0);
  device_rx_->restart(0);
}

void Usart::reset() {
  sr_ = TXE | TC;
  rdr_ = tdr_ = brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
  sr_latch_ = 0;
  tdr_full_ = false;
  shifter_busy_ = false;
  ++tx_gen_;
  update_line();
}

bool Usart::clocked() const { return gates_.clocked(info().gate); }

Picos Usart::bit_time() const {
  const uint32_t pclk = clocks_.bus_hz(info().gate.bus);
  if (brr_ == 0 || pclk == 0) return 0;
  const Picos bit = static_cast<Picos>(static_cast<__int128>(brr_) * kPicosPerSecond / pclk);
  const double scale = rate_scale_;
  return scale > 1.0 ? static_cast<Picos>(static_cast<double>(bit) / scale + 0.5) : bit;
}

bool Usart::tx_enabled() const {
  return (cr1_ & UE) && (cr1_ & TE) && clocked() && brr_ != 0;
}

bool Usart::rx_enabled() const {
  return (cr1_ & UE) && (cr1_ & RE) && clocked() && brr_ != 0 && port_.is_input(rx_pin_);
}

uint32_t Usart::read_word(unsigned offset) {
  switch (offset) {
    case 0x00:
      sr_latch_ = sr_ & (PE | FE | NE | ORE | IDLE);
      return sr_;
    case 0x04: {
      const uint16_t v = rdr_;
      sr_ &= static_cast<uint16_t>(~(RXNE | sr_latch_));
      sr_latch_ = 0;
      update_line();
      return v;
    }
    case 0x08: return brr_;
    case 0x0C: return cr1_;
    case 0x10: return cr2_;
    case 0x14: return cr3_;
    case 0x18: return gtpr_;
    default: return 0;
  }
}

void Usart::write_word(unsigned offset, uint32_t value) {
  switch (offset) {
    case 0x00:
      sr_ &= static_cast<uint16_t>(~(~value & (RXNE | TC | LBD | CTS)));
      break;
    case 0x04:
      tdr_ = static_cast<uint16_t>(value & 0x1FF);
      tdr_full_ = true;
      sr_ &= static_cast<uint16_t>(~(TXE | TC));
      try_start_tx(time_.now());
      break;
    case 0x08: brr_ = static_cast<uint16_t>(value); break;
    case 0x0C:
      cr1_ = static_cast<uint16_t>(value & 0x3FFF);
      try_start_tx(time_.now());
      break;
    case 0x10: cr2_ = static_cast<uint16_t>(value & 0x7F7F); break;
    case 0x14: cr3_ = static_cast<uint16_t>(value & 0x07FF); break;
    case 0x18: gtpr_ = static_cast<uint16_t>(value); break;
    default: return;
  }
  update_line();
}

void Usart::try_start_tx(Picos t) {
  if (shifter_busy_ || !tdr_full_ || !tx_enabled()) return;
  const Picos bit = bit_time();
  const uint8_t byte = static_cast<uint8_t>(tdr_);
  tdr_full_ = false;
  shifter_busy_ = true;
  sr_ |= TXE;
  if (device_bit_ > 0 && port_.is_af_output(tx_pin_)) tx_wire_.append(Frame{t, bit, byte});
  const uint64_t gen = ++tx_gen_;
  const Picos end = t + 10 * bit;
  time_.scheduler().at(end, [this, gen, end] { tx_frame_end(gen, end); });
}

void Usart::tx_frame_end(uint64_t gen, Picos t) {
  if (gen != tx_gen_) return;
  shifter_busy_ = false;
  if (tdr_full_) try_start_tx(t);
  if (!shifter_busy_ && !tdr_full_) sr_ |= TC;
  update_line();
}

void Usart::received(const Sampled& s) {
  if (!rx_enabled()) return;
  if (!s.framing_ok) ++framing_errors_;
  if (sr_ & RXNE) {
    sr_ |= ORE;
    ++overruns_;
  } else {
    rdr_ = s.byte;
    sr_ |= RXNE;
    if (!s.framing_ok) sr_ |= FE;
    if (s.noise) sr_ |= NE;
  }
  update_line();
}

void Usart::update_line() {
  const bool line = ((sr_ & (RXNE | ORE)) && (cr1_ & RXNEIE)) || ((sr_ & TXE) && (cr1_ & TXEIE)) ||
                    ((sr_ & TC) && (cr1_ & TCIE)) || ((sr_ & IDLE) && (cr1_ & IDLEIE)) ||
                    ((sr_ & PE) && (cr1_ & PEIE));
  irq_.set(line);
}

Picos Usart::device_send(const std::vector<uint8_t>& bytes, double baud, Picos start) {
  const Picos bit = baud_to_bit(baud);
  Picos t = start;
  if (t < time_.now()) t = time_.now();
  if (t < rx_wire_.free_at()) t = rx_wire_.free_at();
  if (bit <= 0) return t;
  for (uint8_t b : bytes) {
    rx_wire_.append(Frame{t, bit, b});
    t += 10 * bit;
  }
  return t;
}

Picos Usart::device_line_free() const {
  const Picos f = rx_wire_.free_at();
  return f > time_.now() ? f : time_.now();
}

void Usart::device_listen(double baud, std::function<void(const Received&)> on_byte) {
  on_byte_ = std::move(on_byte);
  device_bit_ = on_byte_ ? baud_to_bit(baud) : 0;
  device_rx_->restart(time_.now());
}

}  // namespace trekbox::simchip::detail
