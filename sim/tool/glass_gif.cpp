#include "glass_gif.h"

#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace trekbox {

void GlassAnimation::observe(const GlassDots& dots, double time_s) {
  if (!frames_.empty() && frames_.back().dots == dots) return;
  if (!frames_.empty() && time_s - frames_.back().time_s < 0.01) {
    frames_.back().dots = dots;
    // The replaced frame may now equal the one before it.
    if (frames_.size() > 1 && frames_[frames_.size() - 2].dots == dots) frames_.pop_back();
    return;
  }
  frames_.push_back({dots, time_s});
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
  std::vector<Frame> frames = frames_;
  if (frames.empty()) frames.push_back({GlassDots{}, 0.0});
  const int w = kGlassWidth * scale_ + 2 * border_;
  const int h = kGlassHeight * scale_ + 2 * border_;

  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, append, &err);
  if (!gif) throw std::runtime_error("GIF encoder: cannot start");
  struct Closer {
    GifFileType* g;
    ~Closer() {
      if (g) EGifCloseFile(g, nullptr);
    }
  } closer{gif};
  EGifSetGifVersion(gif, true);

  // The grey-green panel of the screen picture: 0 bare glass, 1 a dark dot,
  // 2 a dot that is off (faintly visible, as on the panel), 3 unused.
  GifColorType colours[4] = {{0xA7, 0xB5, 0x92}, {0x26, 0x2E, 0x2A}, {0x9D, 0xAC, 0x89}, {0, 0, 0}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  if (!map) throw std::runtime_error("GIF encoder: no colour map");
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
  const GlassDots* prev = nullptr;
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    const double next = i + 1 < frames.size() ? frames[i + 1].time_s : std::max(end_s, f.time_s);
    long cs = std::lround((next - f.time_s) * 100.0);
    cs = std::clamp(cs, 2L, 65535L);

    // The rectangle of dots that changed since the previous frame (all of the
    // picture for the first), so each frame stores only what changed.
    int x0 = 0, y0 = 0, x1 = w - 1, y1 = h - 1;
    if (prev) {
      int dx0 = kGlassWidth, dy0 = kGlassHeight, dx1 = -1, dy1 = -1;
      for (int y = 0; y < kGlassHeight; ++y)
        for (int x = 0; x < kGlassWidth; ++x)
          if ((*prev)[y * kGlassWidth + x] != f.dots[y * kGlassWidth + x]) {
            dx0 = std::min(dx0, x), dx1 = std::max(dx1, x);
            dy0 = std::min(dy0, y), dy1 = std::max(dy1, y);
          }
      if (dx1 < 0) dx0 = dx1 = dy0 = dy1 = 0;  // a delay-only frame
      x0 = border_ + dx0 * scale_, x1 = border_ + (dx1 + 1) * scale_ - 1;
      y0 = border_ + dy0 * scale_, y1 = border_ + (dy1 + 1) * scale_ - 1;
    }

    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSE_DO_NOT;
    gcb.DelayTime = static_cast<int>(cs);
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    check(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext), "frame delay");
    check(EGifPutImageDesc(gif, x0, y0, x1 - x0 + 1, y1 - y0 + 1, false, nullptr), "frame");
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        const int dx = (x - border_) / scale_, dy = (y - border_) / scale_;
        const bool inside = x >= border_ && y >= border_ && dx < kGlassWidth && dy < kGlassHeight;
        // From three pixels a dot on, its last row and column are the glass between dots.
        const bool gap = scale_ >= 3 && ((x - border_) % scale_ == scale_ - 1 ||
                                         (y - border_) % scale_ == scale_ - 1);
        GifPixelType v = 0;
        if (inside && !gap) v = f.dots[dy * kGlassWidth + dx] ? 1 : 2;
        line[static_cast<size_t>(x - x0)] = v;
      }
      check(EGifPutLine(gif, line.data(), x1 - x0 + 1), "pixels");
    }
    prev = &f.dots;
  }
  closer.g = nullptr;
  if (EGifCloseFile(gif, &err) == GIF_ERROR) throw std::runtime_error("GIF encoder: close");
  return out;
}

}  // namespace trekbox
