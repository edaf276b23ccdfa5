// Display driver for the 84 x 48 LCD with its PCD8544 controller on PA4..PA8:
// the bit-banged serial link, the controller set-up, the frame buffer, the
// 6 x 8 font and text drawing. Only the main loop uses it.
#pragma once
#include <stdint.h>

// Pins of GPIO port A.
#define PCD8544_RES 0x0010U   // PA4, reset, active low; high for good after set-up
#define PCD8544_SCE 0x0020U   // PA5, chip enable, active low; low while a byte is sent
#define PCD8544_DC 0x0040U    // PA6, high: display data, low: command
#define PCD8544_SDIN 0x0080U  // PA7, serial data, most significant bit first
#define PCD8544_SCLK 0x0100U  // PA8, serial clock, data taken on the rising edge
#define PCD8544_PINS 0x01F0U

// Frame buffer [column][bank]; bit 0 of a byte is the bank's top pixel row, a
// set bit a dark pixel.
extern unsigned char PCD8544_LCD[84][6];
// Font: the glyph of code c (0x20..0x7F) is PCD8544_SIGNS[c - 0x20], six column
// bytes left to right in the frame buffer's bit order.
extern unsigned char PCD8544_SIGNS[96][6];

// Serial link and controller set-up.
void PCD8544_INIT(void);
void PCD8544_Write(unsigned char DATA);
void PCD8544_WriteData(unsigned char DATA);
void PCD8544_WriteCmd(unsigned char CMD);
void PCD8544_LCDxPos(unsigned char DATA);
void PCD8544_LCDyPos(unsigned char DATA);

// Frame buffer and text.
void PCD8544_LCDClear(void);
void PCD8544_LCDWriteSign(unsigned char SIGN, unsigned char X, unsigned char Y);
void PCD8544_LCDWriteText(const unsigned char* TEXT, unsigned char X, unsigned char Y);
void PCD8544_LCDWrite(void);
