// Pictures of the glass: the raw 84 x 48 bitmap (PBM) and an upscaled colour
// image that looks like the real panel (PNG, or raw RGB for other encoders);
// the animation (animation.h) draws its frames with the same paint.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "pcd8544.h"

namespace trekbox::lcd {

using Rgb = std::array<std::uint8_t, 3>;

// 8-bit RGB, rows top to bottom.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3

  Rgb at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
  void put(int x, int y, Rgb c) {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    rgb[i] = c[0];
    rgb[i + 1] = c[1];
    rgb[i + 2] = c[2];
  }
  bool operator==(const RgbImage&) const = default;
};

// Look of the upscaled panel: each glass pixel is a `pitch` square cell whose
// dot leaves `gap` of glass to its right and below; glass around the pixels,
// then a bezel.
struct GlassStyle {
  int pitch = 6;
  int gap = 1;
  int glass_margin = 8;   // glass between the pixel field and the bezel
  int bezel = 14;
  Rgb glass{0xA7, 0xB5, 0x92};     // greenish grey
  Rgb unlit{0x9D, 0xAC, 0x89};     // a pixel that is off: faintly visible, as on the panel
  Rgb dark{0x26, 0x2E, 0x2A};      // a pixel that is on
  Rgb bezel_colour{0x2C, 0x2D, 0x31};

  int origin() const { return bezel + glass_margin; }
  int width() const { return 2 * origin() + kColumns * pitch - gap; }
  int height() const { return 2 * origin() + kRows * pitch - gap; }
  // Centre of glass pixel (x, y)'s dot in the image.
  int centre_x(int x) const { return origin() + x * pitch + (pitch - gap) / 2; }
  int centre_y(int y) const { return origin() + y * pitch + (pitch - gap) / 2; }
};

// The panel drawn flat, without a bezel: `pitch` image pixels a dot, glass
// between dots from three pixels on, `margin` of glass around them (the
// animation's frames).
GlassStyle flat_style(int pitch, int margin);

// What covers a pixel of the picture: the values are the animation's palette
// indices.
enum class Paint : std::uint8_t { Glass, Dark, Unlit, Bezel };
// What covers pixel (x, y) of the picture of `glass` in `style`.
Paint paint_at(const Glass& glass, const GlassStyle& style, int x, int y);
Rgb colour(Paint paint, const GlassStyle& style);

RgbImage render(const Glass& glass, const GlassStyle& style = {});
// The glass read back from an image made by render with the same style.
Glass sample(const RgbImage& image, const GlassStyle& style = {});

// PBM, dark = 1: binary P4 or plain P1.
std::string to_pbm(const Glass& glass, bool binary = true);
// Unicode picture, two glass rows per text line (half blocks), one line per
// row pair, each ending in '\n'.
std::string to_text(const Glass& glass);

// PNG through libpng. Errors throw std::runtime_error.
std::vector<std::uint8_t> encode_png(const RgbImage& image);
RgbImage decode_png(const std::vector<std::uint8_t>& bytes);

void write_file(const std::string& path, const std::string& bytes);
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_file(const std::string& path);
// Writes the glass as .png (upscaled) or .pbm (raw), by the path's extension.
void write_picture(const std::string& path, const Glass& glass, const GlassStyle& style = {});

}  // namespace trekbox::lcd
