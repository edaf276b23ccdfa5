// The main module: start-up order, the endless loop, fix conversion, the
// status page, the board configuration routines and the assertion hooks.
#include "main.h"

#include "assert_hooks.h"
#include "gpx_templates.h"

#include "stm32f10x_conf.h"

// ==== Board configuration =====================================================

// Clocks: the tree SystemInit built is taken down and rebuilt through the
// library, HSE x 9 = 72 MHz if the crystal starts (else HSI, 8 MHz), then the
// peripheral clocks on either way.
void Configuration_RCC(void) {
  ErrorStatus HSEStartUpStatus;

  RCC_DeInit();
  RCC_HSEConfig(RCC_HSE_ON);
  HSEStartUpStatus = RCC_WaitForHSEStartUp();
  if (HSEStartUpStatus == SUCCESS) {
    FLASH_SetLatency(FLASH_Latency_2);
    FLASH_PrefetchBufferCmd(FLASH_PrefetchBuffer_Enable);
    RCC_HCLKConfig(RCC_SYSCLK_Div1);
    RCC_PCLK2Config(RCC_HCLK_Div1);
    RCC_PCLK1Config(RCC_HCLK_Div2);
    RCC_PLLConfig(RCC_PLLSource_HSE_Div1, RCC_PLLMul_9);
    RCC_PLLCmd(ENABLE);
    while (RCC_GetFlagStatus(RCC_FLAG_PLLRDY) == RESET) {
    }
    RCC_SYSCLKConfig(RCC_SYSCLKSource_PLLCLK);
    while ((RCC->CFGR & 0x0CU) != 0x08U) {
    }
  }
  RCC_APB1PeriphClockCmd(RCC_APB1Periph_USART2, ENABLE);
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_AFIO | RCC_APB2Periph_GPIOA | RCC_APB2Periph_GPIOB |
                             RCC_APB2Periph_USART1,
                         ENABLE);
}

// Pins: the USART pins of both ports, and PB8..PB15 as outputs driven low
// (lamps on PB8..PB10). The display sets up its own pins.
void Configuration_GPIO(void) {
  GPIO_InitTypeDef GPIO_InitStructure;

  GPIO_InitStructure.GPIO_Pin = GPIO_Pin_2 | GPIO_Pin_9;  // USART2 TX, USART1 TX
  GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AF_PP;
  GPIO_Init(GPIOA, &GPIO_InitStructure);

  GPIO_InitStructure.GPIO_Pin = GPIO_Pin_3 | GPIO_Pin_10;  // USART2 RX, USART1 RX
  GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_InitStructure.GPIO_Mode = GPIO_Mode_IN_FLOATING;
  GPIO_Init(GPIOA, &GPIO_InitStructure);

  GPIO_InitStructure.GPIO_Pin = 0xFF00;  // PB8..PB15
  GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_InitStructure.GPIO_Mode = GPIO_Mode_Out_PP;
  GPIO_Init(GPIOB, &GPIO_InitStructure);

  GPIOB->BSRR = 0xFF000000UL;
}

// Serial ports, 8N1 without flow control: USART2 (GPS) at 9600 baud, then
// USART1 (host) at 115200 from the same record. Divisors follow the bus clocks
// Configuration_RCC left.
void Configuration_UART(void) {
  USART_InitTypeDef USART_InitStructure;

  USART_InitStructure.USART_BaudRate = 9600;
  USART_InitStructure.USART_WordLength = USART_WordLength_8b;
  USART_InitStructure.USART_StopBits = USART_StopBits_1;
  USART_InitStructure.USART_Parity = USART_Parity_No;
  USART_InitStructure.USART_Mode = USART_Mode_Rx | USART_Mode_Tx;
  USART_InitStructure.USART_HardwareFlowControl = USART_HardwareFlowControl_None;
  USART_Init(USART2, &USART_InitStructure);
  USART_Cmd(USART2, ENABLE);

  USART_InitStructure.USART_BaudRate = 115200;
  USART_Init(USART1, &USART_InitStructure);
  USART_Cmd(USART1, ENABLE);
}

