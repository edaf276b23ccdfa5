// The document the device sends, as the recorder checks it: which bytes of the
// header, a trackpoint and the footer are fixed and which hold digits, and
// where the fields stand. Derived from the firmware's own template text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trekbox::rec {

enum class BlockKind { Header, Point, Footer };

// One way a block may look: every byte fixed, except the positions marked as
// digits, which take any of 0..9.
struct Pattern {
  BlockKind kind;
  std::string text;
  std::vector<bool> digit;

  size_t size() const { return text.size(); }
  bool fits(size_t i, char c) const {
    return digit[i] ? (c >= '0' && c <= '9') : text[i] == c;
  }
  // Whether `bytes` could be the start of such a block (or the whole of it).
  bool fits_prefix(std::string_view bytes) const;
};

// Where a field stands within its block.
struct Field {
  size_t at = 0;
  size_t length = 0;
  std::string_view in(std::string_view block) const { return block.substr(at, length); }
};

// What a trackpoint block says.
struct Trackpoint {
  double lat = 0, lon = 0;  // degrees, south and west negative
  std::string time;         // "YYYY-MM-DDTHH:MM:SSZ"
  double speed = 0;         // metres per second
};

struct DocumentShape {
  std::string header, point, footer;  // the texts as the device holds them at reset
  // Every way a block may look: the header, the trackpoint with each sign of
  // latitude and longitude, the footer.
  std::vector<Pattern> patterns;
  Field header_time;  // "YYYY-MM-DDTHH:MM:SSZ"
  Field point_lat, point_lon, point_time, point_speed;
  // The time the header carries before the device has had a fix.
  std::string zero_time;

  // The fields of a block that fits a trackpoint pattern.
  Trackpoint read_point(std::string_view block) const;
};

DocumentShape make_document_shape();

}  // namespace trekbox::rec
