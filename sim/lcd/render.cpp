/*
 * Turns the LCD model's glass into pictures and back. paint_at tells what covers one image pixel,
 * colour gives that its RGB value, and render runs both over a whole image; sample reads the glass
 * back from such an image. PNG work goes through libpng, which reports errors by a long jump: the
 * step functions catch it and return false, then encode_png and decode_png free libpng's
 * structures and throw. write_picture picks the format by extension.
 */
#include "render.h"

#include <png.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace trekbox::lcd {

// At a pitch of 1 a gap would leave no dot at all. flat_style(3, 2) has gap 1 and comes out 2 * 2
// + 84 * 3 - 1 = 255 pixels wide.
GlassStyle flat_style(int pitch, int margin) {
  GlassStyle style;
  style.pitch = pitch;
  style.gap = pitch >= 3 ? 1 : 0;
  style.glass_margin = margin;
  style.bezel = 0;
  return style;
}

Paint paint_at(const Glass& glass, const GlassStyle& style, int x, int y) {
  if (x < style.bezel || y < style.bezel || x >= style.width() - style.bezel ||
      y >= style.height() - style.bezel)
    return Paint::Bezel;
  // Negative positions must be ruled out before the remainders below, which would be negative too
  // and pass for a dot. In the default style the origin is 22 and a dot 5 wide: x = 27 gives fx =
  // 5, the gap, and x = 28 gives fx = 6, the start of column 1.
  const int fx = x - style.origin(), fy = y - style.origin();
  if (fx < 0 || fy < 0 || fx >= kColumns * style.pitch || fy >= kRows * style.pitch) return Paint::Glass;
  const int dot = style.pitch - style.gap;
  if (fx % style.pitch >= dot || fy % style.pitch >= dot) return Paint::Glass;
  return glass.pixel(fx / style.pitch, fy / style.pitch) ? Paint::Dark : Paint::Unlit;
}

Rgb colour(Paint paint, const GlassStyle& style) {
  switch (paint) {
    case Paint::Dark: return style.dark;
    case Paint::Unlit: return style.unlit;
    case Paint::Bezel: return style.bezel_colour;
    case Paint::Glass: break;
  }
  return style.glass;
}

RgbImage render(const Glass& glass, const GlassStyle& style) {
  RgbImage img;
  img.width = style.width();
  img.height = style.height();
  img.rgb.resize(static_cast<std::size_t>(img.width) * img.height * 3);
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) img.put(x, y, colour(paint_at(glass, style, x, y), style));
  }
  return img;
}

Glass sample(const RgbImage& image, const GlassStyle& style) {
  Glass g;
  for (int y = 0; y < kRows; ++y) {
    for (int x = 0; x < kColumns; ++x) {
      // The dot's centre is enough, as render fills a dot with one colour. The match is exact, so
      // the image must have kept its colours and the style's dark must differ from unlit.
      g.set(x, y, image.at(style.centre_x(x), style.centre_y(y)) == style.dark);
    }
  }
  return g;
}

std::string to_pbm(const Glass& glass, bool binary) {
  std::string out = std::string(binary ? "P4" : "P1") + "\n84 48\n";
  for (int y = 0; y < kRows; ++y) {
    if (binary) {
      // P4 packs eight pixels a byte, the leftmost in the top bit, and starts each row on a new
      // byte. A row of 84 takes 11 bytes, the last with 4 pixels and four zero bits.
      for (int x0 = 0; x0 < kColumns; x0 += 8) {
        unsigned char byte = 0;
        for (int b = 0; b < 8 && x0 + b < kColumns; ++b) {
          if (glass.pixel(x0 + b, y)) byte |= static_cast<unsigned char>(0x80 >> b);
        }
        out.push_back(static_cast<char>(byte));
      }
    } else {
      for (int x = 0; x < kColumns; ++x) {
        out.push_back(glass.pixel(x, y) ? '1' : '0');
        out.push_back(x + 1 < kColumns ? ' ' : '\n');
      }
    }
  }
  return out;
}

std::string to_text(const Glass& glass) {
  // U+2580 upper half, U+2584 lower half, U+2588 full block.
  static const char* const kCells[4] = {" ", "\xE2\x96\x80", "\xE2\x96\x84", "\xE2\x96\x88"};
  std::string out;
  for (int y = 0; y < kRows; y += 2) {
    for (int x = 0; x < kColumns; ++x) {
      // Bit 0 is the upper row and bit 1 the lower, which fixes the order of kCells. kRows is
      // even, so y + 1 stays on the glass.
      out += kCells[(glass.pixel(x, y) ? 1 : 0) | (glass.pixel(x, y + 1) ? 2 : 0)];
    }
    out += '\n';
  }
  return out;
}

