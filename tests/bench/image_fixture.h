// The firmware image under test, found in TREKBOX_IMAGE_DIR (the arm preset's
// build folder) or named by $TREKBOX_IMAGE. A missing image fails the test: the
// checks must never pass without having measured anything. The handlers'
// measurements, which several checks read, are made once per process; the
// checks are one test binary, run as one test, so once per suite.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "emu/bench_chip.h"
#include "emu/scenarios.h"

namespace trekbox::bench {

class ImageTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto path = find_image(TREKBOX_IMAGE_DIR);
    if (path.empty()) {
      problem_ = std::string("no trekbox.elf under ") + TREKBOX_IMAGE_DIR +
                 ": build the arm preset first (cmake --preset arm && cmake --build --preset arm)";
      return;
    }
    try {
      image_ = std::make_unique<ElfImage>(ElfImage::load(path));
    } catch (const std::exception& e) {
      problem_ = e.what();
    }
  }
  static void TearDownTestSuite() { image_.reset(); }

  void SetUp() override {
    if (!image_) FAIL() << problem_;
  }
  const ElfImage& image() const { return *image_; }
  // The GPS and host link handlers' runs (measure_usart2, measure_usart1) of
  // this process's first request.
  const HandlerRuns& usart2() const {
    static const HandlerRuns runs = measure_usart2(*image_);
    return runs;
  }
  const HandlerRuns& usart1() const {
    static const HandlerRuns runs = measure_usart1(*image_);
    return runs;
  }

 private:
  static inline std::unique_ptr<ElfImage> image_;
  static inline std::string problem_;
};

// Fails when a measurement could not be made: a symbol the image lacks, or a
// run that did not get where it should.
#define TREKBOX_REQUIRE_MEASURED(missing)        \
  do {                                           \
    if (missing) FAIL() << (missing).what;       \
  } while (0)

}  // namespace trekbox::bench
