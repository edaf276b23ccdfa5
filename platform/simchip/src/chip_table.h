// The chip's table: where each register block lies, which clock gate and
// interrupt line it has, and which pins the serial ports use. The assembly
// (assembly.cpp) builds every model from its row; the addresses and interrupt
// numbers are the device header's.
#pragma once

#include "models/peripheral.h"
#include "models/ports.h"
#include "stm32f10x.h"

namespace trekbox::simchip::detail::table {

constexpr int kIrqBase = 16;  // exception number of interrupt 0

constexpr BlockInfo kRcc{"RCC", RCC_BASE, 0x400, {}};
constexpr BlockInfo kFlash{"FLASH", FLASH_R_BASE, 0x400, {}};
constexpr BlockInfo kAfio{"AFIO", AFIO_BASE, 0x400, {ClockBus::Apb2, RCC_APB2ENR_AFIOEN}};
constexpr BlockInfo kGpioA{"GPIOA", GPIOA_BASE, 0x400, {ClockBus::Apb2, RCC_APB2ENR_IOPAEN}};
constexpr BlockInfo kGpioB{"GPIOB", GPIOB_BASE, 0x400, {ClockBus::Apb2, RCC_APB2ENR_IOPBEN}};
constexpr BlockInfo kUsart1{"USART1", USART1_BASE, 0x400,
                            {ClockBus::Apb2, RCC_APB2ENR_USART1EN}, kIrqBase + USART1_IRQn};
constexpr BlockInfo kUsart2{"USART2", USART2_BASE, 0x400,
                            {ClockBus::Apb1, RCC_APB1ENR_USART2EN}, kIrqBase + USART2_IRQn};
// The NVIC's registers run from ISER to STIR (0xE000EF00); the SCB's lie in
// between and take their part of the span (the bus gives overlaps to the later
// block of its table).
constexpr BlockInfo kNvic{"NVIC", NVIC_BASE, 0xE04, {}};
constexpr BlockInfo kScb{"SCB", SCB_BASE, 0x100, {}};
// The first granule of the system control space, which holds the core's
// system timer (ARMv7-M's SysTick, at 0xE000E010).
constexpr BlockInfo kSysTick{"SysTick", 0xE000E000, 0x100, {}};

// The serial ports' pins, all on GPIOA.
constexpr UsartPins kUsart1Pins{9, 10};
constexpr UsartPins kUsart2Pins{2, 3};

}  // namespace trekbox::simchip::detail::table
