// A firmware in miniature for the native core's replay of main-loop passes:
// a receive handler that assembles lines in memory of its own and hands each
// complete one over with a count, and a main loop that copies the latest line
// while the count stands still and bit-bangs it out on three pins every pass
// (a marker, a clock and a data pin), with settling NOPs, as trekbox's display
// link does. With PB0 high at reset the handler also adds every byte into a
// sum the main loop sends too: a handler that writes what the main loop reads
// on ordinary bytes. With PB1 high the main loop sets a key the handler
// folds into every byte it stores, for part of each pass only: a main loop
// that writes what a handler reads, and leaves it as it found it.
#include "stm32f10x.h"

namespace {

constexpr int kLine = 24;
volatile char assembling[kLine];  // the handler's alone
volatile uint8_t filled;
volatile char latest[kLine];      // the main loop reads these
volatile uint32_t lines;
volatile uint32_t sum;
bool touchy;
volatile uint8_t key;  // the main loop's, while it sends; the handler reads it
bool nosy;
uint8_t frame[kLine];  // the main loop's own

// A slow link: settling NOPs around every clock edge, so that a pass spans
// several received bytes.
void settle() {
  for (int i = 0; i < 60; ++i) __NOP();
}

void send_byte(uint8_t b) {
  for (int bit = 7; bit >= 0; --bit) {
    GPIOA->BSRR = (b >> bit & 1) ? (1u << 7) : (1u << (7 + 16));
    settle();
    GPIOA->BSRR = 1u << 6;
    settle();
    GPIOA->BSRR = 1u << (6 + 16);
  }
}

}  // namespace

extern "C" void USART2_IRQHandler(void) {
  if ((USART2->SR & USART_SR_RXNE) == 0) return;
  const char c = static_cast<char>(USART2->DR);
  if (touchy) sum = sum + static_cast<uint8_t>(c);
  if (c == '\n') {
    for (int i = 0; i < kLine; ++i) latest[i] = i < filled ? assembling[i] : 0;
    lines = lines + 1;
    filled = 0;
  } else if (filled < kLine) {
    assembling[filled] = static_cast<char>(c ^ key);
    filled = static_cast<uint8_t>(filled + 1);
  }
}

int main(void) {
  RCC->APB2ENR |= RCC_APB2ENR_IOPAEN | RCC_APB2ENR_IOPBEN;
  RCC->APB1ENR |= RCC_APB1ENR_USART2EN;
  // PA5..PA7 push-pull outputs, PA3 (RX) floating input; PB0 input.
  GPIOA->CRL = (GPIOA->CRL & 0x000F0FFFu) | 0x33304000u;
  touchy = (GPIOB->IDR & 1u) != 0;
  nosy = (GPIOB->IDR & 2u) != 0;
  USART2->BRR = 833;  // 9600 baud at 8 MHz
  USART2->CR1 = USART_CR1_UE | USART_CR1_RE | USART_CR1_RXNEIE;
  NVIC->ISER[USART2_IRQn / 32] = 1u << (USART2_IRQn % 32);
  while (1) {
    GPIOA->BSRR = 1u << 5;
    uint32_t seen;
    do {
      seen = lines;
      for (int i = 0; i < kLine; ++i) frame[i] = static_cast<uint8_t>(latest[i]);
    } while (seen != lines);
    uint8_t check = 0;
    for (uint8_t b : frame) check = static_cast<uint8_t>(check * 31 + b);
    const uint32_t s = sum;
    send_byte(static_cast<uint8_t>(seen));
    if (nosy) key = 0x20;
    send_byte(check);
    send_byte(static_cast<uint8_t>(s));
    if (nosy) key = 0;
    send_byte(static_cast<uint8_t>(s >> 8));
    GPIOA->BSRR = 1u << (5 + 16);
  }
}
