// Our peripheral library on the simulated chip, beyond what the board
// configuration exercises: pin masks, interrupt enables and status, priority
// grouping, the clock computations and RCC_DeInit.
#include <gtest/gtest.h>

#include "startup_fixture.h"

namespace trekbox::test {
namespace {

// GPIO_Init touches the masked pins' fields only; levels stay, except that a
// pulled input takes its direction.
TEST(Gpio, InitChangesOnlyTheMaskedPinsAndNoOutputLevel) {
  PowerOnEntry([] {
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOB, ENABLE);
    GPIOB->BSRR = 0x00F0;  // PB4..PB7 high
    GPIO_InitTypeDef init;
    init.GPIO_Pin = GPIO_Pin_0 | GPIO_Pin_8;
    init.GPIO_Speed = GPIO_Speed_2MHz;
    init.GPIO_Mode = GPIO_Mode_Out_PP;
    GPIO_Init(GPIOB, &init);
    init.GPIO_Pin = GPIO_Pin_1 | GPIO_Pin_15;
    init.GPIO_Mode = GPIO_Mode_IPU;
    GPIO_Init(GPIOB, &init);
    init.GPIO_Pin = GPIO_Pin_4;
    init.GPIO_Mode = GPIO_Mode_IPD;
    GPIO_Init(GPIOB, &init);
    init.GPIO_Pin = GPIO_Pin_6;
    init.GPIO_Speed = GPIO_Speed_10MHz;
    init.GPIO_Mode = GPIO_Mode_AF_OD;
    GPIO_Init(GPIOB, &init);
    Idle();
  });
  // Nibbles, pin 7 first: floating, AF open-drain 10 MHz, floating, pull-down,
  // floating x2, pull-up, output 2 MHz.
  EXPECT_EQ(GPIOB->CRL, 0x4D484482u);
  EXPECT_EQ(GPIOB->CRH, 0x84444442u);
  EXPECT_EQ(GPIOB->ODR, 0x80E2u);  // PB5..PB7 kept, PB1/PB15 pulled up, PB4 pulled down
}

TEST(Gpio, SetAndResetMoveOnlyTheirPins) {
  PowerOnEntry([] {
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOB, ENABLE);
    GPIOB->BSRR = 0x0F00;
    GPIO_SetBits(GPIOB, GPIO_Pin_12 | GPIO_Pin_0);
    GPIO_ResetBits(GPIOB, GPIO_Pin_9 | GPIO_Pin_1);
    Idle();
  });
  EXPECT_EQ(GPIOB->ODR, 0x1D01u);
  EXPECT_EQ(GPIO_ReadOutputDataBit(GPIOB, GPIO_Pin_12), 1);
  EXPECT_EQ(GPIO_ReadOutputDataBit(GPIOB, GPIO_Pin_9), 0);
}

// One enable per interrupt code; a status is SET only while enabled and pending.
TEST(Usart, InterruptEnablesAndStatus) {
  struct Seen {
    uint16_t cr1_before, cr1_txe_on, cr1_txe_off;
    ITStatus txe_off, txe_on, rxne_idle, ore_idle;
    FlagStatus txe_flag;
  };
  static Seen seen;
  PowerOnEntry([] {
    Configuration_RCC();
    Configuration_GPIO();
    Configuration_UART();  // interrupts still off in the NVIC
    USART_ITConfig(USART1, USART_IT_RXNE, ENABLE);
    seen.cr1_before = USART1->CR1;
    seen.txe_flag = USART_GetFlagStatus(USART1, USART_FLAG_TXE);
    seen.txe_off = USART_GetITStatus(USART1, USART_IT_TXE);
    USART_ITConfig(USART1, USART_IT_TXE, ENABLE);
    seen.cr1_txe_on = USART1->CR1;
    seen.txe_on = USART_GetITStatus(USART1, USART_IT_TXE);
    seen.rxne_idle = USART_GetITStatus(USART1, USART_IT_RXNE);
    seen.ore_idle = USART_GetITStatus(USART1, USART_IT_ORE);
    USART_ITConfig(USART1, USART_IT_TXE, DISABLE);
    seen.cr1_txe_off = USART1->CR1;
    Idle();
  });
  EXPECT_EQ(seen.txe_flag, SET);
  EXPECT_EQ(seen.txe_off, RESET) << "pending but not enabled";
  EXPECT_EQ(seen.cr1_txe_on, seen.cr1_before | USART_CR1_TXEIE);
  EXPECT_EQ(seen.txe_on, SET);
  EXPECT_EQ(seen.rxne_idle, RESET) << "enabled but nothing received";
  EXPECT_EQ(seen.ore_idle, RESET);
  EXPECT_EQ(seen.cr1_txe_off, seen.cr1_before);
}

