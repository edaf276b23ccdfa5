// Clock controller operations of our peripheral library (RCC).
#pragma once
#include "stm32f10x.h"

// Frequencies of the clock tree as RCC's registers configure it right now.
typedef struct {
  uint32_t SYSCLK_Frequency;
  uint32_t HCLK_Frequency;
  uint32_t PCLK1_Frequency;
  uint32_t PCLK2_Frequency;
  uint32_t ADCCLK_Frequency;
} RCC_ClocksTypeDef;

// RCC_HSEConfig
#define RCC_HSE_OFF 0x00000000UL
#define RCC_HSE_ON 0x00010000UL
#define RCC_HSE_Bypass 0x00040000UL
// RCC_PLLConfig sources and factors
#define RCC_PLLSource_HSI_Div2 0x00000000UL
#define RCC_PLLSource_HSE_Div1 0x00010000UL
#define RCC_PLLSource_HSE_Div2 0x00030000UL
#define RCC_PLLMul_2 0x00000000UL
#define RCC_PLLMul_3 0x00040000UL
#define RCC_PLLMul_4 0x00080000UL
#define RCC_PLLMul_5 0x000C0000UL
#define RCC_PLLMul_6 0x00100000UL
#define RCC_PLLMul_7 0x00140000UL
#define RCC_PLLMul_8 0x00180000UL
#define RCC_PLLMul_9 0x001C0000UL
#define RCC_PLLMul_10 0x00200000UL
#define RCC_PLLMul_16 0x00380000UL
// RCC_SYSCLKConfig
#define RCC_SYSCLKSource_HSI 0x00000000UL
#define RCC_SYSCLKSource_HSE 0x00000001UL
#define RCC_SYSCLKSource_PLLCLK 0x00000002UL
// RCC_HCLKConfig (HPRE coding)
#define RCC_SYSCLK_Div1 0x00000000UL
#define RCC_SYSCLK_Div2 0x00000080UL
#define RCC_SYSCLK_Div4 0x00000090UL
// RCC_PCLK1Config / RCC_PCLK2Config (PPRE1 coding; PCLK2 places it three bits higher)
#define RCC_HCLK_Div1 0x00000000UL
#define RCC_HCLK_Div2 0x00000400UL
#define RCC_HCLK_Div4 0x00000500UL
#define RCC_HCLK_Div8 0x00000600UL
#define RCC_HCLK_Div16 0x00000700UL
// Peripheral clock masks
#define RCC_APB2Periph_AFIO 0x00000001UL
#define RCC_APB2Periph_GPIOA 0x00000004UL
#define RCC_APB2Periph_GPIOB 0x00000008UL
#define RCC_APB2Periph_USART1 0x00004000UL
#define RCC_APB1Periph_USART2 0x00020000UL
// RCC_GetFlagStatus: register number (1 = CR, 2 = BDCR, 3 = CSR) in bits 7:5, then
// the bit number in bits 4:0
#define RCC_FLAG_HSIRDY 0x21U
#define RCC_FLAG_HSERDY 0x31U
#define RCC_FLAG_PLLRDY 0x39U
#define RCC_FLAG_LSERDY 0x41U  // BDCR bit 1
#define RCC_FLAG_LSIRDY 0x61U  // CSR bit 1

// Polls of HSERDY made by RCC_WaitForHSEStartUp before it gives up.
#define HSE_STARTUP_TIMEOUT 0x0500U

#ifdef __cplusplus
extern "C" {
#endif
void RCC_DeInit(void);
void RCC_HSEConfig(uint32_t RCC_HSE);
ErrorStatus RCC_WaitForHSEStartUp(void);
void RCC_HCLKConfig(uint32_t RCC_SYSCLK);
void RCC_PCLK1Config(uint32_t RCC_HCLK);
void RCC_PCLK2Config(uint32_t RCC_HCLK);
void RCC_PLLConfig(uint32_t RCC_PLLSource, uint32_t RCC_PLLMul);
void RCC_PLLCmd(FunctionalState NewState);
void RCC_SYSCLKConfig(uint32_t RCC_SYSCLKSource);
FlagStatus RCC_GetFlagStatus(uint8_t RCC_FLAG);
void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState);
void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState);
void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks);
#ifdef __cplusplus
}
#endif
