// Interrupt and exception handlers: the GPS receiver (USART2), the host link
// (USART1), and the processor's fault and system exceptions.
#include "stm32f10x_it.h"

#include "main.h"
#include "stm32f10x_conf.h"

// ==== Fault and system exceptions =============================================
// [owned by the board bring-up]

// ==== USART2: NMEA sentence receiver ==========================================
// [owned by the data path]

// ==== USART1: host link =======================================================
// [owned by the data path]