// Interrupts: both USART channels at priority 0 under the reset grouping, then
// the receive interrupts on. Transmit interrupts stay off.
void Configuration_Interrupts(void) {
  NVIC_InitTypeDef NVIC_InitStructure;

  NVIC_InitStructure.NVIC_IRQChannel = USART2_IRQn;
  NVIC_InitStructure.NVIC_IRQChannelPreemptionPriority = 0;
  NVIC_InitStructure.NVIC_IRQChannelSubPriority = 0;
  NVIC_InitStructure.NVIC_IRQChannelCmd = ENABLE;
  NVIC_Init(&NVIC_InitStructure);

  NVIC_InitStructure.NVIC_IRQChannel = USART1_IRQn;
  NVIC_Init(&NVIC_InitStructure);

  USART_ITConfig(USART1, USART_IT_RXNE, ENABLE);
  USART_ITConfig(USART2, USART_IT_RXNE, ENABLE);
}

// ==== Data path: sentence buffers, templates, conversion, main loop ===========

// ---- Sentence buffers (filled by USART2_IRQHandler) ----
alignas(4) volatile char RxLines[3][kRxLineSize];
volatile char* RxBuffer = RxLines[0];
uint16_t RxCounter;
uint8_t RxChecksum;
uint8_t RxStar;
volatile char* volatile RxBufferRMC = RxLines[1];
volatile char* volatile RxBufferVTG = RxLines[2];
volatile uint32_t RxStored;
volatile uint32_t RxStoredRMC;
volatile uint32_t RxVtgSinceRMC;

// ---- GPX templates ----
// The texts as the host receives them (gpx_templates.h); the digits are patched in place.
char OutputPre[kOutputPreLength + 1] = TREKBOX_GPX_HEADER;
char OutputInner[kOutputInnerLength + 1] = TREKBOX_GPX_POINT;
char OutputPost[kOutputPostLength + 1] = TREKBOX_GPX_FOOTER;

namespace {

// Patch positions. A time field is "YYYY-MM-DDTHH:MM:SS" from its first index.
constexpr int kPreTime = kOutputPreTime;
constexpr int kPointLat = 15;    // 9 bytes: DD.dddddd or -DD.ddddd
constexpr int kPointLon = 31;    // 10 bytes: DDD.dddddd or -DDD.ddddd
constexpr int kPointTime = 55;
constexpr int kPointSpeed = 95;  // 000.00
constexpr int kTimeLength = kOutputTimeLength;

constexpr bool TextAt(const char* text, int at, const char* expected) {
  for (int i = 0; expected[i] != 0; ++i) {
    if (text[at + i] != expected[i]) return false;
  }
  return true;
}

static_assert(sizeof(TREKBOX_GPX_HEADER) == kOutputPreLength + 1);
static_assert(sizeof(TREKBOX_GPX_POINT) == kOutputInnerLength + 1);
static_assert(sizeof(TREKBOX_GPX_FOOTER) == kOutputPostLength + 1);
static_assert(TextAt(TREKBOX_GPX_HEADER, 57, "<gpx ") &&
                  TextAt(TREKBOX_GPX_HEADER, 57 + 225, ">\r\n <metadata>\r\n"),
              "the gpx start tag is 226 characters");
static_assert(TextAt(TREKBOX_GPX_HEADER, kPreTime - 6, "<time>0000-00-00T00:00:00Z</time>"));
static_assert(TextAt(TREKBOX_GPX_HEADER, kOutputPreLength - 2, "\r\n"));
static_assert(TextAt(TREKBOX_GPX_POINT, kPointLat - 5, "lat=\"00.000000\" lon=\""));
static_assert(TextAt(TREKBOX_GPX_POINT, kPointLon, "000.000000\">\r\n"));
static_assert(TextAt(TREKBOX_GPX_POINT, kPointTime - 6, "<time>0000-00-00T00:00:00Z</time>"));
static_assert(TextAt(TREKBOX_GPX_POINT, kPointSpeed - 7, "<speed>000.00</speed>"));
static_assert(TextAt(TREKBOX_GPX_POINT, 73, "0Z"), "index 73 is the last seconds digit");
static_assert(TextAt(TREKBOX_GPX_POINT, kOutputInnerLength - 2, "\r\n"));
static_assert(TextAt(TREKBOX_GPX_FOOTER, kOutputPostLength - 6, "</gpx>"));

// The converted fix, shaped like OutputInner; published into the templates in
// one short step so that the host link never sends half of a conversion.
char StagePoint[kOutputInnerLength + 1] = TREKBOX_GPX_POINT;

// The trackpoint byte ranges a conversion rewrites.
struct Range {
  uint8_t first, last;
};
constexpr Range kPointFields[] = {{kPointLat, kPointLat + 8},
                                  {kPointLon, kPointLon + 9},
                                  {kPointTime, kPointTime + kTimeLength - 1},
                                  {kPointSpeed, kPointSpeed + 5}};

}  // namespace

