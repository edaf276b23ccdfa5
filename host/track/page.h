// The ride on one page: a self-contained HTML file (no network, no script)
// with the route as an SVG in a local projection, north up, with a scale bar,
// start and end, the segments apart and the gaps between them dashed; speed
// over time with labelled axes and the stretches without a fix; the summary
// table; and, from the simulator, the LCD at the end beside it.
#pragma once

#include <string>
#include <vector>

#include "figures.h"
#include "track.h"

namespace trekbox::track {

struct PageInfo {
  std::string title;       // empty: the track's default name
  std::string creator;     // "trekbox-sim 0.1.0", in the page's footer
  std::vector<unsigned char> screen_png;  // the LCD at the end; empty: none
};

std::string page_html(const Track& track, const Figures& figures, const PageInfo& info);

// "1:02:03" for a count of seconds.
std::string clock_duration(int64_t seconds);
// "09:41:13" and "2024-05-17" of a time in seconds since 1970, UTC.
std::string utc_clock(int64_t time);
std::string utc_date(int64_t time);

}  // namespace trekbox::track
