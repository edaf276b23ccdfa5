// The glass over time as an animated GIF: one frame per change of the 84 x 48
// dots, each shown until the next change, drawn with the screen picture's
// paint (render.h) in a flat style.
#pragma once

#include <string>
#include <vector>

#include "pcd8544.h"
#include "render.h"

namespace trekbox::lcd {

class GlassAnimation {
 public:
  explicit GlassAnimation(GlassStyle style = flat_style(4, 8)) : style_(style) {}

  // The glass as seen at `time_s`; a frame is added when it differs from the
  // last one. Changes closer together than the format's 10 ms delay step
  // replace the frame shown before them.
  void observe(const Glass& glass, double time_s);

  size_t frames() const { return frames_.size(); }

  // The animation, looping, the last frame shown until `end_s`. Empty glass if
  // nothing was observed. Throws std::runtime_error if the encoder fails.
  std::string encode(double end_s) const;

 private:
  struct Frame {
    Glass glass;
    double time_s;
  };
  GlassStyle style_;
  std::vector<Frame> frames_;
};

}  // namespace trekbox::lcd
