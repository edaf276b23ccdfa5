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

// A line buffer read and cleared a word at a time; the alias type lets a word
// access a character array (the buffers are word-aligned).
typedef uint32_t __attribute__((may_alias)) RxWord;
constexpr int kRxWords = kRxLineSize / 4;

// The little-endian value of `count` characters, as a buffer's word holds them.
constexpr uint32_t Rx_Word(const char* text, int count) {
  uint32_t word = 0;
  for (int i = count - 1; i >= 0; --i) word = word << 8 | static_cast<uint8_t>(text[i]);
  return word;
}

// The first six characters of a line as one word and the low half of the
// next, to compare with a sentence's prefix in a few instructions.
struct RxPrefix {
  uint32_t head, tail;
};
constexpr RxPrefix Rx_Prefix(const char* text) { return {Rx_Word(text, 4), Rx_Word(text + 4, 2)}; }
constexpr RxPrefix kPrefixVTG = Rx_Prefix("$GPVTG");
constexpr RxPrefix kPrefixRMC = Rx_Prefix("$GPRMC");

bool Rx_Begins(RxPrefix prefix) {
  const volatile RxWord* line = reinterpret_cast<const volatile RxWord*>(RxBuffer);
  return line[0] == prefix.head && (line[1] & 0xFFFFu) == prefix.tail;
}

// Before byte `index` of a line is stored, the words holding bytes 8 * index
// to 8 * index + 7 are cleared. After byte k, then, bytes k + 1 up to
// 8 * k + 7 are zero: by the 11th byte everything behind the line is, and no
// sentence that can be stored is shorter ("$GPRMC*hh" CR LF). A buffer handed
// back from the main loop is thus cleared over the next line's first bytes,
// two words a byte, instead of all at once at a line end.
void Rx_ClearAhead(int index) {
  const int word = 2 * index;
  if (word < kRxWords) {
    volatile RxWord* line = reinterpret_cast<volatile RxWord*>(RxBuffer);
    line[word] = 0;
    line[word + 1] = 0;
  }
}
static_assert(kRxWords % 2 == 0, "two words a byte");

// The next byte begins a line, at index 0.
void Rx_StartLine(void) {
  RxCounter = 0;
  RxChecksum = 0;
  RxStar = 0;
}

// A line of `length` bytes has ended: if it is a sound $GPVTG or $GPRMC
// sentence its buffer becomes the stored one, and the buffer that held the
// sentence before takes the next line. Either way the next line starts.
void Rx_LineEnded(int length) {
  volatile char* volatile* keep = nullptr;
  if (Rx_Begins(kPrefixVTG)) {
    keep = &RxBufferVTG;
  } else if (Rx_Begins(kPrefixRMC)) {
    keep = &RxBufferRMC;
  }
  if (keep != nullptr && Rx_ChecksumOk(length)) {
    volatile char* const line = RxBuffer;
    RxBuffer = *keep;
    *keep = line;
    RxStored = RxStored + 1;
    if (keep == &RxBufferRMC) {
      RxStoredRMC = RxStoredRMC + 1;
      RxVtgSinceRMC = 0;
    } else {
      RxVtgSinceRMC = RxVtgSinceRMC + 1;
    }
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
  if (byte == '$') Rx_StartLine();

  const int index = RxCounter;
  if (index == kRxLineMax) {
    // An overlong line: it cannot be a sentence. Only its last byte is kept,
    // at the buffer's last line index, until a CR LF ends it.
    volatile char& last = RxBuffer[kRxLineMax - 1];
    if (byte == kLF && last == kCR) {
      Rx_StartLine();
    } else {
      last = byte;
    }
    return;
  }
  Rx_ClearAhead(index);
  RxBuffer[index] = byte;

  // The checksum runs over the characters after the first byte up to the first "*".
  if (index != 0 && RxStar == 0) {
    if (byte == '*') {
      RxStar = static_cast<uint8_t>(index);
    } else {
      RxChecksum = static_cast<uint8_t>(RxChecksum ^ byte);
    }
  }
  const int n = index + 1;
  RxCounter = static_cast<uint16_t>(n);
  if (byte == kLF && n >= 2 && RxBuffer[n - 2] == kCR) Rx_LineEnded(n);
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
