// Device header of the STM32F103 (medium density): register blocks, bit names
// and interrupt numbers, written from the reference manual's register map.
//
// The register blocks are the seam between the firmware and the chip. The
// target header chosen by the include path decides what a register is:
//   platform/stm32f103/include/trekbox_target.h  a volatile word at its address
//   platform/simchip/include/trekbox_target.h    a proxy into the simulated chip
// Both define TB_REG8/TB_REG16/TB_REG32, TB_BLOCK (a block pointer from its base)
// and the core intrinsics (__disable_irq, __enable_irq, __NOP, __DSB, __ISB).
#pragma once

#include <stdint.h>

// Library result and flag types.
typedef enum : uint8_t { RESET = 0, SET = 1 } FlagStatus, ITStatus;
typedef enum : uint8_t { DISABLE = 0, ENABLE = 1 } FunctionalState;
typedef enum : uint8_t { ERROR = 0, SUCCESS = 1 } ErrorStatus;

// Exception and interrupt numbers (negative: core exceptions).
typedef enum IRQn {
  NonMaskableInt_IRQn = -14,
  HardFault_IRQn = -13,
  MemoryManagement_IRQn = -12,
  BusFault_IRQn = -11,
  UsageFault_IRQn = -10,
  SVCall_IRQn = -5,
  DebugMonitor_IRQn = -4,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
  WWDG_IRQn = 0,
  PVD_IRQn = 1,
  TAMPER_IRQn = 2,
  RTC_IRQn = 3,
  FLASH_IRQn = 4,
  RCC_IRQn = 5,
  EXTI0_IRQn = 6,
  EXTI1_IRQn = 7,
  EXTI2_IRQn = 8,
  EXTI3_IRQn = 9,
  EXTI4_IRQn = 10,
  DMA1_Channel1_IRQn = 11,
  DMA1_Channel2_IRQn = 12,
  DMA1_Channel3_IRQn = 13,
  DMA1_Channel4_IRQn = 14,
  DMA1_Channel5_IRQn = 15,
  DMA1_Channel6_IRQn = 16,
  DMA1_Channel7_IRQn = 17,
  ADC1_2_IRQn = 18,
  USB_HP_CAN1_TX_IRQn = 19,
  USB_LP_CAN1_RX0_IRQn = 20,
  CAN1_RX1_IRQn = 21,
  CAN1_SCE_IRQn = 22,
  EXTI9_5_IRQn = 23,
  TIM1_BRK_IRQn = 24,
  TIM1_UP_IRQn = 25,
  TIM1_TRG_COM_IRQn = 26,
  TIM1_CC_IRQn = 27,
  TIM2_IRQn = 28,
  TIM3_IRQn = 29,
  TIM4_IRQn = 30,
  I2C1_EV_IRQn = 31,
  I2C1_ER_IRQn = 32,
  I2C2_EV_IRQn = 33,
  I2C2_ER_IRQn = 34,
  SPI1_IRQn = 35,
  SPI2_IRQn = 36,
  USART1_IRQn = 37,
  USART2_IRQn = 38,
  USART3_IRQn = 39,
  EXTI15_10_IRQn = 40,
  RTCAlarm_IRQn = 41,
  USBWakeUp_IRQn = 42,
} IRQn_Type;

#include "trekbox_target.h"

// ---- Register blocks (field offsets are the chip's) ----

typedef struct {
  TB_REG32 CR;        // 0x00
  TB_REG32 CFGR;      // 0x04
  TB_REG32 CIR;       // 0x08
  TB_REG32 APB2RSTR;  // 0x0C
  TB_REG32 APB1RSTR;  // 0x10
  TB_REG32 AHBENR;    // 0x14
  TB_REG32 APB2ENR;   // 0x18
  TB_REG32 APB1ENR;   // 0x1C
  TB_REG32 BDCR;      // 0x20
  TB_REG32 CSR;       // 0x24
} RCC_TypeDef;

typedef struct {
  TB_REG32 ACR;      // 0x00
  TB_REG32 KEYR;     // 0x04
  TB_REG32 OPTKEYR;  // 0x08
  TB_REG32 SR;       // 0x0C
  TB_REG32 CR;       // 0x10
  TB_REG32 AR;       // 0x14
  TB_REG32 RESERVED;
  TB_REG32 OBR;      // 0x1C
  TB_REG32 WRPR;     // 0x20
} FLASH_TypeDef;

