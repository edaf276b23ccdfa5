// The embedded demo route: a few minutes at 1 Hz in the firmware's layout,
// searching first, a lost fix that comes back, the same bytes every time.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "demo_route.h"
#include "nmea/nmea.h"
#include "nmea/replay.h"

namespace trekbox::test {
namespace {

using namespace trekbox::sim;

TEST(DemoRoute, AFewMinutesWithALostFixThatComesBack) {
  const std::string text = sim::demo::route();
  EXPECT_EQ(text, sim::demo::route()) << "deterministic";
  const auto facts = sim::demo::route_facts();
  const auto lines = sim::nmea::split_lines(text);
  const auto epochs = sim::replay::group_epochs(lines);
  ASSERT_EQ(static_cast<int>(epochs.size()), facts.epochs);
  EXPECT_GE(facts.epochs, 180);

  std::string statuses;  // one letter per epoch
  double last_tod = -1;
  sim::nmea::Fix last_valid;
  double max_jump_m = 0;
  for (const auto& e : epochs) {
    ASSERT_GE(e.lines.size(), 2u);
    const std::string_view rmc = e.lines[0];
    const std::string_view vtg = e.lines[1];
    ASSERT_TRUE(rmc.starts_with("$GPRMC,")) << rmc;
    ASSERT_TRUE(vtg.starts_with("$GPVTG,")) << vtg;
    for (const auto& l : e.lines) {
      ASSERT_TRUE(l.ends_with("\r\n"));
      ASSERT_LE(l.size(), 82u);
      const size_t star = l.find('*');
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", sim::nmea::checksum(std::string_view(l).substr(1, star - 1)));
      ASSERT_EQ(l.substr(star + 1, 2), hex) << l;
    }
    // The firmware reads the VTG at fixed positions even while there is no
    // fix, so a void one keeps the layout too (zeros), as the Venus sends it.
    // 'd' a digit, 's' the status letter, 'h' a checksum digit.
    const std::string_view layout = "$GPVTG,ddd.d,T,,M,ddd.d,N,ddd.d,K,s*hh\r\n";
    bool in_layout = vtg.size() == layout.size();
    for (size_t i = 0; in_layout && i < layout.size(); ++i) {
      const char c = vtg[i];
      switch (layout[i]) {
        case 'd': in_layout = c >= '0' && c <= '9'; break;
        case 's': in_layout = c == 'A' || c == 'N'; break;
        case 'h': in_layout = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); break;
        default: in_layout = c == layout[i];
      }
    }
    EXPECT_TRUE(in_layout) << vtg;
    statuses += rmc[18];
    ASSERT_TRUE(e.time_of_day);
    if (last_tod >= 0) {
      EXPECT_DOUBLE_EQ(*e.time_of_day - last_tod, 1.0);
    }
    last_tod = *e.time_of_day;
    const auto fix = sim::nmea::parse_rmc(rmc);
    ASSERT_TRUE(fix);
    if (fix->valid) {
      // Fixed width: re-rendering gives the same sentence.
      sim::nmea::Fix f = *fix;
      sim::nmea::merge_vtg(vtg, f);
      EXPECT_EQ(sim::nmea::render_rmc(f), rmc);
      EXPECT_EQ(sim::nmea::render_vtg(f), vtg);
      if (last_valid.lat_deg) {
        const double dy = (*fix->lat_deg - *last_valid.lat_deg) * 111195.0;
        const double dx = (*fix->lon_deg - *last_valid.lon_deg) * 111195.0 *
                          std::cos(*fix->lat_deg * 3.14159265 / 180);
        max_jump_m = std::fmax(max_jump_m, std::hypot(dx, dy));
      }
      last_valid = *fix;
    }
  }
  // Searching, riding, lost, riding again.
  const size_t first_a = statuses.find('A');
  const size_t lost = statuses.find('V', first_a);
  const size_t back = statuses.find('A', lost);
  ASSERT_NE(first_a, std::string::npos);
  ASSERT_NE(lost, std::string::npos);
  ASSERT_NE(back, std::string::npos);
  EXPECT_GT(first_a, 0u);
  EXPECT_GE(back - lost, 10u);
  EXPECT_EQ(statuses.find('V', back), std::string::npos);
  EXPECT_EQ(static_cast<int>(std::count(statuses.begin(), statuses.end(), 'A')), facts.valid_fixes);
  // A bicycle: no more than ~8 m a second, but the gap after the bridge spans
  // the twenty seconds ridden without a fix.
  EXPECT_GT(max_jump_m, 50.0);
  EXPECT_LT(max_jump_m, 20 * 8.0);
}

}  // namespace
}  // namespace trekbox::test