// ---- Host link ----
volatile int OutputState;
volatile int OutputLicznik;
char InputBuffer;
volatile uint8_t OutputHasFix;
volatile uint8_t OutputPointPending;

// ---- Fix processing ----
int temp;
char FixRMC[64];
uint32_t FixStoredRMC;
uint8_t FixWaiting;
char NextRMC[64];
uint32_t NextStoredRMC;
char NextVTG[33];
uint32_t NextStoredVTG;
uint32_t NextVtgSinceRMC;
char FixVTG[33];
uint32_t FixStoredVTG;
char FixOwnVTG[33];
uint8_t FixHasOwnVTG;
uint8_t FixOrder;
uint32_t FixPairedVTG;
char LastFixTime[12];

void Fix_TakeSnapshot(void) {
  // The receive handler replaces a buffer whole within one interrupt and counts
  // each store, so a copy made while the count stood still is of one moment.
  // A buffer it hands back is written again only by later interrupts, after
  // that count, so the sentences read through the pointers taken after the
  // count are of one moment if the count still stands.
  uint32_t stored;
  do {
    stored = RxStored;
    NextStoredRMC = RxStoredRMC;
    NextVtgSinceRMC = RxVtgSinceRMC;
    const volatile char* const rmc = RxBufferRMC;
    const volatile char* const vtg = RxBufferVTG;
    for (int i = 0; i < 64; ++i) NextRMC[i] = rmc[i];
    for (int i = 0; i < 33; ++i) NextVTG[i] = vtg[i];
  } while (stored != RxStored);
  NextStoredVTG = stored - NextStoredRMC;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digit value of a character: its code minus 48.
int Digit(char c) { return static_cast<int>(c) - 48; }

// Stores `count` decimal digits of temp, most significant first, from
// StagePoint[at]; temp must be below 10^count.
void StoreDigits(int at, int count) {
  int divisor = 1;
  for (int i = 1; i < count; ++i) divisor *= 10;
  for (int i = 0; i < count; ++i) {
    StagePoint[at + i] = static_cast<char>(temp / divisor + 48);
    temp %= divisor;
    divisor /= 10;
  }
}

// One coordinate from FixRMC: `width` whole-degree characters at `degrees`,
// the minutes behind them as mm.mmmm. North/east: DD.dddddd with six decimals
// of a degree; south/west: -DD.ddddd with five, both truncated, in the same
// number of bytes at StagePoint[out].
void StoreCoordinate(int degrees, int width, int out, bool negative) {
  const int m = degrees + width;
  temp = 100000 * Digit(FixRMC[m]) + 10000 * Digit(FixRMC[m + 1]) + 1000 * Digit(FixRMC[m + 3]) +
         100 * Digit(FixRMC[m + 4]) + 10 * Digit(FixRMC[m + 5]) + Digit(FixRMC[m + 6]);
  int at = out;
  if (negative) StagePoint[at++] = '-';
  for (int i = 0; i < width; ++i) StagePoint[at++] = FixRMC[degrees + i];
  StagePoint[at++] = '.';
  if (negative) {
    temp = temp / 6;  // hundred-thousandths of a degree
    StoreDigits(at, 5);
  } else {
    temp = temp * 10 / 6;  // millionths of a degree
    StoreDigits(at, 6);
  }
}

// The two-digit number at FixRMC[at] (digits checked before).
int TwoDigits(int at) { return 10 * Digit(FixRMC[at]) + Digit(FixRMC[at + 1]); }

// Days in `month` (1 to 12) of the year 20yy: with the century fixed, every
// year divisible by 4 is a leap year (2000 too, divisible by 400).
int DaysInMonth(int month, int yy) {
  if (month == 2) return yy % 4 == 0 ? 29 : 28;
  if (month == 4 || month == 6 || month == 9 || month == 11) return 30;
  return 31;
}

// The minutes mm.mmmm at FixRMC[at] are all zeros.
bool ZeroMinutes(int at) {
  static constexpr uint8_t kMinuteDigits[] = {0, 1, 3, 4, 5, 6};
  for (uint8_t i : kMinuteDigits) {
    if (FixRMC[at + i] != '0') return false;
  }
  return true;
}

}  // namespace

