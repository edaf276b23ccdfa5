// The glass over time as an animated GIF: one frame per change of the 84 x 48
// dots, each shown until the next change, upscaled like the screen picture.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace trekbox {

constexpr int kGlassWidth = 84;
constexpr int kGlassHeight = 48;
// Dots of the glass, row by row from the top left; 1 = dark.
using GlassDots = std::array<uint8_t, kGlassWidth * kGlassHeight>;

class GlassAnimation {
 public:
  // `scale` screen pixels per dot, `border` pixels of bare glass around them.
  explicit GlassAnimation(int scale = 4, int border = 8) : scale_(scale), border_(border) {}

  // The glass as seen at `time_s`; a frame is added when it differs from the
  // last one. Changes closer together than the format's 10 ms delay step
  // replace the frame shown before them.
  void observe(const GlassDots& dots, double time_s);

  size_t frames() const { return frames_.size(); }

  // The animation, looping, the last frame shown until `end_s`. Empty glass if
  // nothing was observed. Throws std::runtime_error if the encoder fails.
  std::string encode(double end_s) const;

 private:
  struct Frame {
    GlassDots dots;
    double time_s;
  };
  int scale_, border_;
  std::vector<Frame> frames_;
};

}  // namespace trekbox
