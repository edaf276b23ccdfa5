// Flash interface operations of our peripheral library (wait states, prefetch).
#pragma once
#include "stm32f10x.h"

#define FLASH_Latency_0 0x00000000UL  // SYSCLK up to 24 MHz
#define FLASH_Latency_1 0x00000001UL  // up to 48 MHz
#define FLASH_Latency_2 0x00000002UL  // up to 72 MHz
#define FLASH_PrefetchBuffer_Enable 0x00000010UL
#define FLASH_PrefetchBuffer_Disable 0x00000000UL

#ifdef __cplusplus
extern "C" {
#endif
void FLASH_SetLatency(uint32_t FLASH_Latency);
void FLASH_PrefetchBufferCmd(uint32_t FLASH_PrefetchBuffer);
#ifdef __cplusplus
}
#endif