typedef struct {
  TB_REG32 CRL;   // 0x00
  TB_REG32 CRH;   // 0x04
  TB_REG32 IDR;   // 0x08
  TB_REG32 ODR;   // 0x0C
  TB_REG32 BSRR;  // 0x10
  TB_REG32 BRR;   // 0x14
  TB_REG32 LCKR;  // 0x18
} GPIO_TypeDef;

typedef struct {
  TB_REG32 EVCR;       // 0x00
  TB_REG32 MAPR;       // 0x04
  TB_REG32 EXTICR[4];  // 0x08
} AFIO_TypeDef;

// USART registers are 16 bits wide on a 32-bit stride.
typedef struct {
  TB_REG16 SR;  // 0x00
  uint16_t RESERVED0;
  TB_REG16 DR;  // 0x04
  uint16_t RESERVED1;
  TB_REG16 BRR;  // 0x08
  uint16_t RESERVED2;
  TB_REG16 CR1;  // 0x0C
  uint16_t RESERVED3;
  TB_REG16 CR2;  // 0x10
  uint16_t RESERVED4;
  TB_REG16 CR3;  // 0x14
  uint16_t RESERVED5;
  TB_REG16 GTPR;  // 0x18
  uint16_t RESERVED6;
} USART_TypeDef;

// Nested vectored interrupt controller, from 0xE000E100.
typedef struct {
  TB_REG32 ISER[8];  // 0x000
  uint32_t RESERVED0[24];
  TB_REG32 ICER[8];  // 0x080
  uint32_t RESERVED1[24];
  TB_REG32 ISPR[8];  // 0x100
  uint32_t RESERVED2[24];
  TB_REG32 ICPR[8];  // 0x180
  uint32_t RESERVED3[24];
  TB_REG32 IABR[8];  // 0x200
  uint32_t RESERVED4[56];
  TB_REG8 IP[240];  // 0x300: one priority byte per interrupt, upper nibble used
  uint32_t RESERVED5[644];
  TB_REG32 STIR;  // 0xE00
} NVIC_Type;

// System control block, from 0xE000ED00.
typedef struct {
  TB_REG32 CPUID;    // 0x00
  TB_REG32 ICSR;     // 0x04
  TB_REG32 VTOR;     // 0x08
  TB_REG32 AIRCR;    // 0x0C
  TB_REG32 SCR;      // 0x10
  TB_REG32 CCR;      // 0x14
  TB_REG8 SHP[12];   // 0x18: system handler priorities
  TB_REG32 SHCSR;    // 0x24
  TB_REG32 CFSR;     // 0x28
  TB_REG32 HFSR;     // 0x2C
  TB_REG32 DFSR;     // 0x30
  TB_REG32 MMFAR;    // 0x34
  TB_REG32 BFAR;     // 0x38
  TB_REG32 AFSR;     // 0x3C
} SCB_Type;

// ---- Base addresses ----
#define FLASH_BASE 0x08000000UL
#define SRAM_BASE 0x20000000UL
#define AFIO_BASE 0x40010000UL
#define GPIOA_BASE 0x40010800UL
#define GPIOB_BASE 0x40010C00UL
#define USART1_BASE 0x40013800UL
#define USART2_BASE 0x40004400UL
#define RCC_BASE 0x40021000UL
#define FLASH_R_BASE 0x40022000UL
#define NVIC_BASE 0xE000E100UL
#define SCB_BASE 0xE000ED00UL

// ---- Register blocks at their addresses (TB_BLOCK from trekbox_target.h) ----
#define RCC TB_BLOCK(RCC_TypeDef, RCC_BASE)
#define FLASH TB_BLOCK(FLASH_TypeDef, FLASH_R_BASE)
#define GPIOA TB_BLOCK(GPIO_TypeDef, GPIOA_BASE)
#define GPIOB TB_BLOCK(GPIO_TypeDef, GPIOB_BASE)
#define AFIO TB_BLOCK(AFIO_TypeDef, AFIO_BASE)
#define USART1 TB_BLOCK(USART_TypeDef, USART1_BASE)
#define USART2 TB_BLOCK(USART_TypeDef, USART2_BASE)
#define NVIC TB_BLOCK(NVIC_Type, NVIC_BASE)
#define SCB TB_BLOCK(SCB_Type, SCB_BASE)

