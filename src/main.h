// The main module: start-up, the main loop, fix conversion, status page and
// the board configuration routines (the assertion hooks: assert_hooks.h).
#pragma once
#include <stdint.h>

#include "nmea_line.h"

// ---- Board configuration (called once by main, in this order) ----
void Configuration_RCC(void);
void Configuration_GPIO(void);
void Configuration_UART(void);
void Configuration_Interrupts(void);

// ---- Fix processing (main loop) ----

// Sentence intake. USART2_IRQHandler assembles a line in the buffer RxBuffer
// points at and, at the line end of a sound $GPRMC or $GPVTG, hands that
// buffer over whole (RxBufferRMC or RxBufferVTG then points at it) and takes
// the one it replaces for the next line: a line end costs a few stores at
// either clock, where moving the line would cost a store per word. The three
// pointers always name the three buffers of RxLines, one each. Behind a
// stored line its buffer holds zeros. RxBuffer, RxCounter, RxChecksum and
// RxStar belong to the handler alone; the main loop reads the stored lines.
constexpr int kRxLineSize = 88;  // kRxLineMax in whole words, with room behind
static_assert(kRxLineSize >= kRxLineMax && kRxLineSize % 8 == 0);
alignas(4) extern volatile char RxLines[3][kRxLineSize];
extern volatile char* RxBuffer;                // the line being assembled
extern uint16_t RxCounter;             // bytes of that line so far; kRxLineMax while an overlong line is skipped
extern uint8_t RxChecksum;             // XOR of the line's characters after "$" up to "*"
extern uint8_t RxStar;                 // index of the line's first "*", 0 if none yet
extern volatile char* volatile RxBufferRMC;  // latest complete $GPRMC line
extern volatile char* volatile RxBufferVTG;  // latest complete $GPVTG line
extern volatile uint32_t RxStored;     // count of sentences stored since reset
extern volatile uint32_t RxStoredRMC;  // of them, $GPRMC sentences
extern volatile uint32_t RxVtgSinceRMC;  // $GPVTG sentences stored since the latest $GPRMC

// GPX templates, NUL-terminated; the link sends the first 369, 124 and 28 bytes.
constexpr int kOutputPreLength = 369;
constexpr int kOutputInnerLength = 124;
constexpr int kOutputPostLength = 28;
constexpr int kOutputPreTime = 306;  // header time field "YYYY-MM-DDTHH:MM:SS", 19 bytes
constexpr int kOutputTimeLength = 19;
extern char OutputPre[kOutputPreLength + 1];
extern char OutputInner[kOutputInnerLength + 1];
extern char OutputPost[kOutputPostLength + 1];

// Host link state (USART1_IRQHandler; the main loop moves WaitingForFix to
// SendingPoint only).
namespace LinkState {
constexpr int Idle = 0;
constexpr int SendingHeader = 1;
constexpr int SendingPoint = 2;
constexpr int WaitingForFix = 3;
constexpr int Paused = 4;
constexpr int FinishingPoint = 5;
constexpr int SendingFooter = 6;
}  // namespace LinkState
extern volatile int OutputState;
extern volatile int OutputLicznik;  // index of the next byte of the current template
extern char InputBuffer;            // last byte received from the host
extern volatile uint8_t OutputHasFix;  // 1 once a fix has been converted since reset
// 1 while the trackpoint template holds a conversion the link has not yet
// copied for sending: set by the conversion, cleared when a trackpoint starts.
extern volatile uint8_t OutputPointPending;

// Main loop scratch: the start-up fill index, then the conversion's running value.
extern int temp;

// A fix is copied three times on its way to the host, each copy closing a
// different race: FixRMC (taken from NextRMC) against the receive handler
// replacing the stored sentences while the main loop reads them; StagePoint
// (main.cpp) against the host link taking a half-written conversion;
// LinkPoint (stm32f10x_it.cpp) against a conversion landing while a
// trackpoint is on the wire.
//
// The main loop's copies of the sentences, at the indexes of the sentence
// buffers. FixRMC is the fix it works on: the latest $GPRMC once it has been
// stored, kept while the fix waits for a $GPVTG that agrees with it.
extern char FixRMC[64];
extern uint32_t FixStoredRMC;  // RxStoredRMC when FixRMC was taken
extern uint8_t FixWaiting;     // FixRMC is a new valid fix not converted yet
// Copied on every pass, from one moment: RxBufferRMC 0..63 and RxBufferVTG
// 0..32 with their counts (sentences of the type stored since reset) and how
// many $GPVTG came after that $GPRMC.
extern char NextRMC[64];
extern uint32_t NextStoredRMC;
extern char NextVTG[33];
extern uint32_t NextStoredVTG;
extern uint32_t NextVtgSinceRMC;
// The $GPVTG the fix is converted with.
extern char FixVTG[33];
// The pairing: the count of the latest $GPVTG stored before FixRMC; the VTG
// the receiver's order gives the fix when none agrees with it (once seen);
// that order, as the pairs that agreed have shown it; and the count of the
// VTG of the latest pair that agreed.
extern uint32_t FixStoredVTG;
extern char FixOwnVTG[33];
extern uint8_t FixHasOwnVTG;
constexpr uint8_t kOrderUnknown = 0;
constexpr uint8_t kOrderVtgFirst = 1;  // an epoch's $GPVTG before its $GPRMC
constexpr uint8_t kOrderRmcFirst = 2;  // and after it
extern uint8_t FixOrder;
extern uint32_t FixPairedVTG;
// Date (ddmmyy) and time (hhmmss) of the fix last converted.
extern char LastFixTime[12];

void Fix_TakeSnapshot(void);    // consistent copy of the stored sentences into NextRMC, NextVTG
bool Fix_IsValid(void);         // FixRMC is a valid fix in the fixed-width layout
bool Vtg_IsUsable(const char* vtg);  // vtg has its km/h speed in the fixed-width layout
bool Fix_Agrees(const char* vtg);    // vtg carries the speed and course of FixRMC
bool Fix_IsNew(void);           // FixRMC's date and time differ from the fix last converted
void Output_UpdateFromFix(void);  // convert FixRMC and FixVTG into the header time and trackpoint
void Fix_Step(void);            // the main loop's fix step: copy, pair, convert, resume the link

// ---- Status page ----
void StatusPage_Init(void);     // display start-up, once before the loop
void StatusPage_Refresh(void);  // redraw and flush, every pass