bool Fix_IsValid(void) {
  // Every RMC position the conversion reads, and the field separators of the
  // receiver's fixed-width layout around them.
  static constexpr uint8_t kDigits[] = {7,  8,  9,  10, 11, 12, 20, 21, 22, 23, 25, 26, 27, 28, 32,
                                        33, 34, 35, 36, 38, 39, 40, 41, 57, 58, 59, 60, 61, 62};
  static constexpr uint8_t kCommas[] = {6, 17, 19, 29, 31, 42, 44, 56, 63};
  if (FixRMC[18] != 'A') return false;
  for (uint8_t i : kDigits) {
    if (!IsDigit(FixRMC[i])) return false;
  }
  for (uint8_t i : kCommas) {
    if (FixRMC[i] != ',') return false;
  }
  if (FixRMC[24] != '.' || FixRMC[37] != '.') return false;
  if (FixRMC[30] != 'N' && FixRMC[30] != 'S') return false;
  if (FixRMC[43] != 'E' && FixRMC[43] != 'W') return false;
  // Digits out of range would give a place or a time that never existed, and
  // minutes of 60 or more would carry past the digits of the coordinate.
  const int latitude = TwoDigits(20);
  const int longitude = 100 * Digit(FixRMC[32]) + TwoDigits(33);
  if (latitude > 90 || (latitude == 90 && !ZeroMinutes(22))) return false;
  if (longitude > 180 || (longitude == 180 && !ZeroMinutes(35))) return false;
  if (FixRMC[22] > '5' || FixRMC[35] > '5') return false;
  if (TwoDigits(7) > 23 || FixRMC[9] > '5' || FixRMC[11] > '5') return false;
  // A day the month does not have (02-30, 04-31, 02-29 outside a leap year)
  // is no xs:dateTime.
  const int day = TwoDigits(57), month = TwoDigits(59);
  return month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(month, TwoDigits(61));
}

bool Vtg_IsUsable(const char* vtg) {
  // The km/h speed the conversion reads, and the commas, point and unit
  // letters of the fixed-width layout around it: ddd.d,T,,M,ddd.d,N,ddd.d,K.
  static constexpr uint8_t kCommas[] = {6, 12, 14, 15, 17, 23, 25, 31};
  for (uint8_t i : kCommas) {
    if (vtg[i] != ',') return false;
  }
  if (vtg[13] != 'T' || vtg[16] != 'M' || vtg[24] != 'N' || vtg[32] != 'K') return false;
  return IsDigit(vtg[26]) && IsDigit(vtg[27]) && IsDigit(vtg[28]) && vtg[29] == '.' && IsDigit(vtg[30]);
}

bool Fix_Agrees(const char* vtg) {
  // One epoch's $GPRMC and $GPVTG carry the same speed in knots and the same
  // true course, character for character.
  for (int i = 0; i < 5; ++i) {
    if (FixRMC[45 + i] != vtg[18 + i] || FixRMC[51 + i] != vtg[7 + i]) return false;
  }
  return true;
}

bool Fix_IsNew(void) {
  if (!OutputHasFix) return true;
  for (int i = 0; i < 6; ++i) {
    if (LastFixTime[i] != FixRMC[57 + i] || LastFixTime[6 + i] != FixRMC[7 + i]) return true;
  }
  return false;
}

