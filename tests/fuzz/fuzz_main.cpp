// libFuzzer entry: one input is one schedule (schedule.h). A breach of the
// document invariants, a halted core or a chip fault stops the run with the
// input kept as a crash, after the breaches are printed.
#include <cstdio>
#include <cstdlib>

#include "schedule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const trekbox::test::fuzz::Outcome out = trekbox::test::fuzz::RunSchedule(data, size);
  if (!out.report.ok()) {
    std::fprintf(stderr, "document invariants breached: %s\n", out.report.describe().c_str());
    std::abort();
  }
  return 0;
}
