// The simulated chip: a register is a proxy. Reading or writing one goes to the
// peripheral model behind it (platform/simchip), which gives the access its real
// side effects, advances the virtual clock and may enter an interrupt handler
// before the access returns, as the core would at that instruction.
//
// A proxy is read only when its value is used: a discarded read such as
// `(void)USART1->DR;` reads nothing here, unlike the chip's volatile access.
//
// Each block lives in its own 4 KB window of simchip::periph_space; the window
// and the offset of a proxy's address name the register. Proxies hold no state.
#pragma once
#include <stdint.h>

namespace simchip {

// The windows of periph_space, one per register block.
enum Window : unsigned {
  kWindowRcc,
  kWindowFlash,
  kWindowGpioA,
  kWindowGpioB,
  kWindowAfio,
  kWindowUsart1,
  kWindowUsart2,
  kWindowNvic,
  kWindowScb,
  kWindowCount
};
constexpr unsigned kWindowSize = 4096;

alignas(kWindowSize) extern unsigned char periph_space[kWindowCount * kWindowSize];

uint32_t bus_read(const void* reg, unsigned bytes);
void bus_write(const void* reg, unsigned bytes, uint32_t value);

// Core intrinsics. `site` names the function that executes them, so that a
// core spinning on __NOP() in a fault loop is reported with its handler.
void core_disable_irq();
void core_enable_irq();
void core_nop(const char* site);
void core_barrier();

template <typename T>
class Reg {
 public:
  Reg() = default;
  Reg(const Reg&) = delete;
  operator T() const { return static_cast<T>(bus_read(this, sizeof(T))); }
  Reg& operator=(uint32_t v) {
    bus_write(this, sizeof(T), static_cast<T>(v));
    return *this;
  }
  Reg& operator=(const Reg& other) { return *this = static_cast<T>(other); }
  Reg& operator|=(uint32_t v) { return *this = static_cast<T>(*this) | v; }
  Reg& operator&=(uint32_t v) { return *this = static_cast<T>(*this) & v; }
  Reg& operator^=(uint32_t v) { return *this = static_cast<T>(*this) ^ v; }

 private:
  T storage_unused_;  // keeps the chip's field offsets; never read or written
};

}  // namespace simchip

#define TB_REG8 ::simchip::Reg<uint8_t>
#define TB_REG16 ::simchip::Reg<uint16_t>
#define TB_REG32 ::simchip::Reg<uint32_t>

#define TB_SIM_BLOCK(type, window) \
  (reinterpret_cast<type*>(::simchip::periph_space + ::simchip::window * ::simchip::kWindowSize))
#define RCC TB_SIM_BLOCK(RCC_TypeDef, kWindowRcc)
#define FLASH TB_SIM_BLOCK(FLASH_TypeDef, kWindowFlash)
#define GPIOA TB_SIM_BLOCK(GPIO_TypeDef, kWindowGpioA)
#define GPIOB TB_SIM_BLOCK(GPIO_TypeDef, kWindowGpioB)
#define AFIO TB_SIM_BLOCK(AFIO_TypeDef, kWindowAfio)
#define USART1 TB_SIM_BLOCK(USART_TypeDef, kWindowUsart1)
#define USART2 TB_SIM_BLOCK(USART_TypeDef, kWindowUsart2)
#define NVIC TB_SIM_BLOCK(NVIC_Type, kWindowNvic)
#define SCB TB_SIM_BLOCK(SCB_Type, kWindowScb)

inline void __disable_irq(void) { ::simchip::core_disable_irq(); }
inline void __enable_irq(void) { ::simchip::core_enable_irq(); }
#define __NOP() ::simchip::core_nop(__func__)
inline void __DSB(void) { ::simchip::core_barrier(); }
inline void __ISB(void) { ::simchip::core_barrier(); }
