// The C library's assertion hooks, defined in the main module; neither
// returns. On the chip they replace the C library's hooks by name (C linkage).
// The simulated chip shares its process with the host's C library, whose
// __assert takes other parameters: there the hooks have C++ linkage, so the
// firmware's stay its own and the host's assert keeps working. They stand
// apart from main.h so that only the firmware and the tests that call them
// see them.
#pragma once

#if defined(__ARM_ARCH_PROFILE) && __ARM_ARCH_PROFILE == 'M'
#define TREKBOX_ASSERT_LINKAGE extern "C"
#else
#define TREKBOX_ASSERT_LINKAGE
#endif
TREKBOX_ASSERT_LINKAGE __attribute__((noreturn)) void __assert_func(const char* file, int line,
                                                                    const char* func,
                                                                    const char* failedexpr);
TREKBOX_ASSERT_LINKAGE __attribute__((noreturn)) void __assert(const char* file, int line,
                                                               const char* failedexpr);

// The arguments of the failed assertion, kept by __assert_func for a debugger
// (and for tests on the simulated chip). Zero until an assertion fails.
struct AssertionArguments {
  const char* file;
  int line;
  const char* func;
  const char* failedexpr;
};
extern volatile AssertionArguments AssertionRecord;
