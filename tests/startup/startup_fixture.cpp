/*
 * Both power-on helpers fill fresh options, start the one shared simulated chip and advance its
 * virtual time before the test looks at it.
 */
#include "startup_fixture.h"

namespace trekbox::test {

simchip::Chip& Chip() { return simchip::Chip::instance(); }

void PowerOnFirmware(bool crystal, Picos hse_startup) {
  simchip::PowerOnOptions o;
  o.crystal = crystal;
  o.hse_startup = hse_startup;
  Chip().power_on(o);
  Chip().run_until(30 * kMs);
}

void PowerOnEntry(std::function<void()> entry, bool crystal, bool system_init, Picos run) {
  simchip::PowerOnOptions o;
  o.crystal = crystal;
  o.entry = std::move(entry);
  o.run_system_init = system_init;
  Chip().power_on(o);
  Chip().run_until(run);
}

void ConfigureBoard() {
  // Must precede the UART set-up, which computes its divisors from the clock then in use.
  Configuration_RCC();
  Configuration_GPIO();
  Configuration_UART();
  Configuration_Interrupts();
}

void Idle() {
  for (;;) __NOP();
}

uint32_t PinConfig(GPIO_TypeDef* port, int pin) {
  const uint32_t reg = pin < 8 ? port->CRL : port->CRH;
  // Pin 10, for example, reads CRH shifted by 8, so bits 8 to 11.
  return (reg >> ((pin % 8) * 4)) & 0xFU;
}

}  // namespace trekbox::test
