// GPIO operations of our peripheral library.
#pragma once
#include "stm32f10x.h"

// These codes fill the low two bits of a pin's configuration nibble, in output modes only; 0 is
// absent because it selects input there.
typedef enum : uint8_t {
  GPIO_Speed_10MHz = 1,
  GPIO_Speed_2MHz = 2,
  GPIO_Speed_50MHz = 3,
} GPIOSpeed_TypeDef;

// Mode codes: bits 3:2 are the CNF field, bit 4 marks an output mode, bits 6:5
// pick pull-down or pull-up for the pulled input.
typedef enum : uint8_t {
  GPIO_Mode_AIN = 0x00,
  GPIO_Mode_IN_FLOATING = 0x04,
  // IPD and IPU both reduce to nibble 0x8; GPIO_Init tells them apart by writing BRR or BSRR.
  GPIO_Mode_IPD = 0x28,
  GPIO_Mode_IPU = 0x48,
  GPIO_Mode_Out_OD = 0x14,
  GPIO_Mode_Out_PP = 0x10,
  GPIO_Mode_AF_OD = 0x1C,
  // With GPIO_Speed_50MHz, GPIO_Init computes (0x18 & 0x0C) | 3 = 0xB for each masked pin.
  GPIO_Mode_AF_PP = 0x18,
} GPIOMode_TypeDef;

typedef struct {
  // A mask: pins OR-ed together share one mode and speed.
  uint16_t GPIO_Pin;
  GPIOSpeed_TypeDef GPIO_Speed;
  GPIOMode_TypeDef GPIO_Mode;
} GPIO_InitTypeDef;

#define GPIO_Pin_0 0x0001U
#define GPIO_Pin_1 0x0002U
#define GPIO_Pin_2 0x0004U
#define GPIO_Pin_3 0x0008U
#define GPIO_Pin_4 0x0010U
#define GPIO_Pin_5 0x0020U
#define GPIO_Pin_6 0x0040U
#define GPIO_Pin_7 0x0080U
#define GPIO_Pin_8 0x0100U
#define GPIO_Pin_9 0x0200U
#define GPIO_Pin_10 0x0400U
#define GPIO_Pin_11 0x0800U
#define GPIO_Pin_12 0x1000U
#define GPIO_Pin_13 0x2000U
#define GPIO_Pin_14 0x4000U
#define GPIO_Pin_15 0x8000U
#define GPIO_Pin_All 0xFFFFU

#ifdef __cplusplus
extern "C" {
#endif
void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct);
void GPIO_SetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
void GPIO_ResetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
uint8_t GPIO_ReadOutputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
#ifdef __cplusplus
}
#endif
