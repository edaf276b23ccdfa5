/*
 * Reads the device's GPX text into a Track by searching for tags rather than parsing XML, so
 * damage costs only the trackpoints it touches. read_track walks the text forwards, cuts out one
 * trackpoint block at a time, has read_point check it, and then decides whether the point is
 * dropped, continues the segment or starts a new one. Unreadable points and repeats are counted in
 * the track.
 */
#include "track.h"

#include <charconv>
#include <chrono>

namespace trekbox::track {

namespace {

// The text between `open` and `close` within [from, to); nullopt if absent.
std::optional<std::string_view> between(std::string_view s, size_t from, size_t to, std::string_view open,
                                        std::string_view close) {
  // The searches run on past `to`, so each hit is checked against it afterwards.
  const size_t a = s.find(open, from);
  if (a == std::string_view::npos || a >= to) return std::nullopt;
  const size_t b = s.find(close, a + open.size());
  if (b == std::string_view::npos || b > to) return std::nullopt;
  return s.substr(a + open.size(), b - a - open.size());
}

std::optional<double> number(std::string_view text) {
  double v = 0;
  if (text.empty()) return std::nullopt;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be the number: "4.5x" is refused. from_chars ignores the locale, so the
  // decimal sign is always a point.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// A trackpoint block, `<trkpt` up to its `</trkpt>`.
std::optional<Point> read_point(std::string_view block) {
  const size_t tag_end = block.find('>');
  if (tag_end == std::string_view::npos) return std::nullopt;
  const auto lat = between(block, 0, tag_end, "lat=\"", "\"");
  const auto lon = between(block, 0, tag_end, "lon=\"", "\"");
  const auto time = between(block, tag_end, block.size(), "<time>", "</time>");
  const auto speed = between(block, tag_end, block.size(), "<speed>", "</speed>");
  if (!lat || !lon || !time) return std::nullopt;
  Point p;
  const auto la = number(*lat), lo = number(*lon);
  const auto t = utc_seconds(*time);
  if (!la || !lo || !t || *la < -90 || *la > 90 || *lo < -180 || *lo > 180) return std::nullopt;
  p.lat_text = *lat;
  p.lon_text = *lon;
  p.time_text = *time;
  p.lat = *la;
  p.lon = *lo;
  p.time = *t;
  // Speed is optional: one that is missing, unreadable or negative leaves its text empty, and the
  // point is still kept.
  if (speed) {
    if (const auto v = number(*speed); v && *v >= 0) {
      p.speed = *v;
      p.speed_text = *speed;
    }
  }
  return p;
}

// Positions are compared as text, so only an exact repeat of what was sent counts.
bool same_fix(const Point& a, const Point& b) {
  return a.time == b.time && a.lat_text == b.lat_text && a.lon_text == b.lon_text &&
         a.speed_text == b.speed_text;
}

}  // namespace

int Track::points() const {
  int n = 0;
  for (const auto& s : segments) n += static_cast<int>(s.points.size());
  return n;
}

// Takes only the 20-character form with a final Z, without fractions or offsets.
std::optional<int64_t> utc_seconds(std::string_view t) {
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' ||
      t[19] != 'Z')
    return std::nullopt;
  // Gives -1 for anything but digits, which the range checks below refuse.
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  using namespace std::chrono;
  const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  if (y <= 0 || mo < 1 || d < 1) return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() knows the length of each month, so 30 February is refused.
  if (!ymd.ok() || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return std::nullopt;
  // Days since 1970 plus the time of day: 1970-01-02T00:01:05Z gives 86400 + 65 = 86465.
  return sys_days(ymd).time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 + s;
}

Track read_track(std::string_view wire, const SegmentRules& rules) {
  Track track;
  bool new_document = true;
  for (size_t at = 0;;) {
    const size_t point = wire.find("<trkpt", at);
    const size_t seg = wire.find("<trkseg>", at);
    // npos is the largest value, so this also holds when a segment tag follows but no further
    // point does.
    if (seg != std::string_view::npos && seg < point) {
      new_document = true;
      at = seg + 1;
      continue;
    }
    if (point == std::string_view::npos) break;
    const size_t end = wire.find("</trkpt>", point);
    if (end == std::string_view::npos) break;  // cut short: not a trackpoint
    // A block the wire garbled runs into the next trackpoint: only the last
    // `<trkpt` before the end tag begins this one.
    const size_t begin = wire.rfind("<trkpt", end);
    at = end + 1;
    const auto p = read_point(wire.substr(begin, end - begin));
    // new_document stays as it was, so the next readable point is compared with the last one kept.
    if (!p) {
      ++track.unreadable_points;
      continue;
    }
    if (!new_document && !track.segments.empty()) {
      const Point& before = track.segments.back().points.back();
      if (same_fix(before, *p)) {
        ++track.duplicates_dropped;
        continue;
      }
      const int64_t step = p->time - before.time;
      // Time that stands still or runs back always splits; a pause does so only above the limit.
      // With a limit of 10, points at 100 and 110 stay together, while 100 and 111 split. A limit
      // of 0 turns the pause rule off.
      new_document = step <= 0 || (rules.split_gap_s > 0 && static_cast<double>(step) > rules.split_gap_s);
    }
    // A segment is opened only with a point in hand, so none is ever empty; figures_of and
    // route_svg rely on that.
    if (new_document) track.segments.emplace_back();
    track.segments.back().points.push_back(*p);
    new_document = false;
  }
  return track;
}

}  // namespace trekbox::track
