// Interrupt and exception handlers: the GPS receiver (USART2), the host link
// (USART1), and the processor's fault and system exceptions.
#include "stm32f10x_it.h"

#include "main.h"
#include "stm32f10x_conf.h"

// ==== Fault and system exceptions =============================================

// Exceptions the firmware does not use return at once; faults stop the core in
// an endless loop that only a reset leaves.
extern "C" void NMI_Handler(void) {}

extern "C" void HardFault_Handler(void) {
  while (1) {
    __NOP();
  }
}

extern "C" void MemManage_Handler(void) {
  while (1) {
    __NOP();
  }
}

extern "C" void BusFault_Handler(void) {
  while (1) {
    __NOP();
  }
}

extern "C" void UsageFault_Handler(void) {
  while (1) {
    __NOP();
  }
}

extern "C" void SVC_Handler(void) {}

extern "C" void DebugMon_Handler(void) {}

extern "C" void PendSV_Handler(void) {}

extern "C" void SysTick_Handler(void) {}

// ==== USART2: NMEA sentence receiver ==========================================

namespace {

constexpr char kCR = 0x0D;
constexpr char kLF = 0x0A;

// Value of a hexadecimal digit (either case), or -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The line of `length` bytes in RxBuffer (CR LF included) ends in "*hh" CR LF
// where hh is the XOR of the characters between "$" and "*" (RxChecksum,
// summed as the bytes came in). A line without its checksum is not taken: its
// "*" may have been lost to noise along with anything else.
bool Rx_ChecksumOk(int length) {
  if (RxStar == 0 || RxStar + 3 != length - 2) return false;
  const int high = HexValue(RxBuffer[RxStar + 1]);
  const int low = HexValue(RxBuffer[RxStar + 2]);
  return high >= 0 && low >= 0 && (high << 4 | low) == RxChecksum;
}

bool Rx_Begins(const char* prefix) {
  for (int i = 0; i < 6; ++i) {
    if (RxBuffer[i] != prefix[i]) return false;
  }
  return true;
}

// The sentence buffers are moved a word at a time, a quarter of the steps of a
// byte copy, which keeps a line end short next to the host link's character
// time. The buffers are word-aligned; the alias type lets a word access a
// character array.
typedef uint32_t __attribute__((may_alias)) RxWord;
constexpr int kRxWords = 256 / 4;

// Copies the assembled line into `keep` (all 256 bytes) and clears it.
void Rx_MoveLine(volatile char* keep) {
  volatile RxWord* to = reinterpret_cast<volatile RxWord*>(keep);
  RxWord* from = reinterpret_cast<RxWord*>(RxBuffer);
  for (int i = 0; i < kRxWords; ++i) {
    to[i] = from[i];
    from[i] = 0;
  }
}

void Rx_ClearLine(void) {
  RxWord* line = reinterpret_cast<RxWord*>(RxBuffer);
  for (int i = 0; i < kRxWords; ++i) line[i] = 0;
}

// The next byte begins a line, at index 0.
void Rx_StartLine(void) {
  RxCounter = 0;
  RxOverflow = 0;
  RxChecksum = 0;
  RxStar = 0;
}

// A line has ended: keep it if it is a sound $GPVTG or $GPRMC sentence, and
// start the next line on an empty buffer either way.
void Rx_LineEnded(int length) {
  volatile char* keep = nullptr;
  if (Rx_Begins("$GPVTG")) {
    keep = RxBufferVTG;
  } else if (Rx_Begins("$GPRMC")) {
    keep = RxBufferRMC;
  }
  if (keep != nullptr && Rx_ChecksumOk(length)) {
    Rx_MoveLine(keep);
    RxStored = RxStored + 1;
    if (keep == RxBufferRMC) RxStoredRMC = RxStoredRMC + 1;
  } else {
    Rx_ClearLine();
  }
  Rx_StartLine();
}

}  // namespace

// GPS receive: one byte per interrupt, framed into CR LF lines.
extern "C" void USART2_IRQHandler(void) {
  // An overrun raises this interrupt as well, and only a data read after the
  // status read that saw it clears it: with the flag left set the handler
  // would be entered again and again until the next byte. So the data
  // register is read on either flag, and its value is a new byte only with
  // RXNE (with ORE alone it is the byte taken last time).
  const uint16_t status = USART2->SR;
  if ((status & (USART_FLAG_RXNE | USART_FLAG_ORE)) == 0) return;
  const char byte = static_cast<char>(USART_ReceiveData(USART2) & 0x7F);
  if ((status & USART_FLAG_RXNE) == 0) return;

  // "$" only ever begins a sentence: whatever came before it since the last
  // line end (noise, or a line cut short) is dropped rather than glued to the
  // front of the sentence.
  if (byte == '$' && RxCounter != 0) {
    Rx_ClearLine();
    Rx_StartLine();
  }
  RxBuffer[RxCounter] = byte;

  if (RxOverflow) {
    // An overlong line: bytes go alternately to 253 and 254 until a CR LF,
    // wherever it falls, ends it; it cannot be a sentence and is dropped.
    const uint16_t other = RxCounter == 253 ? 254 : 253;
    if (byte == kLF && RxBuffer[other] == kCR) {
      Rx_ClearLine();
      Rx_StartLine();
    } else {
      RxCounter = other;
    }
    return;
  }

  // The checksum runs over the characters after the first byte up to the first "*".
  if (RxCounter != 0 && RxStar == 0) {
    if (byte == '*') {
      RxStar = static_cast<uint8_t>(RxCounter);
    } else {
      RxChecksum = static_cast<uint8_t>(RxChecksum ^ byte);
    }
  }
  const uint16_t n = RxCounter + 1;
  RxCounter = n;
  if (n >= 2 && RxBuffer[n - 2] == kCR && RxBuffer[n - 1] == kLF) {
    Rx_LineEnded(n);
  } else if (n == 255) {
    RxCounter = 253;
    RxOverflow = 1;
  }
}

