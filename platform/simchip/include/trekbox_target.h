// The simulated chip: a register is a proxy. Reading or writing one goes to the
// peripheral model behind it (platform/simchip), which gives the access its real
// side effects, advances the virtual clock and may enter an interrupt handler
// before the access returns, as the core would at that instruction.
//
// A proxy is read only when its value is used: a discarded read such as
// `(void)USART1->DR;` reads nothing here, unlike the chip's volatile access.
//
// The proxies of a block lie at the block's own address in simchip::periph_space,
// a host image of the chip's peripheral span (0x40000000..0x40023FFF) followed by
// its system control space (0xE000E000..0xE000EFFF): a proxy's address gives
// back the chip's address, and the bus dispatches on that. Proxies hold no state.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace trekbox::simchip {

constexpr uint32_t kPeriphSpanBase = 0x40000000;
constexpr uint32_t kPeriphSpanSize = 0x24000;
constexpr uint32_t kScsSpanBase = 0xE000E000;
constexpr uint32_t kScsSpanSize = 0x1000;
constexpr size_t kProxySpaceSize = kPeriphSpanSize + kScsSpanSize;

constexpr size_t proxy_offset(uint32_t address) {
  return address >= kScsSpanBase ? kPeriphSpanSize + (address - kScsSpanBase)
                                 : address - kPeriphSpanBase;
}
constexpr uint32_t chip_address(size_t proxy_offset) {
  return proxy_offset < kPeriphSpanSize
             ? kPeriphSpanBase + static_cast<uint32_t>(proxy_offset)
             : kScsSpanBase + static_cast<uint32_t>(proxy_offset - kPeriphSpanSize);
}

alignas(4096) extern unsigned char periph_space[kProxySpaceSize];

uint32_t bus_read(const void* reg, unsigned bytes);
void bus_write(const void* reg, unsigned bytes, uint32_t value);

// Core intrinsics. `site` names the function that executes them, so that a
// core spinning on __NOP() in a fault loop is reported with its handler.
void core_disable_irq();
void core_enable_irq();
void core_nop(const char* site);
void core_barrier();

// NOPs the firmware may still run without calling into the core (zero on every
// thread but the firmware's): a short settling delay only takes its cycles, and
// the core adds them up at the firmware's next access.
extern constinit thread_local uint32_t nop_credit __attribute__((tls_model("initial-exec")));
inline void nop(const char* site) {
  if (nop_credit != 0) {
    --nop_credit;
    return;
  }
  core_nop(site);
}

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

}  // namespace trekbox::simchip

#define TB_REG8 ::trekbox::simchip::Reg<uint8_t>
#define TB_REG16 ::trekbox::simchip::Reg<uint16_t>
#define TB_REG32 ::trekbox::simchip::Reg<uint32_t>

#define TB_BLOCK(type, base) \
  (reinterpret_cast<type*>(::trekbox::simchip::periph_space + ::trekbox::simchip::proxy_offset(base)))

inline void __disable_irq(void) { ::trekbox::simchip::core_disable_irq(); }
inline void __enable_irq(void) { ::trekbox::simchip::core_enable_irq(); }
#define __NOP() ::trekbox::simchip::nop(__func__)
inline void __DSB(void) { ::trekbox::simchip::core_barrier(); }
inline void __ISB(void) { ::trekbox::simchip::core_barrier(); }
