// Flash interface operations: wait states and the prefetch buffer.
#include "stm32f10x_flash.h"

// Wait states for the core clock: 0 up to 24 MHz, 1 up to 48 MHz, 2 up to 72 MHz.
extern "C" void FLASH_SetLatency(uint32_t FLASH_Latency) {
  FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY) | (FLASH_Latency & FLASH_ACR_LATENCY);
}

// Prefetch buffer on (FLASH_PrefetchBuffer_Enable) or off.
extern "C" void FLASH_PrefetchBufferCmd(uint32_t FLASH_PrefetchBuffer) {
  FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_PRFTBE) | (FLASH_PrefetchBuffer & FLASH_ACR_PRFTBE);
}
