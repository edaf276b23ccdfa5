// The platform's system file: the 72 MHz clock tree from the 8 MHz crystal.
#pragma once
#include <stdint.h>

extern "C" void SystemInit(void);