namespace {

void WriteToVector(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// A null flush function would make libpng use its default, which takes the I/O pointer for a FILE.
void FlushNothing(png_structp) {}

// libpng's errors become the message of the exception thrown after its jump.
void KeepError(png_structp png, png_const_charp message) {
  *static_cast<std::string*>(png_get_error_ptr(png)) = message;
  // An error handler must not return to libpng. The jump lands at the setjmp of the step function
  // now running.
  png_longjmp(png, 1);
}

void IgnoreWarning(png_structp, png_const_charp) {}

struct ReadCursor {
  const std::vector<std::uint8_t>* bytes;
  std::size_t at;
};

void ReadFromVector(png_structp png, png_bytep data, png_size_t length) {
  auto* cur = static_cast<ReadCursor*>(png_get_io_ptr(png));
  // png_error does not return, so the copy below never reads past the end.
  if (cur->at + length > cur->bytes->size()) png_error(png, "PNG data ends early");
  std::memcpy(data, cur->bytes->data() + cur->at, length);
  cur->at += length;
}

// The libpng steps, with its error jump. Only plain values live across the
// setjmp; an error returns false.
bool EncodeSteps(png_structp png, png_infop info, const RgbImage& image, png_bytep* rows,
                 std::vector<std::uint8_t>* out) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_set_write_fn(png, out, WriteToVector, FlushNothing);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

bool DecodeHeaderSteps(png_structp png, png_infop info, ReadCursor* cursor, png_uint_32* width,
                       png_uint_32* height) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_set_read_fn(png, cursor, ReadFromVector);
  png_read_info(png, info);
  // Whatever the file holds, deliver 8-bit RGB.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  png_set_gray_to_rgb(png);
  // Must follow the requests above, so that the channel count and row size describe the converted
  // pixels.
  png_read_update_info(png, info);
  *width = png_get_image_width(png, info);
  *height = png_get_image_height(png, info);
  // Three channels of 8 bits make rows of width * 3 bytes, the size decode_png allots.
  return png_get_channels(png, info) == 3;
}

bool DecodeImageSteps(png_structp png, png_bytep* rows) {
  // A jump needs a frame still on the stack; DecodeHeaderSteps has returned, so the target is set
  // anew.
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

std::vector<std::uint8_t> encode_png(const RgbImage& image) {
  // The vectors and the string live here, outside the frames a jump leaves, so their destructors
  // run as usual.
  std::vector<std::uint8_t> out;
  std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    rows[y] = const_cast<png_bytep>(image.rgb.data() + static_cast<std::size_t>(y) * image.width * 3);
  }
  std::string error;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, KeepError, IgnoreWarning);
  if (png == nullptr) throw std::runtime_error("libpng: cannot create a writer");
  png_infop info = png_create_info_struct(png);
  const bool ok = info != nullptr && EncodeSteps(png, info, image, rows.data(), &out);
  png_destroy_write_struct(&png, &info);
  if (!ok) throw std::runtime_error("libpng: cannot encode the image: " + error);
  return out;
}

RgbImage decode_png(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
    throw std::runtime_error("not a PNG file");
  }
  // Starts at 0 because the signature was only compared above; libpng reads it again.
  ReadCursor cursor{&bytes, 0};
  std::string error;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, KeepError, IgnoreWarning);
  if (png == nullptr) throw std::runtime_error("libpng: cannot create a reader");
  png_infop info = png_create_info_struct(png);
  png_uint_32 width = 0, height = 0;
  bool ok = info != nullptr && DecodeHeaderSteps(png, info, &cursor, &width, &height);
  RgbImage img;
  std::vector<png_bytep> rows;
  if (ok) {
    img.width = static_cast<int>(width);
    img.height = static_cast<int>(height);
    img.rgb.resize(static_cast<std::size_t>(width) * height * 3);
    for (png_uint_32 y = 0; y < height; ++y) rows.push_back(img.rgb.data() + y * width * 3);
    ok = DecodeImageSteps(png, rows.data());
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) throw std::runtime_error("libpng: cannot decode the image: " + error);
  return img;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in a failed state, so this check covers both.
  if (!f) throw std::runtime_error("cannot write " + path);
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  write_file(path, std::string(bytes.begin(), bytes.end()));
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The comparison heeds case, so .PNG is refused. An unknown extension throws before a file is
// created.
void write_picture(const std::string& path, const Glass& glass, const GlassStyle& style) {
  auto ends_with = [&](const char* ext) {
    const std::size_t n = std::strlen(ext);
    return path.size() >= n && path.compare(path.size() - n, n, ext) == 0;
  };
  if (ends_with(".png")) {
    write_file(path, encode_png(render(glass, style)));
  } else if (ends_with(".pbm")) {
    write_file(path, to_pbm(glass));
  } else {
    throw std::runtime_error("picture type not known (.png or .pbm): " + path);
  }
}

}  // namespace trekbox::lcd