// ---- Bit names ----
// RCC CR
#define RCC_CR_HSION 0x00000001UL
#define RCC_CR_HSIRDY 0x00000002UL
#define RCC_CR_HSITRIM 0x000000F8UL
#define RCC_CR_HSICAL 0x0000FF00UL
#define RCC_CR_HSEON 0x00010000UL
#define RCC_CR_HSERDY 0x00020000UL
#define RCC_CR_HSEBYP 0x00040000UL
#define RCC_CR_CSSON 0x00080000UL
#define RCC_CR_PLLON 0x01000000UL
#define RCC_CR_PLLRDY 0x02000000UL
// RCC CFGR
#define RCC_CFGR_SW 0x00000003UL
#define RCC_CFGR_SW_HSI 0x00000000UL
#define RCC_CFGR_SW_HSE 0x00000001UL
#define RCC_CFGR_SW_PLL 0x00000002UL
#define RCC_CFGR_SWS 0x0000000CUL
#define RCC_CFGR_SWS_HSI 0x00000000UL
#define RCC_CFGR_SWS_HSE 0x00000004UL
#define RCC_CFGR_SWS_PLL 0x00000008UL
#define RCC_CFGR_HPRE 0x000000F0UL
#define RCC_CFGR_PPRE1 0x00000700UL
#define RCC_CFGR_PPRE2 0x00003800UL
#define RCC_CFGR_ADCPRE 0x0000C000UL
#define RCC_CFGR_PLLSRC 0x00010000UL
#define RCC_CFGR_PLLXTPRE 0x00020000UL
#define RCC_CFGR_PLLMULL 0x003C0000UL
#define RCC_CFGR_USBPRE 0x00400000UL
#define RCC_CFGR_MCO 0x07000000UL
// RCC enables
#define RCC_APB2ENR_AFIOEN 0x00000001UL
#define RCC_APB2ENR_IOPAEN 0x00000004UL
#define RCC_APB2ENR_IOPBEN 0x00000008UL
#define RCC_APB2ENR_USART1EN 0x00004000UL
#define RCC_APB1ENR_USART2EN 0x00020000UL

// RCC CIR: every clock interrupt disabled, every clock interrupt flag cleared
#define RCC_CIR_DISABLE_AND_CLEAR 0x009F0000UL
// FLASH ACR
#define FLASH_ACR_LATENCY 0x00000007UL
#define FLASH_ACR_HLFCYA 0x00000008UL
#define FLASH_ACR_PRFTBE 0x00000010UL
#define FLASH_ACR_PRFTBS 0x00000020UL
// USART SR
#define USART_SR_PE 0x0001U
#define USART_SR_FE 0x0002U
#define USART_SR_NE 0x0004U
#define USART_SR_ORE 0x0008U
#define USART_SR_IDLE 0x0010U
#define USART_SR_RXNE 0x0020U
#define USART_SR_TC 0x0040U
#define USART_SR_TXE 0x0080U
#define USART_SR_LBD 0x0100U
#define USART_SR_CTS 0x0200U
// USART CR1
#define USART_CR1_SBK 0x0001U
#define USART_CR1_RWU 0x0002U
#define USART_CR1_RE 0x0004U
#define USART_CR1_TE 0x0008U
#define USART_CR1_IDLEIE 0x0010U
#define USART_CR1_RXNEIE 0x0020U
#define USART_CR1_TCIE 0x0040U
#define USART_CR1_TXEIE 0x0080U
#define USART_CR1_PEIE 0x0100U
#define USART_CR1_PS 0x0200U
#define USART_CR1_PCE 0x0400U
#define USART_CR1_WAKE 0x0800U
#define USART_CR1_M 0x1000U
#define USART_CR1_UE 0x2000U
// USART CR2 / CR3
#define USART_CR2_STOP 0x3000U
#define USART_CR3_RTSE 0x0100U
#define USART_CR3_CTSE 0x0200U
// SCB AIRCR
#define SCB_AIRCR_VECTKEY 0x05FA0000UL
#define SCB_AIRCR_PRIGROUP 0x00000700UL

// Cortex-M3 of this line implements the upper 4 bits of each priority byte.
#define __NVIC_PRIO_BITS 4

// Oscillator frequencies the clock computations assume (Hz): the board's
// crystal and the internal RC oscillator.
#define HSE_VALUE 8000000UL
#define HSI_VALUE 8000000UL
