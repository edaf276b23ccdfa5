/*
 * Builds a standalone HTML page as one string from a track and its figures. page_html calls the
 * helpers in page order, and each returns finished markup, so they share only constants. The map
 * is drawn from the points alone, while the chart and the table also read the Figures, which must
 * come from figures_of on the same track: the chart counts its x positions from f.start and scales
 * its height by f.top_speed_mps. Text from the caller is escaped in page_html; the helpers add
 * only numbers and fixed words.
 */
#include "page.h"

#include <GeographicLib/AzimuthalEquidistant.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "gpx_writer.h"

namespace trekbox::track {

// Hours are not wrapped into days, so 90000 seconds gives 25:00:00. Minutes and seconds are
// remainders and padded to two digits.
std::string clock_duration(int64_t s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return buf;
}

namespace {

// Fills a tm of its own instead of the static one that gmtime shares between callers.
std::tm utc(int64_t time) {
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

// The format must take exactly one double. Results are cut at 63 characters, which is ample for
// pixel positions and tick labels.
std::string format(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string km_h(double mps) { return fixed(mps * 3.6, 1) + " km/h"; }

// Whole metres below 10 km, then kilometres to two decimals: 850 gives "850 m" and 12340 gives
// "12.34 km".
std::string distance_text(double m) { return m < 10000 ? fixed(m, 0) + " m" : fixed(m / 1000, 2) + " km"; }

std::string base64(const std::vector<unsigned char>& data) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    // Three bytes make 24 bits, written as four digits of 6 bits. Bytes past the end count as zero
    // here and their digits become '=' below: the single byte 0x4D gives "TQ==".
    const unsigned n = (data[i] << 16) | (i + 1 < data.size() ? data[i + 1] << 8 : 0) |
                       (i + 2 < data.size() ? data[i + 2] : 0);
    out += kDigits[n >> 18 & 63];
    out += kDigits[n >> 12 & 63];
    out += i + 1 < data.size() ? kDigits[n >> 6 & 63] : '=';
    out += i + 2 < data.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

// The round length (1, 2 or 5 times a power of ten) at most `most`.
double round_length(double most) {
  // Written as a negation so that NaN is caught too, along with zero and negatives, for which the
  // logarithm is no use.
  if (!(most > 0)) return 1;
  // The power of ten at or below the limit. For 130 it is 100; 500 and 200 are too long, so the
  // result is 100. For 0.7 it is 0.1 and the result 0.5.
  const double p = std::pow(10.0, std::floor(std::log10(most)));
  for (double m : {5.0, 2.0, 1.0})
    if (m * p <= most) return m * p;
  // Reached only if rounding in log10 or pow left p slightly above the limit.
  return p;
}

// Size and margin in pixels. The viewBox uses the same size, so all coordinates below are pixels
// as well.
constexpr int kMapW = 640, kMapH = 480, kMapMargin = 28;

// The route in a local azimuthal equidistant projection about the track's
// middle: east right, north up, one metre the same length both ways.
std::string route_svg(const Track& t) {
  std::string svg = "<svg class=\"route\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    std::to_string(kMapW) + "\" height=\"" + std::to_string(kMapH) + "\" viewBox=\"0 0 " +
                    std::to_string(kMapW) + " " + std::to_string(kMapH) +
                    "\" role=\"img\" aria-label=\"The route, north up\">\n";
  svg += "<rect class=\"ground\" x=\"0\" y=\"0\" width=\"" + std::to_string(kMapW) + "\" height=\"" +
         std::to_string(kMapH) + "\"/>\n";
  // Has to return before the bounds and the front() and back() calls below, which need at least
  // one point.
  if (t.empty()) return svg + "<text x=\"20\" y=\"40\">no trackpoints</text>\n</svg>\n";

  // Each bound starts at the opposite extreme, so the first point sets both the low and the high
  // one.
  double lat_lo = 90, lat_hi = -90, lon_lo = 180, lon_hi = -180;
  for (const auto& s : t.segments)
    for (const auto& p : s.points) {
      lat_lo = std::min(lat_lo, p.lat), lat_hi = std::max(lat_hi, p.lat);
      lon_lo = std::min(lon_lo, p.lon), lon_hi = std::max(lon_hi, p.lon);
    }
  const double lat0 = (lat_lo + lat_hi) / 2, lon0 = (lon_lo + lon_hi) / 2;
  const GeographicLib::AzimuthalEquidistant projection;
  struct Xy {
    double x, y;
  };
  // Projected points, one list a segment in the track's order, so that the gaps can be drawn
  // between neighbouring lists.
  std::vector<std::vector<Xy>> metres;
  double x_lo = 1e300, x_hi = -1e300, y_lo = 1e300, y_hi = -1e300;
  for (const auto& s : t.segments) {
    auto& m = metres.emplace_back();
    for (const auto& p : s.points) {
      // Forward also gives an azimuth and a scale; its signature asks for both, but only x and y
      // are used.
      double x = 0, y = 0, azi = 0, rk = 0;
      projection.Forward(lat0, lon0, p.lat, p.lon, x, y, azi, rk);
      m.push_back({x, y});
      x_lo = std::min(x_lo, x), x_hi = std::max(x_hi, x), y_lo = std::min(y_lo, y), y_hi = std::max(y_hi, y);
    }
  }
  // Leaves 584 by 394 pixels for the route.
  const double room_w = kMapW - 2 * kMapMargin, room_h = kMapH - 2 * kMapMargin - 30;  // the scale bar below
  // At least one metre each way, so that a single point or a ride due north does not divide by
  // zero.
  const double span_x = std::max(x_hi - x_lo, 1.0), span_y = std::max(y_hi - y_lo, 1.0);
  // The tighter direction decides for both, which keeps the shape true. A route of 1168 by 394 m
  // would allow 0.5 and 1 pixels a metre, so 0.5 is used.
  const double scale = std::min(room_w / span_x, room_h / span_y);  // pixels a metre
  // Centres the route in its room using the true extent, not the one raised to a metre: a lone
  // point has extent 0 and lands at x = 28 + 292 = 320.
  const double off_x = kMapMargin + (room_w - (x_hi - x_lo) * scale) / 2;
  const double off_y = kMapMargin + (room_h - (y_hi - y_lo) * scale) / 2;
  auto px = [&](const Xy& m) {
    // SVG's y grows downwards, so y is measured from the northernmost point to keep north up.
    return Xy{off_x + (m.x - x_lo) * scale, off_y + (y_hi - m.y) * scale};
  };
  auto at = [](const Xy& p) { return format("%.1f", p.x) + " " + format("%.1f", p.y); };

  // The gaps first, under the segments.
  for (size_t i = 1; i < metres.size(); ++i) {
    // From the last point of one segment to the first of the next. Every segment must hold a
    // point, which read_track ensures.
    const Xy a = px(metres[i - 1].back()), b = px(metres[i].front());
    svg += "<line class=\"gap\" x1=\"" + format("%.1f", a.x) + "\" y1=\"" + format("%.1f", a.y) + "\" x2=\"" +
           format("%.1f", b.x) + "\" y2=\"" + format("%.1f", b.y) + "\"><title>no fix</title></line>\n";
  }
  for (const auto& m : metres) {
    svg += "<path class=\"segment\" d=\"";
    for (size_t i = 0; i < m.size(); ++i) svg += (i ? " L" : "M") + at(px(m[i]));
    svg += "\"/>\n";
  }
  const Xy start = px(metres.front().front()), end = px(metres.back().back());
  // A mark's label beside it, on the side with room.
  auto label = [&](const Xy& p, double dy, const char* text) {
    // Within 80 pixels of the right edge the label goes to the left of the mark and is anchored at
    // its end, so that it does not run off the map.
    const bool left = p.x > kMapW - 80;
    return "<text class=\"mark\" x=\"" + format("%.1f", left ? p.x - 10 : p.x + 10) + "\" y=\"" +
           format("%.1f", p.y + dy) + "\"" + (left ? " text-anchor=\"end\"" : "") + ">" + text + "</text>\n";
  };
  svg += "<circle class=\"start\" cx=\"" + format("%.1f", start.x) + "\" cy=\"" + format("%.1f", start.y) +
         "\" r=\"7\"/>\n" + label(start, -8, "start");
  svg += "<rect class=\"end\" x=\"" + format("%.1f", end.x - 6) + "\" y=\"" + format("%.1f", end.y - 6) +
         "\" width=\"12\" height=\"12\"/>\n" + label(end, 18, "end");

  // Scale bar, bottom left: a round length no longer than a third of the map.
  const double bar_m = round_length(room_w / 3 / scale);
  const double bar_px = bar_m * scale;
  const double bx = kMapMargin, by = kMapH - 22;
  // One stroke: down the left tick, along the bar and up the right tick.
  svg += "<g class=\"scale\"><path d=\"M" + format("%.1f", bx) + " " + format("%.1f", by - 6) + " V" +
         format("%.1f", by) + " H" + format("%.1f", bx + bar_px) + " V" + format("%.1f", by - 6) + "\"/>";
  svg += "<text x=\"" + format("%.1f", bx + bar_px + 8) + "\" y=\"" + format("%.1f", by) + "\">" +
         (bar_m >= 1000 ? format("%g", bar_m / 1000) + " km" : format("%g", bar_m) + " m") + "</text></g>\n";
  // North, bottom right beside the scale bar, out of the route's room.
  const int nx = kMapW - kMapMargin, ny = kMapH - 10;
  // The arrow's tip is at y = 480 - 10 - 22 = 448, while the route's room ends at 28 + 394 = 422.
  svg += "<g class=\"north\"><path d=\"M" + std::to_string(nx - 6) + " " + std::to_string(ny) + " L" +
         std::to_string(nx) + " " + std::to_string(ny - 22) + " L" + std::to_string(nx + 6) + " " +
         std::to_string(ny) + " L" + std::to_string(nx) + " " + std::to_string(ny - 5) + " Z\"/><text x=\"" +
         std::to_string(nx - 12) + "\" y=\"" + std::to_string(ny - 6) + "\" text-anchor=\"end\">N</text></g>\n";
  return svg + "</svg>\n";
}

// The margins hold the labels: speeds and the turned axis title on the left, clock times and the
// time title below.
constexpr int kChartW = 1000, kChartH = 280, kLeft = 64, kRight = 20, kTop = 16, kBottom = 48;

// A step for about `ticks` ticks over `span`, from `steps`.
template <size_t N>
double tick_step(double span, double ticks, const double (&steps)[N]) {
  // The steps must ascend, since the first that gives few enough ticks wins. A span of 25 with 6
  // ticks tries 1 (25 ticks) and 2 (12.5), then takes 5.
  for (double s : steps)
    if (span / s <= ticks) return s;
  // Past the table, a whole multiple of its largest step: three days is 259200 s, and with 8 ticks
  // that needs 32400 s, so two times 21600, or 43200, is used.
  return steps[N - 1] * std::ceil(span / ticks / steps[N - 1]);
}

// Speed over time: one line a segment, the stretches without a fix shaded.
std::string speed_svg(const Track& t, const Figures& f) {
  std::string svg = "<svg class=\"speed\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kChartW) +
                    "\" height=\"" + std::to_string(kChartH) + "\" viewBox=\"0 0 " + std::to_string(kChartW) +
                    " " + std::to_string(kChartH) + "\" role=\"img\" aria-label=\"Speed over time\">\n";
  if (t.empty()) return svg + "</svg>\n";
  const double plot_w = kChartW - kLeft - kRight, plot_h = kChartH - kTop - kBottom;
  // At least a second, so that a track with a single time does not divide by zero in x_of.
  const double span_s = std::max<double>(1, static_cast<double>(f.end - f.start));
  static constexpr double kSpeedSteps[] = {1, 2, 5, 10, 20, 50, 100};
  // A ride that stood still still gets a scale up to 1 km/h, which keeps y_max above zero for
  // y_of.
  const double top_kmh = std::max(1.0, f.top_speed_mps * 3.6);
  const double y_step = tick_step(top_kmh, 6, kSpeedSteps);
  // The top is rounded up to a whole step, so the highest grid line is the plot's upper edge: 23
  // km/h has steps of 5 and a top of 25.
  const double y_max = std::ceil(top_kmh / y_step) * y_step;
  auto x_of = [&](int64_t time) { return kLeft + static_cast<double>(time - f.start) / span_s * plot_w; };
  // Zero speed lies at the bottom of the plot and y_max at kTop.
  auto y_of = [&](double kmh) { return kTop + plot_h - kmh / y_max * plot_h; };

  // Axes, grid and their labels.
  for (double v = 0; v <= y_max + 1e-9; v += y_step) {
    const double y = y_of(v);
    svg += "<line class=\"grid\" x1=\"" + std::to_string(kLeft) + "\" x2=\"" + std::to_string(kChartW - kRight) +
           "\" y1=\"" + format("%.1f", y) + "\" y2=\"" + format("%.1f", y) + "\"/>";
    svg += "<text class=\"tick\" x=\"" + std::to_string(kLeft - 6) + "\" y=\"" + format("%.1f", y + 4) +
           "\" text-anchor=\"end\">" + format("%g", v) + "</text>\n";
  }
  static constexpr double kTimeSteps[] = {5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600};
  const double x_step = tick_step(span_s, 8, kTimeSteps);
  // The time steps are whole seconds, and so are multiples of the largest, so the cast loses
  // nothing.
  const int64_t step = static_cast<int64_t>(x_step);
  // Begins at the first multiple of the step at or after the start, which puts ticks on round
  // clock times rather than at round offsets from the start. A start of 1003 with a step of 300
  // gives 1200.
  for (int64_t tick = (f.start + step - 1) / step * step; tick <= f.end; tick += step) {
    const double x = x_of(tick);
    svg += "<line class=\"grid\" x1=\"" + format("%.1f", x) + "\" x2=\"" + format("%.1f", x) + "\" y1=\"" +
           std::to_string(kTop) + "\" y2=\"" + format("%.0f", kTop + plot_h) + "\"/>";
    svg += "<text class=\"tick\" x=\"" + format("%.1f", x) + "\" y=\"" + format("%.0f", kTop + plot_h + 18) +
           "\" text-anchor=\"middle\">" + utc_clock(tick) + "</text>\n";
  }
  // Drawn after the grid and before the axis and the speed lines, since later SVG elements paint
  // over earlier ones.
  for (const Gap& g : f.gaps) {
    const double a = x_of(g.from), b = x_of(g.to);
    // At least a pixel wide, so a short gap on a long ride still shows. It also keeps the width
    // positive when the next segment begins no later than the last one ended.
    svg += "<rect class=\"nofix\" x=\"" + format("%.1f", a) + "\" y=\"" + std::to_string(kTop) + "\" width=\"" +
           format("%.1f", std::max(1.0, b - a)) + "\" height=\"" + format("%.0f", plot_h) + "\"/>";
    svg += "<text class=\"nofix-label\" x=\"" + format("%.1f", (a + b) / 2) + "\" y=\"" +
           std::to_string(kTop + 14) + "\" text-anchor=\"middle\">no fix</text>\n";
  }
  svg += "<path class=\"axis\" d=\"M" + std::to_string(kLeft) + " " + std::to_string(kTop) + " V" +
         format("%.0f", kTop + plot_h) + " H" + std::to_string(kChartW - kRight) + "\"/>\n";
  svg += "<text class=\"axis-label\" transform=\"translate(16 " + format("%.0f", kTop + plot_h / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">speed (km/h)</text>\n";
  svg += "<text class=\"axis-label\" x=\"" + format("%.0f", kLeft + plot_w / 2) + "\" y=\"" +
         std::to_string(kChartH - 6) + "\" text-anchor=\"middle\">time of day (UTC)</text>\n";
  for (const Segment& s : t.segments) {
    // A polyline of its own for each segment, so no line is drawn across a gap.
    svg += "<polyline class=\"speed-line\" points=\"";
    for (size_t i = 0; i < s.points.size(); ++i) {
      if (i) svg += ' ';
      // Points hold metres a second while the axis is in km/h, hence the 3.6.
      svg += format("%.1f", x_of(s.points[i].time)) + "," + format("%.1f", y_of(s.points[i].speed * 3.6));
    }
    svg += "\"/>\n";
  }
  return svg + "</svg>\n";
}

// Puts its arguments in as they are, without escaping, so pass only text that is already valid
// HTML. Attributes must begin with a space, as they follow the tag name directly.
std::string row(const std::string& name, const std::string& value, const std::string& attributes = "") {
  return "<tr><th>" + name + "</th><td" + attributes + ">" + value + "</td></tr>\n";
}

std::string summary_table(const Track& t, const Figures& f) {
  std::string s = "<table class=\"summary\">\n";
  // Without points the start and end are 0, which would print as a date in 1970, so these rows are
  // left out.
  if (!t.empty()) {
    s += row("Date", utc_date(f.start));
    s += row("Start", utc_clock(f.start) + " UTC");
    s += row("End", utc_clock(f.end) + " UTC");
  }
  s += row("Duration", clock_duration(f.duration_s));
  s += row("Moving time", clock_duration(f.moving_s));
  // The attribute carries metres to a tenth whatever unit the cell shows: 12345.6 reads "12.35 km"
  // but has data-metres 12345.6.
  s += row("Distance", distance_text(f.distance_m), " id=\"distance\" data-metres=\"" + fixed(f.distance_m, 1) + "\"");
  s += row("Top speed", km_h(f.top_speed_mps));
  s += row("Average speed", km_h(f.average_speed_mps));
  s += row("Moving average", km_h(f.moving_average_speed_mps));
  s += row("Trackpoints", std::to_string(f.points), " id=\"points\"");
  s += row("Segments", std::to_string(f.segments), " id=\"segments\"");
  int64_t without = 0;
  double across = 0;
  // Sums both the time and the straight distance over the gaps.
  for (const Gap& g : f.gaps) without += g.to - g.from, across += g.across_m;
  if (!f.gaps.empty()) {
    s += row("Without a fix", std::to_string(f.gaps.size()) + (f.gaps.size() == 1 ? " gap, " : " gaps, ") +
                                  clock_duration(without));
    // Not in the distance, as no GPX reader counts it: said here instead.
    s += row("Across the gaps", distance_text(across) + " straight, not counted");
  }
  return s + "</table>\n";
}

// The class names here must match those written by route_svg, speed_svg and summary_table. The
// drawings carry no colours of their own, so a shape that loses its rule falls back to SVG's
// default, a black fill without a stroke.
constexpr const char* kStyle = R"(
body { font-family: "DejaVu Sans", Arial, sans-serif; margin: 24px; color: #1d2b36; background: #f7f7f4; }
h1 { font-size: 22px; margin: 0 0 4px; }
p.sub { margin: 0 0 16px; color: #5a6670; }
.top { display: flex; gap: 24px; align-items: flex-start; margin-bottom: 20px; }
.side { display: flex; flex-direction: column; gap: 16px; }
figure { margin: 0; }
figcaption { font-size: 13px; color: #5a6670; margin-top: 4px; }
svg text { font-family: "DejaVu Sans", Arial, sans-serif; font-size: 12px; fill: #1d2b36; }
.route .ground { fill: #eef3ea; stroke: #c9d3c4; }
.route .segment { fill: none; stroke: #c0392b; stroke-width: 3; stroke-linejoin: round; stroke-linecap: round; }
.route .gap { stroke: #c0392b; stroke-width: 2; stroke-dasharray: 6 5; }
.route .start { fill: #27ae60; stroke: #fff; stroke-width: 2; }
.route .end { fill: #1d2b36; stroke: #fff; stroke-width: 2; }
.route .mark { font-weight: bold; }
.route .scale path { fill: none; stroke: #1d2b36; stroke-width: 2; }
.route .north path { fill: #1d2b36; }
.route .north text { font-weight: bold; }
.speed { background: #fff; border: 1px solid #d8dcd6; }
.speed .grid { stroke: #e3e6e1; }
.speed .axis { fill: none; stroke: #1d2b36; }
.speed .nofix { fill: #d5d8dc; }
.speed .nofix-label { fill: #5a6670; }
.speed .speed-line { fill: none; stroke: #2471a3; stroke-width: 2; }
.speed .axis-label { font-size: 13px; }
table.summary { border-collapse: collapse; background: #fff; border: 1px solid #d8dcd6; min-width: 280px; }
table.summary th, table.summary td { padding: 5px 12px; border-bottom: 1px solid #eceee9; font-size: 14px; }
table.summary th { text-align: left; font-weight: normal; color: #5a6670; }
table.summary td { text-align: right; font-variant-numeric: tabular-nums; }
img.lcd { width: 336px; height: auto; image-rendering: pixelated; border: 1px solid #d8dcd6; }
footer { margin-top: 16px; font-size: 12px; color: #5a6670; }
)";

}  // namespace

std::string utc_clock(int64_t time) {
  const std::tm tm = utc(time);
  // Room for the 8 characters and the terminating null.
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// A four-digit year, all that utc_seconds accepts, takes 10 characters and the null. strftime
// leaves the buffer's contents undefined when the result does not fit.
std::string utc_date(int64_t time) {
  const std::tm tm = utc(time);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string page_html(const Track& t, const Figures& f, const PageInfo& info) {
  // Escaped once, for both the title element and the heading.
  const std::string title = xml_escaped(info.title.empty() ? default_name(t) : info.title);
  std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // Nothing from the network, nothing run: the page stands alone.
  html += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
          "img-src data:\">\n";
  // The style goes in raw, since HTML does not decode entities inside a style element. The policy
  // above allows it through 'unsafe-inline'.
  html += "<title>" + title + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  html += "<h1>" + title + "</h1>\n<p class=\"sub\">" +
          (t.empty() ? std::string("no trackpoints")
                     : utc_date(f.start) + ", " + utc_clock(f.start) + " to " + utc_clock(f.end) + " UTC, " +
                           distance_text(f.distance_m) + " in " + clock_duration(f.duration_s)) +
          "</p>\n";
  html += "<div class=\"top\">\n<figure>\n" + route_svg(t) +
          "<figcaption>The route, north up; dashed where the fix was lost.</figcaption>\n</figure>\n";
  html += "<div class=\"side\">\n";
  // The picture is embedded as a data: URI, the only image source the policy permits.
  if (!info.screen_png.empty())
    html += "<figure><img class=\"lcd\" alt=\"The LCD at the end\" src=\"data:image/png;base64," +
            base64(info.screen_png) + "\"><figcaption>The LCD at the end.</figcaption></figure>\n";
  html += summary_table(t, f) + "</div>\n</div>\n";
  html += "<figure>\n" + speed_svg(t, f) +
          "<figcaption>Speed as the device measured it; shaded where there was no fix.</figcaption>\n</figure>\n";
  html += "<footer>Distances on the WGS84 ellipsoid (GeographicLib). Made by " + xml_escaped(info.creator) +
          ".</footer>\n</body>\n</html>\n";
  return html;
}

}  // namespace trekbox::track
