/*
 * Collects the distinct pictures of the glass with their start times, then writes them as a
 * looping GIF. observe keeps neighbouring frames different and at least 10 ms apart; encode turns
 * the gaps between start times into delays and stores, after the first full picture, only the
 * rectangle that changed. The encoder's output goes through a callback into a string.
 */
#include "animation.h"

#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace trekbox::lcd {

void GlassAnimation::observe(const Glass& glass, double time_s) {
  if (!frames_.empty() && frames_.back().glass == glass) return;
  if (!frames_.empty() && time_s - frames_.back().time_s < 0.01) {
    // The frame keeps its start time and only its picture changes: after a frame at 1.000 s, a
    // change at 1.004 s is shown as from 1.000 s.
    frames_.back().glass = glass;
    // The replaced frame may now equal the one before it.
    if (frames_.size() > 1 && frames_[frames_.size() - 2].glass == glass) frames_.pop_back();
    return;
  }
  frames_.push_back({glass, time_s});
}

namespace {

// Collects the encoder's output.
int append(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data),
                                                   static_cast<size_t>(n));
  return n;
}

void check(int result, const char* what) {
  if (result == GIF_ERROR) throw std::runtime_error(std::string("GIF encoder: ") + what);
}

}  // namespace

std::string GlassAnimation::encode(double end_s) const {
  // A copy, so that a blank frame can be added without touching the object. It must not be resized
  // in the loop below, as prev points into it.
  std::vector<Frame> frames = frames_;
  if (frames.empty()) frames.push_back({Glass{}, 0.0});
  const int w = style_.width(), h = style_.height();

  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, append, &err);
  if (!gif) throw std::runtime_error("GIF encoder: cannot start");
  // Closes the encoder when a failed check throws part-way.
  struct Closer {
    GifFileType* g;
    ~Closer() {
      if (g) EGifCloseFile(g, nullptr);
    }
  } closer{gif};
  EGifSetGifVersion(gif, true);

  // The screen picture's colours, indexed by Paint.
  GifColorType colours[4];
  for (Paint p : {Paint::Glass, Paint::Dark, Paint::Unlit, Paint::Bezel}) {
    const Rgb c = colour(p, style_);
    colours[static_cast<int>(p)] = {c[0], c[1], c[2]};
  }
  ColorMapObject* map = GifMakeMapObject(4, colours);
  if (!map) throw std::runtime_error("GIF encoder: no colour map");
  // The result is held until the map is freed, so that a failure does not leak the map.
  const int screen = EGifPutScreenDesc(gif, w, h, 2, 0, map);
  GifFreeMapObject(map);
  check(screen, "screen");

  // Loop forever.
  static const unsigned char kNetscape[] = "NETSCAPE2.0";
  static const unsigned char kLoop[] = {1, 0, 0};
  check(EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE), "loop");
  check(EGifPutExtensionBlock(gif, 11, kNetscape), "loop");
  check(EGifPutExtensionBlock(gif, 3, kLoop), "loop");
  check(EGifPutExtensionTrailer(gif), "loop");

  std::vector<GifPixelType> line(static_cast<size_t>(w));
  const Glass* prev = nullptr;
  const int pitch = style_.pitch, origin = style_.origin();
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    const double next = i + 1 < frames.size() ? frames[i + 1].time_s : std::max(end_s, f.time_s);
    long cs = std::lround((next - f.time_s) * 100.0);
    // The delay is in hundredths of a second in a 16-bit field. A gap of 0.5 s gives 50; one of
    // 0.01 s gives 1 and is raised to 2.
    cs = std::clamp(cs, 2L, 65535L);

    // The rectangle of dots that changed since the previous frame (all of the
    // picture for the first), so each frame stores only what changed.
    int x0 = 0, y0 = 0, x1 = w - 1, y1 = h - 1;
    if (prev) {
      int dx0 = kColumns, dy0 = kRows, dx1 = -1, dy1 = -1;
      for (int y = 0; y < kRows; ++y)
        for (int x = 0; x < kColumns; ++x)
          if (prev->pixel(x, y) != f.glass.pixel(x, y)) {
            dx0 = std::min(dx0, x), dx1 = std::max(dx1, x);
            dy0 = std::min(dy0, y), dy1 = std::max(dy1, y);
          }
      // No dot differs, yet the image needs some area, so the top left dot is stored again to
      // carry the delay.
      if (dx1 < 0) dx0 = dx1 = dy0 = dy1 = 0;  // a delay-only frame
      // With a pitch of 4, changed columns 2 to 3 cover pixels origin + 8 to origin + 15.
      x0 = origin + dx0 * pitch, x1 = std::min(w - 1, origin + (dx1 + 1) * pitch - 1);
      y0 = origin + dy0 * pitch, y1 = std::min(h - 1, origin + (dy1 + 1) * pitch - 1);
    }

    GraphicsControlBlock gcb{};
    // The earlier picture has to stay in place, since a later frame covers only its changed
    // rectangle.
    gcb.DisposalMode = DISPOSE_DO_NOT;
    gcb.DelayTime = static_cast<int>(cs);
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    check(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext), "frame delay");
    check(EGifPutImageDesc(gif, x0, y0, x1 - x0 + 1, y1 - y0 + 1, false, nullptr), "frame");
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x)
        line[static_cast<size_t>(x - x0)] = static_cast<GifPixelType>(paint_at(f.glass, style_, x, y));
      check(EGifPutLine(gif, line.data(), x1 - x0 + 1), "pixels");
    }
    prev = &f.glass;
  }
  // Disarms the guard first, so the encoder is not closed twice; this close is explicit so that
  // its failure can be reported.
  closer.g = nullptr;
  if (EGifCloseFile(gif, &err) == GIF_ERROR) throw std::runtime_error("GIF encoder: close");
  return out;
}

}  // namespace trekbox::lcd
