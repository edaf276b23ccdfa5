// libFuzzer entry: one input is one schedule (schedule.h), run on every core
// (schedule.h, EveryWay): the native core and the image on the emulated core,
// each with skipping on and off. A breach of the document invariants on any of
// them, a halted core, a chip fault or runs that differ stop the run with the
// input kept as a crash, after what went wrong is printed.
//
// TREKBOX_FUZZ_CORES chooses the runs: "every" (the default: both cores when
// an image is found, $TREKBOX_IMAGE or the arm preset's), "native" (the native
// core, skipping on and off), "image" (the emulated core alone, skipping on
// and off: what the native core's timing leaves out).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "schedule.h"

namespace {

std::vector<trekbox::test::fuzz::Core> ChosenCores() {
  using trekbox::test::fuzz::Core;
  const char* mode = std::getenv("TREKBOX_FUZZ_CORES");
  const std::string chosen = mode != nullptr ? mode : "every";
  if (chosen == "native") return trekbox::test::fuzz::EveryWay("");
  const std::string image = trekbox::test::fuzz::DefaultImage();
  if (chosen == "image" || chosen == "every") {
    if (image.empty()) {
      std::fprintf(stderr, "trekbox-fuzz: no image found (build the arm preset or set TREKBOX_IMAGE)\n");
      std::exit(2);
    }
    if (chosen == "image") return {Core{image, true}, Core{image, false}};
    return trekbox::test::fuzz::EveryWay(image);
  }
  std::fprintf(stderr, "trekbox-fuzz: TREKBOX_FUZZ_CORES is every, native or image, not %s\n", chosen.c_str());
  std::exit(2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<trekbox::test::fuzz::Core> cores = ChosenCores();
  const trekbox::test::fuzz::Verdict v = trekbox::test::fuzz::RunEveryWay(data, size, cores);
  if (!v.ok()) {
    std::fprintf(stderr, "document invariants breached: %s\n", v.describe().c_str());
    std::abort();
  }
  return 0;
}
