// The real chip: a register is a volatile word at its address, and the core
// intrinsics are single Cortex-M3 instructions.
#pragma once
#include <stdint.h>

#define TB_REG8 volatile uint8_t
#define TB_REG16 volatile uint16_t
#define TB_REG32 volatile uint32_t

#define TB_BLOCK(type, base) ((type*)(base))

static inline __attribute__((always_inline)) void __disable_irq(void) {
  __asm volatile("cpsid i" ::: "memory");
}
static inline __attribute__((always_inline)) void __enable_irq(void) {
  __asm volatile("cpsie i" ::: "memory");
}
static inline __attribute__((always_inline)) void __NOP(void) { __asm volatile("nop"); }
static inline __attribute__((always_inline)) void __DSB(void) {
  __asm volatile("dsb 0xF" ::: "memory");
}
static inline __attribute__((always_inline)) void __ISB(void) {
  __asm volatile("isb 0xF" ::: "memory");
}