void Output_UpdateFromFix(void) {
  // Time: century, year, month, day, hours, minutes, seconds.
  static constexpr uint8_t kTimeFrom[] = {61, 62, 0, 59, 60, 0, 57, 58, 0, 7, 8, 0, 9, 10, 0, 11, 12};
  StagePoint[kPointTime] = '2';
  StagePoint[kPointTime + 1] = '0';
  for (int i = 0; i < 17; ++i) {
    if (kTimeFrom[i] != 0) StagePoint[kPointTime + 2 + i] = FixRMC[kTimeFrom[i]];
  }

  StoreCoordinate(20, 2, kPointLat, FixRMC[30] == 'S');
  StoreCoordinate(32, 3, kPointLon, FixRMC[43] == 'W');

  // Speed: km/h times 1000 over 36 is centimetres per second.
  temp = 100000 * Digit(FixVTG[26]) + 10000 * Digit(FixVTG[27]) + 1000 * Digit(FixVTG[28]) +
         100 * Digit(FixVTG[30]);
  temp = temp / 36;
  temp = temp % 100000;
  StagePoint[kPointSpeed] = static_cast<char>(temp / 10000 + 48);
  temp = temp % 10000;
  StagePoint[kPointSpeed + 1] = static_cast<char>(temp / 1000 + 48);
  temp = temp % 1000;
  StagePoint[kPointSpeed + 2] = static_cast<char>(temp / 100 + 48);
  temp = temp % 100;
  StagePoint[kPointSpeed + 4] = static_cast<char>(temp / 10 + 48);
  StagePoint[kPointSpeed + 5] = static_cast<char>(temp % 10 + 48);

  for (int i = 0; i < 6; ++i) {
    LastFixTime[i] = FixRMC[57 + i];
    LastFixTime[6 + i] = FixRMC[7 + i];
  }

  // Publish: about 60 byte copies with interrupts held off (a few microseconds
  // at 72 MHz, well inside one character time of either link). The host link
  // copies a template when it starts sending it, so it sees either all of this
  // conversion or none of it.
  __disable_irq();
  for (const Range& r : kPointFields) {
    for (int i = r.first; i <= r.last; ++i) OutputInner[i] = StagePoint[i];
  }
  for (int i = 0; i < kTimeLength; ++i) OutputPre[kPreTime + i] = StagePoint[kPointTime + i];
  OutputHasFix = 1;
  OutputPointPending = 1;
  __enable_irq();
}

namespace {

// One BSRR write per lamp: its set bit when lit, its reset bit otherwise.
void DriveLamp(uint16_t pin, bool lit) {
  GPIOB->BSRR = lit ? static_cast<uint32_t>(pin) : static_cast<uint32_t>(pin) << 16;
}

}  // namespace

