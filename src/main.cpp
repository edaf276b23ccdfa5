// The main module: start-up order, the endless loop, fix conversion, the
// status page, the board configuration routines and the assertion hooks.
#include "main.h"

#include "stm32f10x_conf.h"

// ==== Board configuration =====================================================
// [owned by the board bring-up: Configuration_RCC, _GPIO, _UART, _Interrupts]

// ==== Data path: sentence buffers, templates, conversion, main loop ===========
// [owned by the data path]

// ==== Status page =============================================================
// [owned by the display]

// ==== Assertion hooks =========================================================
// [owned by the board bring-up]
