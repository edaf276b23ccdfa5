/*
 * Builds GPX text by copying string templates and overwriting the values in them. wire_document
 * joins the header, one wire_point block per point in the given order, and optionally the footer.
 * Each block starts from a fresh template copy, so no state carries over between points.
 */
#include "wire_document.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "gpx_templates.h"

namespace trekbox::test {

std::string iso_time(int64_t time) {
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

namespace {

// A coordinate in the device's fixed width: "47.263920", "-47.26392".
std::string coordinate(double v, int degree_digits) {
  char buf[32];
  // The minus sign takes the place of the sixth decimal, so both signs give equal width: with 3
  // degree digits, 11.5 gives "011.500000" and -11.5 gives "-011.50000".
  if (v < 0)
    std::snprintf(buf, sizeof buf, "-%0*.*f", degree_digits + 6, 5, -v);
  else
    std::snprintf(buf, sizeof buf, "%0*.*f", degree_digits + 7, 6, v);
  return buf;
}

void patch(std::string& text, const std::string& open, const std::string& close, const std::string& value) {
  // Both markers must be present; the search for close starts past open because open may itself
  // contain it, as the quote in lat=" does.
  const size_t at = text.find(open) + open.size();
  text.replace(at, text.find(close, at) - at, value);
}

}  // namespace

std::string wire_point(const WirePoint& p) {
  std::string s = TREKBOX_GPX_POINT;
  patch(s, "lat=\"", "\"", coordinate(p.lat, 2));
  patch(s, "lon=\"", "\"", coordinate(p.lon, 3));
  patch(s, "<time>", "</time>", iso_time(p.time));
  char speed[16];
  // Zero-padded to six characters: 3.5 becomes "003.50".
  std::snprintf(speed, sizeof speed, "%06.2f", p.speed_mps);
  patch(s, "<speed>", "</speed>", speed);
  return s;
}

std::string wire_document(const std::vector<WirePoint>& points, bool complete) {
  std::string s = TREKBOX_GPX_HEADER;
  for (const auto& p : points) s += wire_point(p);
  if (complete) s += TREKBOX_GPX_FOOTER;
  return s;
}

}  // namespace trekbox::test
