/*
 * Turns the GPX template text into byte patterns and field positions that incoming blocks are
 * compared with. make_document_shape() locates the fields by the text around them, marks their
 * zeros as digits and adds a trackpoint variant for each combination of signs. The variants keep
 * the template's length, so one set of positions serves read_point() for all of them.
 */
#include "document_shape.h"

#include <charconv>
#include <stdexcept>

#include "gpx_templates.h"

namespace trekbox::rec {

bool Pattern::fits_prefix(std::string_view bytes) const {
  // Only the shorter of the two lengths is compared: bytes beyond the pattern are ignored, and an
  // empty view fits.
  const size_t n = bytes.size() < size() ? bytes.size() : size();
  for (size_t i = 0; i < n; ++i) {
    if (!fits(i, bytes[i])) return false;
  }
  return true;
}

namespace {

// The field between `open` and the next `close` in a template.
Field field_between(std::string_view text, std::string_view open, std::string_view close) {
  const size_t start = text.find(open);
  if (start == std::string_view::npos) throw std::logic_error("template lacks " + std::string(open));
  const size_t at = start + open.size();
  const size_t end = text.find(close, at);
  if (end == std::string_view::npos) throw std::logic_error("template lacks " + std::string(close));
  return Field{at, end - at};
}

// A template as a pattern: the zeros of its fields are digits.
Pattern pattern_of(BlockKind kind, std::string_view text, const std::vector<Field>& fields) {
  Pattern p{kind, std::string(text), std::vector<bool>(text.size(), false)};
  for (const Field& f : fields) {
    // Punctuation inside a field, such as the colons of a time, stays fixed.
    for (size_t i = f.at; i < f.at + f.length; ++i) p.digit[i] = text[i] == '0';
  }
  return p;
}

// A coordinate field written negative: "-", the whole degrees, ".", one
// decimal fewer, in the same number of bytes ("00.000000" -> "-00.00000").
void make_negative(Pattern& p, const Field& f) {
  const std::string_view zero = std::string_view(p.text).substr(f.at, f.length);
  const size_t point = zero.find('.');
  std::string neg(1, '-');
  neg.append(zero.substr(0, point)).append(1, '.').append(zero.substr(point + 1, zero.size() - point - 2));
  for (size_t i = 0; i < f.length; ++i) {
    p.text[f.at + i] = neg[i];
    // The marks move with the text: in the example byte 0 becomes a fixed "-", byte 2 a digit and
    // byte 3 the fixed point.
    p.digit[f.at + i] = neg[i] == '0';
  }
}

double number(std::string_view text) {
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc()) throw std::invalid_argument("not a number: " + std::string(text));
  return v;
}

}  // namespace

DocumentShape make_document_shape() {
  DocumentShape s;
  s.header = TREKBOX_GPX_HEADER;
  s.point = TREKBOX_GPX_POINT;
  s.footer = TREKBOX_GPX_FOOTER;
  s.header_time = field_between(s.header, "<time>", "</time>");
  s.point_lat = field_between(s.point, "lat=\"", "\"");
  s.point_lon = field_between(s.point, "lon=\"", "\"");
  s.point_time = field_between(s.point, "<time>", "</time>");
  s.point_speed = field_between(s.point, "<speed>", "</speed>");
  s.zero_time = std::string(s.header_time.in(s.header));

  // The header goes first: the recorder takes patterns.front() to tell whether a header is
  // arriving.
  s.patterns.push_back(pattern_of(BlockKind::Header, s.header, {s.header_time}));
  const Pattern point =
      pattern_of(BlockKind::Point, s.point, {s.point_lat, s.point_lon, s.point_time, s.point_speed});
  // Bit 0 stands for south and bit 1 for west, so 3 gives the variant with both negative.
  for (int signs = 0; signs < 4; ++signs) {
    Pattern p = point;
    if (signs & 1) make_negative(p, s.point_lat);
    if (signs & 2) make_negative(p, s.point_lon);
    s.patterns.push_back(std::move(p));
  }
  s.patterns.push_back(pattern_of(BlockKind::Footer, s.footer, {}));
  return s;
}

Trackpoint DocumentShape::read_point(std::string_view block) const {
  return Trackpoint{number(point_lat.in(block)), number(point_lon.in(block)),
                    std::string(point_time.in(block)), number(point_speed.in(block))};
}

}  // namespace trekbox::rec
