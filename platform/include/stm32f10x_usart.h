// USART operations of our peripheral library.
#pragma once
#include "stm32f10x.h"

typedef struct {
  uint32_t USART_BaudRate;
  uint16_t USART_WordLength;
  uint16_t USART_StopBits;
  uint16_t USART_Parity;
  uint16_t USART_Mode;
  uint16_t USART_HardwareFlowControl;
} USART_InitTypeDef;

#define USART_WordLength_8b 0x0000U
#define USART_WordLength_9b 0x1000U
#define USART_StopBits_1 0x0000U
#define USART_StopBits_0_5 0x1000U
#define USART_StopBits_2 0x2000U
#define USART_StopBits_1_5 0x3000U
#define USART_Parity_No 0x0000U
#define USART_Parity_Even 0x0400U
#define USART_Parity_Odd 0x0600U
#define USART_Mode_Rx 0x0004U
#define USART_Mode_Tx 0x0008U
#define USART_HardwareFlowControl_None 0x0000U
#define USART_HardwareFlowControl_RTS 0x0100U
#define USART_HardwareFlowControl_CTS 0x0200U
#define USART_HardwareFlowControl_RTS_CTS 0x0300U

// Interrupt codes: bits 15:8 the flag's bit in SR, bits 7:5 the control
// register holding the enable (1 = CR1), bits 4:0 the enable's bit there.
#define USART_IT_PE 0x0028U
#define USART_IT_TXE 0x0727U
#define USART_IT_TC 0x0626U
#define USART_IT_RXNE 0x0525U
#define USART_IT_IDLE 0x0424U
// An overrun raises the receive interrupt: its enable is RXNEIE.
#define USART_IT_ORE 0x0325U

// Status flags (SR bits)
#define USART_FLAG_PE 0x0001U
#define USART_FLAG_FE 0x0002U
#define USART_FLAG_NE 0x0004U
#define USART_FLAG_ORE 0x0008U
#define USART_FLAG_IDLE 0x0010U
#define USART_FLAG_RXNE 0x0020U
#define USART_FLAG_TC 0x0040U
#define USART_FLAG_TXE 0x0080U

#ifdef __cplusplus
extern "C" {
#endif
void USART_Init(USART_TypeDef* USARTx, USART_InitTypeDef* USART_InitStruct);
void USART_Cmd(USART_TypeDef* USARTx, FunctionalState NewState);
void USART_ITConfig(USART_TypeDef* USARTx, uint16_t USART_IT, FunctionalState NewState);
ITStatus USART_GetITStatus(USART_TypeDef* USARTx, uint16_t USART_IT);
FlagStatus USART_GetFlagStatus(USART_TypeDef* USARTx, uint16_t USART_FLAG);
uint16_t USART_ReceiveData(USART_TypeDef* USARTx);
void USART_SendData(USART_TypeDef* USARTx, uint16_t Data);
#ifdef __cplusplus
}
#endif
