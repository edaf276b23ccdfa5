// A USART of the simulated chip, and its serial line as the device sees it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "peripheral.h"
#include "ports.h"
#include "serial_wire.h"
#include "simchip/chip.h"

namespace trekbox::simchip::detail {

class Usart final : public WordPeripheral, public UartLine, public SerialLineLevels {
 public:
  // Its block, bus clock and interrupt from `info`, its pins from `pins` (both
  // from the chip's table); its baud from the clock of the bus that gates it.
  Usart(const BlockInfo& info, UsartPins pins, Timebase time, const ClockGates& gates,
        const ClockTree& clocks, const PinModes& port, InterruptLines& lines);
  // The run's serial rate scale, for the next power-on.
  void fit(const PowerOnOptions& options) { rate_scale_ = options.serial_rate_scale; }
  void reset() override;
  // Power-on: both directions of the line empty, both receivers idle at time 0,
  // the counters zero.
  void power_on() override;
  // The registers and flags; the frames on the lines come and go by events.
  void state(std::vector<uint8_t>& out) const override {
    put_state(out, sr_, rdr_, tdr_, brr_, cr1_, cr2_, cr3_, gtpr_, sr_latch_, tdr_full_,
              shifter_busy_, tx_gen_, overruns_, framing_errors_, device_bit_);
  }

  // UartLine
  Picos device_send(const std::vector<uint8_t>& bytes, double baud, Picos start) override;
  Picos device_line_free() const override;
  void device_listen(double baud, std::function<void(const Received&)> on_byte) override;
  uint64_t overruns() const override { return overruns_; }
  uint64_t framing_errors() const override { return framing_errors_; }

  // SerialLineLevels
  int tx_pin() const override { return tx_pin_; }
  int rx_pin() const override { return rx_pin_; }
  bool tx_level(Picos t) const override { return tx_wire_.level_at(t); }
  bool rx_level(Picos t) const override { return rx_wire_.level_at(t); }

 private:
  uint32_t read_word(unsigned offset) override;
  void write_word(unsigned offset, uint32_t value) override;
  Picos bit_time() const;  // from BRR and the bus clock now; 0 if unusable
  bool clocked() const;
  bool tx_enabled() const;
  bool rx_enabled() const;
  void try_start_tx(Picos t);
  void tx_frame_end(uint64_t gen, Picos t);
  void received(const Sampled& s);
  void update_line();

  Timebase time_;
  const ClockGates& gates_;
  const ClockTree& clocks_;
  const PinModes& port_;
  InterruptLine irq_;
  double rate_scale_ = 1.0;
  int tx_pin_, rx_pin_;
  uint16_t sr_ = 0x00C0, rdr_ = 0, tdr_ = 0, brr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0, gtpr_ = 0;
  uint16_t sr_latch_ = 0;  // error flags seen by the last SR read (cleared by the DR read after)
  bool tdr_full_ = false;
  bool shifter_busy_ = false;
  uint64_t tx_gen_ = 0;
  uint64_t overruns_ = 0, framing_errors_ = 0;
  Wire rx_wire_;  // device -> chip
  Wire tx_wire_;  // chip -> device
  std::unique_ptr<Receiver> chip_rx_;
  std::unique_ptr<Receiver> device_rx_;
  Picos device_bit_ = 0;  // the listening device's bit time; 0: nobody listens
  std::function<void(const Received&)> on_byte_;
};

}  // namespace trekbox::simchip::detail
