// The main module: start-up, the main loop, fix conversion, status page, the
// board configuration routines and the assertion hooks.
#pragma once
#include <stdint.h>

// ---- Board configuration (called once by main, in this order) ----
void Configuration_RCC(void);
void Configuration_GPIO(void);
void Configuration_UART(void);
void Configuration_Interrupts(void);

// ---- Fix processing (main loop) ----
// [data path: sentence buffers, templates, link state, conversion]

// ---- Status page ----
void StatusPage_Init(void);     // display start-up, once before the loop
void StatusPage_Refresh(void);  // redraw and flush, every pass

// ---- Assertion hooks of the C library (never return) ----
extern "C" void __assert_func(const char* file, int line, const char* func, const char* failedexpr);
extern "C" void __assert(const char* file, int line, const char* failedexpr);
