// Interrupt controller operations of our peripheral library (NVIC).
#pragma once
#include "stm32f10x.h"

typedef struct {
  uint8_t NVIC_IRQChannel;
  uint8_t NVIC_IRQChannelPreemptionPriority;
  uint8_t NVIC_IRQChannelSubPriority;
  FunctionalState NVIC_IRQChannelCmd;
} NVIC_InitTypeDef;

// Priority grouping (AIRCR PRIGROUP) as the library names it: the number is
// the count of pre-emption priority bits of the 4 implemented.
#define NVIC_PriorityGroup_0 0x700U
#define NVIC_PriorityGroup_1 0x600U
#define NVIC_PriorityGroup_2 0x500U
#define NVIC_PriorityGroup_3 0x400U
#define NVIC_PriorityGroup_4 0x300U

#ifdef __cplusplus
extern "C" {
#endif
void NVIC_PriorityGroupConfig(uint32_t NVIC_PriorityGroup);
void NVIC_Init(NVIC_InitTypeDef* NVIC_InitStruct);
#ifdef __cplusplus
}
#endif
