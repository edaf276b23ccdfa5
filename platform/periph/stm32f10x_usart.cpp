// USART operations: frame format, baud divisor, enables, status and data.
#include "stm32f10x_usart.h"

#include "stm32f10x_rcc.h"

namespace {

constexpr uint16_t kCr1FrameBits =
    USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE;
constexpr uint16_t kCr3FlowBits = USART_CR3_RTSE | USART_CR3_CTSE;

// The control register an interrupt code's enable lives in (bits 7:5: 1 CR1,
// 2 CR2, 3 CR3).
TB_REG16& EnableRegister(USART_TypeDef* USARTx, uint16_t USART_IT) {
  switch ((USART_IT >> 5) & 0x7U) {
    case 2:
      return USARTx->CR2;
    case 3:
      return USARTx->CR3;
    default:
      return USARTx->CR1;
  }
}

uint16_t EnableBit(uint16_t USART_IT) { return static_cast<uint16_t>(1U << (USART_IT & 0x1FU)); }

}  // namespace

// Frame format, direction, flow control and the baud divisor. The divisor is
// computed from the port's bus clock as RCC sets it at the call (USART1 on
// PCLK2, the others on PCLK1): USARTDIV = f / (16 x baud), in sixteenths,
// rounded to the nearest one.
extern "C" void USART_Init(USART_TypeDef* USARTx, USART_InitTypeDef* USART_InitStruct) {
  USARTx->CR2 = (USARTx->CR2 & ~USART_CR2_STOP) | (USART_InitStruct->USART_StopBits & USART_CR2_STOP);
  USARTx->CR1 = (USARTx->CR1 & ~kCr1FrameBits) |
                ((USART_InitStruct->USART_WordLength | USART_InitStruct->USART_Parity |
                  USART_InitStruct->USART_Mode) &
                 kCr1FrameBits);
  USARTx->CR3 = (USARTx->CR3 & ~kCr3FlowBits) |
                (USART_InitStruct->USART_HardwareFlowControl & kCr3FlowBits);

  RCC_ClocksTypeDef clocks;
  RCC_GetClocksFreq(&clocks);
  const uint32_t bus = USARTx == USART1 ? clocks.PCLK2_Frequency : clocks.PCLK1_Frequency;
  const uint32_t baud = USART_InitStruct->USART_BaudRate;
  if (baud == 0) return;  // no rate: the divisor is left as it was
  const uint32_t sixteenths = (bus + baud / 2) / baud;
  USARTx->BRR = static_cast<uint16_t>(sixteenths);
}

// The port on (UE) or off.
extern "C" void USART_Cmd(USART_TypeDef* USARTx, FunctionalState NewState) {
  if (NewState != DISABLE) {
    USARTx->CR1 = USARTx->CR1 | USART_CR1_UE;
  } else {
    USARTx->CR1 = USARTx->CR1 & ~USART_CR1_UE;
  }
}

// Sets or clears the one enable an interrupt code names; the others stay.
extern "C" void USART_ITConfig(USART_TypeDef* USARTx, uint16_t USART_IT, FunctionalState NewState) {
  TB_REG16& reg = EnableRegister(USARTx, USART_IT);
  if (NewState != DISABLE) {
    reg = reg | EnableBit(USART_IT);
  } else {
    reg = reg & ~EnableBit(USART_IT);
  }
}

// SET only while the interrupt is enabled and its flag (bits 15:8 of the code:
// the SR bit) is pending.
extern "C" ITStatus USART_GetITStatus(USART_TypeDef* USARTx, uint16_t USART_IT) {
  const bool enabled = (EnableRegister(USARTx, USART_IT) & EnableBit(USART_IT)) != 0;
  if (!enabled) return RESET;
  const uint16_t flag = static_cast<uint16_t>(1U << ((USART_IT >> 8) & 0xFU));
  return (USARTx->SR & flag) != 0 ? SET : RESET;
}

extern "C" FlagStatus USART_GetFlagStatus(USART_TypeDef* USARTx, uint16_t USART_FLAG) {
  return (USARTx->SR & USART_FLAG) != 0 ? SET : RESET;
}

// The received data (9 bits); the read ends RXNE.
extern "C" uint16_t USART_ReceiveData(USART_TypeDef* USARTx) {
  return static_cast<uint16_t>(USARTx->DR & 0x1FFU);
}

// One data value (9 bits) into the transmit register.
extern "C" void USART_SendData(USART_TypeDef* USARTx, uint16_t Data) {
  USARTx->DR = static_cast<uint16_t>(Data & 0x1FFU);
}