namespace {

// Converts FixRMC with `vtg` (through FixVTG) and resumes a link waiting for a fix.
void Fix_Convert(const char* vtg) {
  for (int i = 0; i < 33; ++i) FixVTG[i] = vtg[i];
  Output_UpdateFromFix();
  FixWaiting = 0;
  // Held against the host link handler so that a command taken between the
  // test and the store is not overwritten.
  __disable_irq();
  if (OutputState == LinkState::WaitingForFix) {
    OutputState = LinkState::SendingPoint;
    USART_ITConfig(USART1, USART_IT_TXE, ENABLE);
  }
  __enable_irq();
}

// The link is sending a trackpoint and has a conversion to send after it:
// converting again now would overwrite that one before it is copied. The link
// copies it within one trackpoint's time.
bool Link_OwesAPoint(void) {
  return OutputPointPending != 0 && OutputState == LinkState::SendingPoint;
}

// The held $GPVTG (NextVTG) for the waiting fix. One that agrees with it is
// its own: the fix is converted, and where that VTG stood against the fix's
// RMC (stored before it or after it) is the receiver's order, unless the same
// VTG agreed with the fix before (a receiver standing still repeats speed and
// course, and shows no order). One that does not agree is kept as the fix's
// own if it stands where the order puts the fix's VTG (the latest before its
// RMC, or the first after it) and has not agreed with another fix.
void Fix_Consider(void) {
  const uint32_t vtg = NextStoredVTG;
  if (!Vtg_IsUsable(NextVTG)) return;
  if (Fix_Agrees(NextVTG)) {
    if (vtg != FixPairedVTG) FixOrder = vtg > FixStoredVTG ? kOrderRmcFirst : kOrderVtgFirst;
    FixPairedVTG = vtg;
    Fix_Convert(NextVTG);
    return;
  }
  const uint32_t own = FixOrder == kOrderVtgFirst ? FixStoredVTG : FixStoredVTG + 1;
  if (FixOrder != kOrderUnknown && vtg == own && vtg != FixPairedVTG && !FixHasOwnVTG) {
    for (int i = 0; i < 33; ++i) FixOwnVTG[i] = NextVTG[i];
    FixHasOwnVTG = 1;
  }
}

// The next $GPRMC is in and no $GPVTG agreed with the waiting fix: it is
// converted with the VTG its receiver's order gives it, or, where there is
// none (no order shown yet, or the epoch's VTG lost), with the VTG held now;
// without a usable one it is dropped.
void Fix_Fallback(void) {
  if (FixHasOwnVTG) {
    Fix_Convert(FixOwnVTG);
  } else if (Vtg_IsUsable(NextVTG)) {
    Fix_Convert(NextVTG);
  } else {
    FixWaiting = 0;
  }
}

}  // namespace

void Fix_Step(void) {
  if (Link_OwesAPoint()) return;
  Fix_TakeSnapshot();
  // The receiver sends an epoch's $GPVTG shortly before or after its $GPRMC.
  // A fix waits for the $GPVTG that agrees with it, at most until the next
  // $GPRMC is in (a VTG stored after that one is of the next epoch); then it
  // is converted with the VTG its receiver's order gives it (Fix_Fallback).
  // The next fix is taken once the link has copied that conversion.
  const bool next = NextStoredRMC != FixStoredRMC;
  if (FixWaiting && (!next || NextVtgSinceRMC == 0)) Fix_Consider();
  if (FixWaiting && next) Fix_Fallback();
  if (!next || Link_OwesAPoint()) return;
  FixWaiting = 0;
  for (int i = 0; i < 64; ++i) FixRMC[i] = NextRMC[i];
  FixStoredRMC = NextStoredRMC;
  FixStoredVTG = NextStoredVTG - NextVtgSinceRMC;
  FixHasOwnVTG = 0;
  if (!Fix_IsValid() || !Fix_IsNew()) return;
  FixWaiting = 1;
  Fix_Consider();
}

int main(void) {
  Configuration_RCC();
  Configuration_GPIO();
  for (temp = 0; temp < kRxLineSize; temp++) {
    RxBuffer[temp] = '0';
    RxBufferRMC[temp] = '0';
    RxBufferVTG[temp] = '0';
  }
  Configuration_UART();
  Configuration_Interrupts();
  StatusPage_Init();

  while (1) {
    const int state = OutputState;
    DriveLamp(GPIO_Pin_8, RxBufferRMC[18] == 'A');
    DriveLamp(GPIO_Pin_9, state != LinkState::Idle);
    DriveLamp(GPIO_Pin_10, state > LinkState::Idle && state != LinkState::Paused);

    StatusPage_Refresh();
    Fix_Step();
  }
}

// ==== Status page =============================================================

#include "lib_pcd8544.h"