// Received data: 9 bits of DR, RXNE ended by the read; an overrun reported
// through the receive enable.
TEST(Usart, ReceiveAndOverrun) {
  static std::atomic<bool> go{false};
  static uint16_t first;
  static ITStatus rxne, ore, rxne_after;
  go = false;
  PowerOnEntry([] {
    Configuration_RCC();
    Configuration_GPIO();
    Configuration_UART();
    USART_ITConfig(USART2, USART_IT_RXNE, ENABLE);  // the NVIC channel stays off
    while (!go) __NOP();
    rxne = USART_GetITStatus(USART2, USART_IT_RXNE);
    ore = USART_GetITStatus(USART2, USART_IT_ORE);
    first = USART_ReceiveData(USART2);
    rxne_after = USART_GetITStatus(USART2, USART_IT_RXNE);
    Idle();
  }, true, true, 5 * kMs);
  const std::string two = "AB";
  const Picos done = Chip().uart(2).device_send({two.begin(), two.end()}, kGpsBaud, Chip().now());
  Chip().schedule(done + kMs, [] { go = true; });
  Chip().run_until(done + 2 * kMs);
  EXPECT_EQ(rxne, SET);
  EXPECT_EQ(ore, SET) << "the second byte overran the first";
  EXPECT_EQ(first, 'A') << "the byte in DR is kept on an overrun";
  EXPECT_EQ(rxne_after, RESET);
  EXPECT_EQ(Chip().uart(2).overruns(), 1u);
}

// Priority bytes under each grouping: the implemented upper nibble split
// between pre-emption and subpriority as PRIGROUP says.
struct PriorityCase {
  const char* name;
  bool set_group;
  uint32_t group;
  uint8_t preempt, sub, expected;
};
const PriorityCase kPriorityCases[] = {
    {"reset_zero", false, 0, 0, 0, 0x00},
    {"reset_all_preemption", false, 0, 5, 3, 0x50},
    {"group4_all_preemption", true, NVIC_PriorityGroup_4, 9, 3, 0x90},
    {"group2_split", true, NVIC_PriorityGroup_2, 1, 2, 0x60},
    {"group2_masks_fields", true, NVIC_PriorityGroup_2, 7, 6, 0xE0},
    {"group0_all_sub", true, NVIC_PriorityGroup_0, 1, 5, 0x50},
    {"group1_split", true, NVIC_PriorityGroup_1, 1, 7, 0xF0},
};

void PrintTo(const PriorityCase& c, std::ostream* os) { *os << c.name; }

class NvicPriority : public testing::TestWithParam<PriorityCase> {};

TEST_P(NvicPriority, StoresTheByteAndEnablesTheChannel) {
  static PriorityCase c;
  c = GetParam();
  PowerOnEntry([] {
    if (c.set_group) NVIC_PriorityGroupConfig(c.group);
    NVIC_InitTypeDef init;
    init.NVIC_IRQChannel = USART3_IRQn;
    init.NVIC_IRQChannelPreemptionPriority = c.preempt;
    init.NVIC_IRQChannelSubPriority = c.sub;
    init.NVIC_IRQChannelCmd = ENABLE;
    NVIC_Init(&init);
    Idle();
  });
  EXPECT_EQ(NVIC->IP[USART3_IRQn], c.expected);
  EXPECT_EQ(NVIC->ISER[1], 1u << (USART3_IRQn - 32));
  EXPECT_EQ((SCB->AIRCR >> 8) & 7u, c.set_group ? (c.group >> 8) : 0u);
}

