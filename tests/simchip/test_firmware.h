// A small firmware for testing the simulated chip on its own: globals in the
// restorable sections, and handlers that report to the test.
#pragma once

#include <functional>

namespace trekbox::test {

extern int counter;      // initialised data, 42 at power-on
extern char text[16];    // initialised data, "initial"
extern int zeroed;       // zero-initialised data

// Called by the handlers of NMI, SVC, DebugMon, PendSV, SysTick, EXTI0..EXTI4,
// USART1 and USART2 with their exception number. Zero at power-on: a test's
// entry sets it.
extern std::function<void(int)>* hook;

}  // namespace trekbox::test