// ==== USART1: host link =======================================================

namespace {

// What the link is sending, copied from the templates as it starts them so
// that a conversion in the meantime cannot mix two fixes in one document part.
char LinkPoint[kOutputInnerLength];
constexpr int kLinkTimeFirst = kOutputPreTime;
constexpr int kLinkTimeLength = kOutputTimeLength;
char LinkHeaderTime[kLinkTimeLength];

void Link_Transmit(bool on) { USART_ITConfig(USART1, USART_IT_TXE, on ? ENABLE : DISABLE); }

void Link_Send(char byte) {
  USART_SendData(USART1, static_cast<uint8_t>(byte));
  OutputLicznik = OutputLicznik + 1;
}

// Start sending the current trackpoint, or wait for the first fix if none has
// been converted since reset.
void Link_StartPoint(void) {
  OutputLicznik = 0;
  if (OutputHasFix) {
    OutputState = LinkState::SendingPoint;
    Link_Transmit(true);
  } else {
    OutputState = LinkState::WaitingForFix;
    Link_Transmit(false);
  }
}

void Link_Command(char command) {
  const int state = OutputState;
  switch (command) {
    case 'g':
    case 'G':
      if (state == LinkState::Idle) {
        OutputLicznik = 0;
        OutputState = LinkState::SendingHeader;
        Link_Transmit(true);
      } else if (state == LinkState::Paused) {
        const int n = OutputLicznik;
        if (n >= 1 && n <= kOutputInnerLength - 1) {
          // A trackpoint still in flight is finished from the link's copy and
          // the link goes on as after any trackpoint.
          OutputState = LinkState::SendingPoint;
          Link_Transmit(true);
        } else {
          Link_StartPoint();
        }
      }
      break;
    case 'e':
    case 'E':
      if (state == LinkState::SendingPoint) {
        OutputState = LinkState::FinishingPoint;
      } else if (state == LinkState::WaitingForFix ||
                 (state == LinkState::Paused && OutputLicznik == 0)) {
        OutputState = LinkState::SendingFooter;
        Link_Transmit(true);
      } else if (state == LinkState::Paused) {
        OutputState = LinkState::FinishingPoint;
      }
      break;
    case 'p':
    case 'P':
      if (state == LinkState::SendingPoint || state == LinkState::WaitingForFix) {
        OutputState = LinkState::Paused;
      }
      break;
    default:
      break;
  }
}

// One transmit-empty step: send the next byte of the current template or move on.
void Link_Step(void) {
  const int n = OutputLicznik;
  const bool inFlight = n >= 1 && n <= kOutputInnerLength - 1;
  switch (OutputState) {
    case LinkState::SendingHeader:
      if (n >= 0 && n <= kOutputPreLength - 1) {
        if (n == kLinkTimeFirst) {
          for (int i = 0; i < kLinkTimeLength; ++i) LinkHeaderTime[i] = OutputPre[kLinkTimeFirst + i];
        }
        const bool inTime = n >= kLinkTimeFirst && n < kLinkTimeFirst + kLinkTimeLength;
        Link_Send(inTime ? LinkHeaderTime[n - kLinkTimeFirst] : OutputPre[n]);
      } else {
        Link_StartPoint();
      }
      break;
    case LinkState::SendingPoint:
      if (n >= 0 && n <= kOutputInnerLength - 1) {
        if (n == 0) {
          for (int i = 0; i < kOutputInnerLength; ++i) LinkPoint[i] = OutputInner[i];
          OutputPointPending = 0;
        }
        Link_Send(LinkPoint[n]);
      } else if (OutputPointPending) {
        // A fix was converted while this trackpoint was on the wire: its
        // trackpoint follows at once (from the next interrupt) instead of
        // waiting for the fix after it.
        OutputLicznik = 0;
      } else {
        OutputLicznik = 0;
        OutputState = LinkState::WaitingForFix;
        Link_Transmit(false);
      }
      break;
    case LinkState::WaitingForFix:
      break;
    case LinkState::Paused:
      if (inFlight) {
        Link_Send(LinkPoint[n]);
      } else {
        OutputLicznik = 0;
        Link_Transmit(false);
      }
      break;
    case LinkState::FinishingPoint:
      if (inFlight) {
        Link_Send(LinkPoint[n]);
      } else {
        OutputLicznik = 0;
        OutputState = LinkState::SendingFooter;
      }
      break;
    case LinkState::SendingFooter:
      if (n >= 0 && n <= kOutputPostLength - 1) {
        Link_Send(OutputPost[n]);
      } else {
        OutputLicznik = 0;
        OutputState = LinkState::Idle;
        Link_Transmit(false);
      }
      break;
    default:
      OutputState = LinkState::Idle;
      Link_Transmit(false);
      break;
  }
}

}  // namespace

// Host link: a command byte in, then at most one byte of the document out.
extern "C" void USART1_IRQHandler(void) {
  // The data register is read on ORE as well as RXNE, which clears an overrun
  // (see USART2_IRQHandler); only with RXNE is it a new byte.
  const uint16_t status = USART1->SR;
  if ((status & (USART_FLAG_RXNE | USART_FLAG_ORE)) != 0) {
    const char byte = static_cast<char>(USART_ReceiveData(USART1) & 0xFF);
    if ((status & USART_FLAG_RXNE) != 0) {
      InputBuffer = byte;
      Link_Command(byte);
    }
  }
  if (USART_GetITStatus(USART1, USART_IT_TXE) != RESET) {
    Link_Step();
  }
}