INSTANTIATE_TEST_SUITE_P(Library, NvicPriority, testing::ValuesIn(kPriorityCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Nvic, DisableClearsTheEnableAndKeepsThePriority) {
  PowerOnEntry([] {
    NVIC_InitTypeDef init;
    init.NVIC_IRQChannel = USART1_IRQn;
    init.NVIC_IRQChannelPreemptionPriority = 2;
    init.NVIC_IRQChannelSubPriority = 0;
    init.NVIC_IRQChannelCmd = ENABLE;
    NVIC_Init(&init);
    init.NVIC_IRQChannel = USART2_IRQn;
    NVIC_Init(&init);
    init.NVIC_IRQChannel = USART1_IRQn;
    init.NVIC_IRQChannelPreemptionPriority = 7;
    init.NVIC_IRQChannelCmd = DISABLE;
    NVIC_Init(&init);
    Idle();
  });
  EXPECT_EQ(NVIC->ISER[1] & 0x60u, 0x40u) << "only USART2 left enabled";
  EXPECT_EQ(NVIC->IP[USART1_IRQn], 0x20u);
}

// RCC_GetClocksFreq against the chip's own clock tree, in several set-ups.
struct ClockSetup {
  const char* name;
  uint32_t hpre, ppre1, ppre2;  // library codes
  bool pll;
  uint32_t sysclk, hclk, pclk1, pclk2, adc;
};
const ClockSetup kClockSetups[] = {
    {"hsi_plain", RCC_SYSCLK_Div1, RCC_HCLK_Div1, RCC_HCLK_Div1, false, 8'000'000, 8'000'000,
     8'000'000, 8'000'000, 4'000'000},
    {"hsi_divided", RCC_SYSCLK_Div2, RCC_HCLK_Div4, RCC_HCLK_Div2, false, 8'000'000, 4'000'000,
     1'000'000, 2'000'000, 1'000'000},
    {"pll_board", RCC_SYSCLK_Div1, RCC_HCLK_Div2, RCC_HCLK_Div1, true, 72'000'000, 72'000'000,
     36'000'000, 72'000'000, 36'000'000},
    {"pll_slow_buses", RCC_SYSCLK_Div4, RCC_HCLK_Div16, RCC_HCLK_Div8, true, 72'000'000,
     18'000'000, 1'125'000, 2'250'000, 1'125'000},
};

void PrintTo(const ClockSetup& c, std::ostream* os) { *os << c.name; }

class ClocksFreq : public testing::TestWithParam<ClockSetup> {};

TEST_P(ClocksFreq, FollowTheRegisters) {
  static ClockSetup c;
  static RCC_ClocksTypeDef got;
  c = GetParam();
  PowerOnEntry([] {
    if (c.pll) {
      Configuration_RCC();
    } else {
      RCC_DeInit();
    }
    RCC_HCLKConfig(c.hpre);
    RCC_PCLK1Config(c.ppre1);
    RCC_PCLK2Config(c.ppre2);
    RCC_GetClocksFreq(&got);
    Idle();
  });
  EXPECT_EQ(got.SYSCLK_Frequency, c.sysclk);
  EXPECT_EQ(got.HCLK_Frequency, c.hclk);
  EXPECT_EQ(got.PCLK1_Frequency, c.pclk1);
  EXPECT_EQ(got.PCLK2_Frequency, c.pclk2);
  EXPECT_EQ(got.ADCCLK_Frequency, c.adc);
  EXPECT_EQ(Chip().sysclk_hz(), c.sysclk);
  EXPECT_EQ(Chip().hclk_hz(), c.hclk);
  EXPECT_EQ(Chip().pclk1_hz(), c.pclk1);
  EXPECT_EQ(Chip().pclk2_hz(), c.pclk2);
}

INSTANTIATE_TEST_SUITE_P(Library, ClocksFreq, testing::ValuesIn(kClockSetups),
                         [](const auto& info) { return std::string(info.param.name); });

// The divisor in sixteenths, rounded to the nearest, from the port's own bus:
// USART1 on PCLK2 (72 MHz), USART2 on PCLK1 (36 MHz) here. 38800 baud at
// 72 MHz is 115.98 sixteenths over 1855: the rounding carries into the mantissa.
struct BaudCase {
  int port;
  uint32_t baud;
  uint16_t brr;
};
const BaudCase kBaudCases[] = {
    {1, 115200, 0x271}, {1, 230400, 0x139}, {1, 9600, 0x1D4C}, {1, 38800, 0x740},
    {2, 9600, 0xEA6},   {2, 38400, 0x3AA},  {2, 115200, 0x139}, {2, 19400, 0x740},
};

TEST(Usart, DivisorRoundsToTheNearestSixteenthOfTheBusClock) {
  static uint16_t got[std::size(kBaudCases)];
  PowerOnEntry([] {
    Configuration_RCC();
    USART_InitTypeDef init;
    init.USART_WordLength = USART_WordLength_8b;
    init.USART_StopBits = USART_StopBits_1;
    init.USART_Parity = USART_Parity_No;
    init.USART_Mode = USART_Mode_Rx | USART_Mode_Tx;
    init.USART_HardwareFlowControl = USART_HardwareFlowControl_None;
    for (size_t i = 0; i < std::size(kBaudCases); ++i) {
      USART_TypeDef* port = kBaudCases[i].port == 1 ? USART1 : USART2;
      init.USART_BaudRate = kBaudCases[i].baud;
      USART_Init(port, &init);
      got[i] = port->BRR;
    }
    Idle();
  });
  for (size_t i = 0; i < std::size(kBaudCases); ++i)
    EXPECT_EQ(got[i], kBaudCases[i].brr) << "USART" << kBaudCases[i].port << " at " << kBaudCases[i].baud;
}

// Frame format fields from the record; other control bits untouched.
TEST(Usart, InitSetsTheFrameFormatFromTheRecord) {
  static uint16_t cr1, cr2, cr3;
  PowerOnEntry([] {
    Configuration_RCC();
    USART_ITConfig(USART2, USART_IT_RXNE, ENABLE);
    USART_InitTypeDef init;
    init.USART_BaudRate = 9600;
    init.USART_WordLength = USART_WordLength_9b;
    init.USART_StopBits = USART_StopBits_2;
    init.USART_Parity = USART_Parity_Odd;
    init.USART_Mode = USART_Mode_Rx;
    init.USART_HardwareFlowControl = USART_HardwareFlowControl_RTS_CTS;
    USART_Init(USART2, &init);
    cr1 = USART2->CR1;
    cr2 = USART2->CR2;
    cr3 = USART2->CR3;
    Idle();
  });
  EXPECT_EQ(cr1, USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_RE | USART_CR1_RXNEIE);
  EXPECT_EQ(cr2, 0x2000u);
  EXPECT_EQ(cr3, USART_CR3_RTSE | USART_CR3_CTSE);
}

// RCC_DeInit: back on HSI with PLL and HSE off, enables and flash settings kept.
TEST(Rcc, DeInitKeepsPeripheralClocksAndFlashSettings) {
  PowerOnEntry([] {
    Configuration_RCC();
    RCC_DeInit();
    Idle();
  });
  EXPECT_EQ(Chip().sysclk_hz(), 8'000'000u);
  EXPECT_EQ(RCC->CFGR & RCC_CFGR_SWS, RCC_CFGR_SWS_HSI);
  EXPECT_EQ(RCC->CR & (RCC_CR_HSEON | RCC_CR_PLLON | RCC_CR_CSSON), 0u);
  EXPECT_NE(RCC->CR & RCC_CR_HSION, 0u);
  EXPECT_EQ(RCC->CFGR & ~RCC_CFGR_SWS, 0u) << "a divider or the PLL set-up survived";
  EXPECT_EQ(RCC->APB2ENR, 0x400Du);
  EXPECT_EQ(RCC->APB1ENR, 0x20000u);
  EXPECT_EQ(FLASH->ACR & FLASH_ACR_LATENCY, 2u);
  EXPECT_NE(FLASH->ACR & FLASH_ACR_PRFTBE, 0u);
}

// The start-up wait gives up after its polls without a crystal, and succeeds
// with one.
TEST(Rcc, WaitForHseStartUpReportsTheCrystal) {
  static ErrorStatus with, without;
  PowerOnEntry([] {
    RCC_HSEConfig(RCC_HSE_ON);
    with = RCC_WaitForHSEStartUp();
    Idle();
  }, true, false);
  PowerOnEntry([] {
    RCC_HSEConfig(RCC_HSE_ON);
    without = RCC_WaitForHSEStartUp();
    Idle();
  }, false, false);
  EXPECT_EQ(with, SUCCESS);
  EXPECT_EQ(without, ERROR);
}

}  // namespace
}  // namespace trekbox::test