namespace {

const unsigned char TextGPS[] = "GPS";
const unsigned char TextCourse[] = "Course";
const unsigned char TextSearching[] = "searching";

// One glyph of the fix page: a fixed character, or the character at a fixed
// position of the stored $GPRMC or $GPVTG sentence.
enum class From : uint8_t { Char, Rmc, Vtg, CourseText };
struct PageDraw {
  uint8_t bank;
  uint8_t x;
  From from;
  uint8_t what;  // the character, or the position in the sentence
};

constexpr unsigned char kDegree = 0x5C;  // the font's degree sign

// The fix page in drawing order.
constexpr PageDraw kFixPage[] = {
    {1, 6, From::Char, 'U'},      {1, 12, From::Char, 'T'},     {1, 18, From::Char, 'C'},
    {1, 24, From::Char, ' '},     {1, 30, From::Rmc, 7},        {1, 36, From::Rmc, 8},
    {1, 42, From::Char, ':'},     {1, 48, From::Rmc, 9},        {1, 54, From::Rmc, 10},
    {1, 60, From::Char, ':'},     {1, 66, From::Rmc, 11},       {1, 72, From::Rmc, 12},
    {2, 12, From::Rmc, 20},       {2, 18, From::Rmc, 21},       {2, 24, From::Char, kDegree},
    {2, 30, From::Rmc, 22},       {2, 36, From::Rmc, 23},       {2, 42, From::Char, '.'},
    {2, 48, From::Rmc, 25},       {2, 54, From::Rmc, 26},       {2, 60, From::Char, '\''},
    {2, 66, From::Rmc, 30},       {3, 9, From::Rmc, 32},        {3, 15, From::Rmc, 33},
    {3, 21, From::Rmc, 34},       {3, 27, From::Char, kDegree}, {3, 33, From::Rmc, 35},
    {3, 39, From::Rmc, 36},       {3, 45, From::Char, '.'},     {3, 51, From::Rmc, 38},
    {3, 57, From::Rmc, 39},       {3, 63, From::Char, '\''},    {3, 69, From::Rmc, 43},
    {4, 15, From::Vtg, 26},       {4, 21, From::Vtg, 27},       {4, 27, From::Vtg, 28},
    {4, 33, From::Char, '.'},     {4, 39, From::Vtg, 30},       {4, 45, From::Char, 'k'},
    {4, 51, From::Char, 'm'},     {4, 57, From::Char, '/'},     {4, 63, From::Char, 'h'},
    {5, 9, From::CourseText, 0},  {5, 51, From::Vtg, 7},        {5, 57, From::Vtg, 8},
    {5, 63, From::Vtg, 9},        {5, 69, From::Char, kDegree},
};

}  // namespace

// Display start-up: controller set-up and a blank frame buffer; the screen is
// first written by the next page refresh.
void StatusPage_Init(void) {
  PCD8544_INIT();
  PCD8544_LCDClear();
}

// Rebuilds the page from the stored sentences, as they stand, and flushes it.
void StatusPage_Refresh(void) {
  const unsigned char status = RxBufferRMC[18];
  PCD8544_LCDClear();
  PCD8544_LCDWriteText(TextGPS, 33, 0);
  if (status == 'A') {
    for (const PageDraw& d : kFixPage) {
      switch (d.from) {
        case From::Char:
          PCD8544_LCDWriteSign(d.what, d.x, d.bank);
          break;
        case From::Rmc:
          PCD8544_LCDWriteSign(RxBufferRMC[d.what], d.x, d.bank);
          break;
        case From::Vtg:
          PCD8544_LCDWriteSign(RxBufferVTG[d.what], d.x, d.bank);
          break;
        case From::CourseText:
          PCD8544_LCDWriteText(TextCourse, d.x, d.bank);
          break;
      }
    }
  } else {
    PCD8544_LCDWriteText(TextSearching, 15, 3);
  }
  PCD8544_LCDWrite();
}

// ==== Assertion hooks =========================================================

volatile AssertionArguments AssertionRecord;

// The C library's assertion hook: keeps its arguments where a debugger sees
// them and stops here for good.
TREKBOX_ASSERT_LINKAGE __attribute__((noinline)) void __assert_func(const char* file, int line,
                                                                    const char* func,
                                                                    const char* failedexpr) {
  AssertionRecord.file = file;
  AssertionRecord.line = line;
  AssertionRecord.func = func;
  AssertionRecord.failedexpr = failedexpr;
  while (1) {
    __NOP();
  }
}

// The older hook, without a function name.
TREKBOX_ASSERT_LINKAGE void __assert(const char* file, int line, const char* failedexpr) {
  __assert_func(file, line, nullptr, failedexpr);
}
