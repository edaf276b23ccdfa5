// Fix to trackpoint conversion: the validity check, the new-fix test and the
// digits written into the header time and the trackpoint, run on the chip
// against sentence buffers as the receiver leaves them.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "firmware_fixture.h"

namespace trekbox::test {
namespace {


// The fields must be given at full width, because the tests address them by column. speedCourse
// holds two fields with their comma, knots first, and stands before the date in the sentence
// although it is the last parameter. The date is ddmmyy: "311221" reads as 2021-12-31.
std::string Rmc(const std::string& time, const std::string& status, const std::string& lat,
                const std::string& ns, const std::string& lon, const std::string& ew,
                const std::string& date, const std::string& speedCourse = "005.5,054.7") {
  return Sentence("GPRMC," + time + "," + status + "," + lat + "," + ns + "," + lon + "," + ew + "," +
                  speedCourse + "," + date + ",,,A");
}
// Only the km/h field varies. Course and knots are fixed at the values Rmc uses by default, so
// that the two sentences agree and pair up at once.
std::string Vtg(const std::string& kmh) {
  return Sentence("GPVTG,054.7,T,,M,005.5,N," + kmh + ",K,A");
}

// The worked numbers: 07.0380 minutes / 60 = 0.117300 gives latitude 48.117300, 31 minutes / 60
// gives longitude 11.516666 with the rest cut off, and 10.2 km/h / 3.6 gives 2.83 m/s.
const std::string kWorkedRmc = "$GPRMC,123519.000,A,4807.0380,N,01131.0000,E,005.5,054.7,230311,,,A*65\r\n";
const std::string kWorkedVtg = "$GPVTG,054.7,T,,M,005.5,N,010.2,K,A*08\r\n";
const std::string kSouthWestRmc =
    "$GPRMC,235959.000,A,3351.9876,S,15112.5432,W,054.0,270.0,311299,,,A*67\r\n";
const std::string kSouthWestVtg = "$GPVTG,270.0,T,,M,054.0,N,100.0,K,A*08\r\n";

// A sentence buffer as the receiver leaves it: the line, then zero bytes.
void Store(volatile char* buffer, const std::string& line) {
  for (int i = 0; i < kRxLineSize; ++i) buffer[i] = i < static_cast<int>(line.size()) ? line[i] : '\0';
}

// The receiver storing a $GPRMC ('R') or a $GPVTG ('V') line, with its counts.
void Receive(char type, const std::string& line) {
  Store(type == 'R' ? RxBufferRMC : RxBufferVTG, line);
  RxStored = RxStored + 1;
  if (type == 'R') {
    RxStoredRMC = RxStoredRMC + 1;
    RxVtgSinceRMC = 0;
  } else {
    RxVtgSinceRMC = RxVtgSinceRMC + 1;
  }
}

// The expected trackpoint, 124 characters when the values keep their widths of 9, 10, 20 and 6.
// Latitude then starts at 15, longitude at 31, the time at 55 and the speed at 95, the offsets
// that the tests below read from.
std::string Point(const std::string& lat, const std::string& lon, const std::string& time,
                  const std::string& speed) {
  return "   <trkpt lat=\"" + lat + "\" lon=\"" + lon + "\">\r\n    <time>" + time +
         "</time>\r\n    <speed>" + speed + "</speed>\r\n   </trkpt>\r\n";
}

// The trackpoint as it stands after power-on, before a fix has been written into it.
const std::string kZeroPoint = Point("00.000000", "000.000000", "0000-00-00T00:00:00Z", "000.00");

class Conversion : public ::testing::Test {
 protected:
  void SetUp() override {
    test::PowerOnWorkbench(false);
    header_ = buffer_text(OutputPre, 370);
  }

  // The receiver storing `vtg` (unless empty), then `rmc`, and one pass of
  // the main loop's fix step. Returns whether it converted.
  bool Step(const std::string& rmc, const std::string& vtg) {
    if (!vtg.empty()) Receive('V', vtg);
    Receive('R', rmc);
    OutputPointPending = 0;
    test::RunOnChip([] { Fix_Step(); });
    return OutputPointPending != 0;
  }

  std::string HeaderTime() const { return buffer_text(OutputPre + 306, 20); }
  // The header outside its time field never changes.
  void ExpectHeaderFrame() const {
    const std::string now = buffer_text(OutputPre, 370);
    EXPECT_EQ(now.substr(0, 306), header_.substr(0, 306));
    EXPECT_EQ(now.substr(325), header_.substr(325));
  }

  std::string header_;
};

// The two sentences are the input; the four strings after them are the expected texts, at the
// exact widths Point needs.
struct ValidCase {
  const char* name;
  std::string rmc;
  std::string vtg;
  std::string lat, lon, time, speed;
};

void PrintTo(const ValidCase& c, std::ostream* os) { *os << c.name; }

class ConversionValid : public Conversion, public ::testing::WithParamInterface<ValidCase> {};

TEST_P(ConversionValid, WritesBothTimesAndEveryTrackpointField) {
  const ValidCase& c = GetParam();
  ASSERT_TRUE(Step(c.rmc, c.vtg));
  EXPECT_EQ(buffer_text(OutputInner, 125), Point(c.lat, c.lon, c.time, c.speed) + std::string(1, '\0'));
  EXPECT_EQ(HeaderTime(), c.time);
  ExpectHeaderFrame();
  EXPECT_EQ(OutputHasFix, 1);
  EXPECT_EQ(OutputInner[73], c.rmc[12]);
}

// V is the minutes in ten-thousandths. For 00.0059, V = 59: 59 x 10 / 6 = 98 gives 48.000098 in
// the north, and 59 / 6 = 9 gives -48.00009 in the south. The minus sign takes the place of the
// sixth decimal, so the field keeps its width. For 59.9999, V = 599999 gives 999998 and 99999, so
// truncation never carries into the degrees.
INSTANTIATE_TEST_SUITE_P(
    Fixes, ConversionValid,
    ::testing::Values(
        ValidCase{"worked_example", kWorkedRmc, kWorkedVtg, "48.117300", "011.516666",
                  "2011-03-23T12:35:19Z", "002.83"},
        ValidCase{"south_west_and_century", kSouthWestRmc, kSouthWestVtg, "-33.86646", "-151.20905",
                  "2099-12-31T23:59:59Z", "027.77"},
        // Truncation of V x 10 / 6 (six decimals) and V / 6 (five).
        ValidCase{"truncated_six_decimals", Rmc("000000.000", "A", "4800.0059", "N", "01100.0060", "E", "010100"),
                  Vtg("001.0"), "48.000098", "011.000100", "2000-01-01T00:00:00Z", "000.27"},
        ValidCase{"truncated_five_decimals", Rmc("000001.000", "A", "4800.0059", "S", "01100.0060", "W", "010100"),
                  Vtg("003.5"), "-48.00009", "-011.00010", "2000-01-01T00:00:01Z", "000.97"},
        ValidCase{"largest_minutes_north_east", Rmc("010203.000", "A", "8959.9999", "N", "17959.9999", "E", "311221"),
                  Vtg("999.9"), "89.999998", "179.999998", "2021-12-31T01:02:03Z", "277.75"},
        ValidCase{"largest_minutes_south_west", Rmc("010203.000", "A", "8959.9999", "S", "17959.9999", "W", "311221"),
                  Vtg("000.0"), "-89.99999", "-179.99999", "2021-12-31T01:02:03Z", "000.00"},
        ValidCase{"fraction_of_second_unused", Rmc("123519.999", "A", "0000.0000", "N", "00000.0000", "E", "230311"),
                  Vtg("036.0"), "00.000000", "000.000000", "2011-03-23T12:35:19Z", "010.00"},
        // Every range at its edge: the poles and the antimeridian with zero
        // minutes, the last second of a year.
        ValidCase{"edges_of_every_range_north_east", Rmc("235959.000", "A", "9000.0000", "N", "18000.0000", "E", "311299"),
                  Vtg("000.0"), "90.000000", "180.000000", "2099-12-31T23:59:59Z", "000.00"},
        ValidCase{"edges_of_every_range_south_west", Rmc("000000.000", "A", "9000.0000", "S", "18000.0000", "W", "010100"),
                  Vtg("000.0"), "-90.00000", "-180.00000", "2000-01-01T00:00:00Z", "000.00"}),
    [](const ::testing::TestParamInfo<ValidCase>& info) { return std::string(info.param.name); });

TEST_F(Conversion, NorthAfterSouthGetsItsPointsBack) {
  ASSERT_TRUE(Step(kSouthWestRmc, kSouthWestVtg));
  ASSERT_TRUE(Step(kWorkedRmc, kWorkedVtg));
  EXPECT_EQ(buffer_text(OutputInner, 124), Point("48.117300", "011.516666", "2011-03-23T12:35:19Z", "002.83"));
}

struct RefusedCase {
  const char* name;
  std::string rmc;
  std::string vtg;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class ConversionRefused : public Conversion, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ConversionRefused, LeavesTheTemplatesAlone) {
  // Before any fix: the zero texts stay and no fix is recorded.
  EXPECT_FALSE(Step(GetParam().rmc, GetParam().vtg));
  EXPECT_EQ(buffer_text(OutputInner, 124), kZeroPoint);
  EXPECT_EQ(HeaderTime(), "0000-00-00T00:00:00Z");
  EXPECT_EQ(OutputHasFix, 0);

  // After a valid fix: the templates keep it.
  ASSERT_TRUE(Step(kWorkedRmc, kWorkedVtg));
  const std::string point = buffer_text(OutputInner, 124);
  EXPECT_FALSE(Step(GetParam().rmc, GetParam().vtg.empty() ? kWorkedVtg : GetParam().vtg));
  EXPECT_EQ(buffer_text(OutputInner, 124), point);
  EXPECT_EQ(HeaderTime(), "2011-03-23T12:35:19Z");
}

// Overwrites in place, so the columns after `at` do not shift. The checksum keeps its old value;
// the range test below expects sentences changed this way to convert, so the fix step must judge
// the fields alone.
std::string Replace(std::string s, size_t at, const std::string& with) {
  s.replace(at, with.size(), with);
  return s;
}

// Columns of the worked RMC: time 7, status 18, latitude 20, N or S 30, longitude 32, E or W 43,
// date 57, closing comma 63. In vtg_fields_shifted the knots field is one character short and the
// speed one too long, so "234.5" lands on columns 26 to 30 and K on 32 as usual, while the knots
// letter sits at 23 instead of 24. Only a check of the letters and commas tells it apart.
INSTANTIATE_TEST_SUITE_P(
    Sentences, ConversionRefused,
    ::testing::Values(
        RefusedCase{"void_without_position", "$GPRMC,123520.000,V,,,,,,,230311,,,N*48\r\n", kWorkedVtg},
        RefusedCase{"void_with_position",
                    "$GPRMC,170958.972,V,5200.8499,N,00421.7860,E,000.0,000.0,120610,,,N*79\r\n", kWorkedVtg},
        RefusedCase{"start_up_fill", std::string(256, '0'), kWorkedVtg},
        RefusedCase{"ten_character_speed_and_course",
                    "$GPRMC,123519.000,A,4807.0380,N,01131.0000,E,12.5,054.7,230311,,,A*53\r\n", kWorkedVtg},
        RefusedCase{"two_decimals_of_a_second",
                    "$GPRMC,152505.00,A,5547.82113,N,02334.14130,E,0.253,,091209,,,A*7A\r\n", kWorkedVtg},
        RefusedCase{"latitude_hemisphere_letter", Replace(kWorkedRmc, 30, "E"), kWorkedVtg},
        RefusedCase{"longitude_hemisphere_letter", Replace(kWorkedRmc, 43, "N"), kWorkedVtg},
        RefusedCase{"letter_in_minutes", Replace(kWorkedRmc, 27, "O"), kWorkedVtg},
        RefusedCase{"letter_in_date", Replace(kWorkedRmc, 62, "I"), kWorkedVtg},
        RefusedCase{"letter_in_time", Replace(kWorkedRmc, 12, ":"), kWorkedVtg},
        RefusedCase{"latitude_point_missing", Replace(kWorkedRmc, 24, "0"), kWorkedVtg},
        RefusedCase{"longitude_point_missing", Replace(kWorkedRmc, 37, ","), kWorkedVtg},
        RefusedCase{"comma_after_date_missing", Replace(kWorkedRmc, 63, "0"), kWorkedVtg},
        RefusedCase{"line_ends_inside_the_date", kWorkedRmc.substr(0, 60) + "\r\n", kWorkedVtg},
        RefusedCase{"vtg_without_speed", kWorkedRmc, "$GPVTG,,T,,M,,N,,K,N*2C\r\n"},
        RefusedCase{"vtg_other_widths", kWorkedRmc, Sentence("GPVTG,54.7,T,,M,5.5,N,10.2,K,A")},
        RefusedCase{"vtg_tenths_missing", kWorkedRmc, Replace(kWorkedVtg, 30, ",")},
        RefusedCase{"before_the_first_vtg", kWorkedRmc, std::string(256, '0')},
        // Digits out of range.
        RefusedCase{"latitude_above_90", Replace(kWorkedRmc, 20, "91"), kWorkedVtg},
        RefusedCase{"latitude_90_with_minutes", Replace(kWorkedRmc, 20, "90"), kWorkedVtg},
        RefusedCase{"longitude_above_180", Replace(kWorkedRmc, 32, "181"), kWorkedVtg},
        RefusedCase{"longitude_180_with_minutes", Replace(kWorkedRmc, 32, "180"), kWorkedVtg},
        RefusedCase{"latitude_minutes_60", Replace(kWorkedRmc, 22, "60"), kWorkedVtg},
        RefusedCase{"longitude_minutes_75", Replace(kWorkedRmc, 35, "75"), kWorkedVtg},
        RefusedCase{"hour_24", Replace(kWorkedRmc, 7, "24"), kWorkedVtg},
        RefusedCase{"minute_60", Replace(kWorkedRmc, 9, "60"), kWorkedVtg},
        RefusedCase{"second_60", Replace(kWorkedRmc, 11, "60"), kWorkedVtg},
        RefusedCase{"month_13", Replace(kWorkedRmc, 59, "13"), kWorkedVtg},
        RefusedCase{"month_00", Replace(kWorkedRmc, 59, "00"), kWorkedVtg},
        RefusedCase{"day_00", Replace(kWorkedRmc, 57, "00"), kWorkedVtg},
        RefusedCase{"day_32", Replace(kWorkedRmc, 57, "32"), kWorkedVtg},
        // A VTG whose speed digits stand where the layout puts them but whose
        // fields do not.
        RefusedCase{"vtg_fields_shifted", kWorkedRmc, Sentence("GPVTG,054.7,T,,M,05.5,N,1234.5,K,A")},
        RefusedCase{"vtg_point_missing", kWorkedRmc, Replace(kWorkedVtg, 29, "2")},
        RefusedCase{"vtg_speed_unit_not_kmh", kWorkedRmc, Replace(kWorkedVtg, 32, "N")},
        RefusedCase{"vtg_true_course_letter", kWorkedRmc, Replace(kWorkedVtg, 13, "M")},
        RefusedCase{"vtg_magnetic_course_letter", kWorkedRmc, Replace(kWorkedVtg, 16, "T")},
        RefusedCase{"vtg_knots_letter", kWorkedRmc, Replace(kWorkedVtg, 24, "K")},
        RefusedCase{"vtg_magnetic_course_not_empty", kWorkedRmc, Replace(kWorkedVtg, 15, "0")},
        RefusedCase{"vtg_comma_after_kmh_missing", kWorkedRmc, Replace(kWorkedVtg, 31, "0")}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// Every value of each range-checked field, the others held in range: the fix
// is taken exactly when the value is in range, and a trackpoint taken reads as
// a place and a time that exist.
TEST_F(Conversion, EachFieldIsTakenExactlyOverItsRange) {
  struct Field {
    const char* name;
    int at, width, lo, hi;
  };
  const Field fields[] = {{"hour", 7, 2, 0, 23},           {"minute", 9, 2, 0, 59},
                          {"second", 11, 2, 0, 59},        {"latitude_degrees", 20, 2, 0, 90},
                          {"latitude_minutes", 22, 2, 0, 59}, {"longitude_degrees", 32, 3, 0, 180},
                          {"longitude_minutes", 35, 2, 0, 59}, {"day", 57, 2, 1, 31},
                          {"month", 59, 2, 1, 12}};
  // Zero minutes, so that the poles and the antimeridian are in range.
  const std::string base = "$GPRMC,123519.000,A,4800.0000,N,01100.0000,E,005.5,054.7,230311,,,A*65\r\n";
  int taken = 0;
  for (const Field& f : fields) {
    int limit = 1;
    for (int i = 0; i < f.width; ++i) limit *= 10;
    for (int v = 0; v < limit; ++v) {
      std::string digits = std::to_string(v);
      digits.insert(0, f.width - digits.size(), '0');
      OutputHasFix = 0;  // every probe is a first fix
      const bool converted = Step(Replace(base, f.at, digits), kWorkedVtg);
      const bool in_range = v >= f.lo && v <= f.hi;
      ASSERT_EQ(converted, in_range) << f.name << " " << digits;
      if (!converted) continue;
      ++taken;
      const std::string point = buffer_text(OutputInner, 124);
      const double lat = std::stod(point.substr(15, 9)), lon = std::stod(point.substr(31, 10));
      EXPECT_LE(lat, 90.0) << f.name << " " << digits;
      EXPECT_LE(lon, 180.0) << f.name << " " << digits;
      const std::string time = point.substr(55, 19);
      auto field = [&](int at) { return std::stoi(time.substr(at, 2)); };
      EXPECT_TRUE(field(5) >= 1 && field(5) <= 12 && field(8) >= 1 && field(8) <= 31 && field(11) <= 23 &&
                  field(14) <= 59 && field(17) <= 59)
          << time;
    }
  }
  EXPECT_EQ(taken, 24 + 60 + 60 + 91 + 60 + 181 + 60 + 31 + 12);
}

TEST_F(Conversion, NewFixIsDecidedByTheWholeDateAndTime) {
  struct Epoch {
    const char* time;
    const char* date;
    bool converted;
  };
  // A receiver reporting every ten seconds, repeats, and a new day at the same time.
  const Epoch epochs[] = {
      {"123500.000", "230311", true},  {"123500.000", "230311", false}, {"123500.500", "230311", false},
      {"123510.000", "230311", true},  {"123520.000", "230311", true},  {"123520.000", "240311", true},
      {"133520.000", "240311", true},  {"133520.000", "240311", false}, {"133521.000", "240311", true},
  };
  for (const Epoch& e : epochs) {
    const std::string rmc = Rmc(e.time, "A", "4807.0380", "N", "01131.0000", "E", e.date);
    EXPECT_EQ(Step(rmc, kWorkedVtg), e.converted) << e.time << " " << e.date;
    EXPECT_EQ(buffer_text(OutputInner + 66, 8), std::string(e.time, 2) + ":" + std::string(e.time + 2, 2) + ":" +
                                           std::string(e.time + 4, 2));
  }
}

// The day against the length of its month, leap years included: with the
// century fixed at 20, every year divisible by 4 is one. A day the month does
// not have makes no trackpoint (it would be no xs:dateTime).
struct DateCase {
  const char* ddmmyy;
  bool exists;
};

void PrintTo(const DateCase& c, std::ostream* os) { *os << c.ddmmyy; }

class ConversionDate : public Conversion, public ::testing::WithParamInterface<DateCase> {};

TEST_P(ConversionDate, ConvertsOnlyDaysTheMonthHas) {
  const DateCase& c = GetParam();
  const std::string date = c.ddmmyy;
  EXPECT_EQ(Step(Rmc("123519.000", "A", "4807.0380", "N", "01131.0000", "E", date), kWorkedVtg), c.exists);
  if (c.exists) {
    EXPECT_EQ(HeaderTime(), "20" + date.substr(4, 2) + "-" + date.substr(2, 2) + "-" + date.substr(0, 2) + "T12:35:19Z");
  } else {
    EXPECT_EQ(HeaderTime(), "0000-00-00T00:00:00Z");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Days, ConversionDate,
    ::testing::Values(DateCase{"310211", false}, DateCase{"300211", false}, DateCase{"290211", false},
                      DateCase{"310411", false}, DateCase{"310611", false}, DateCase{"310911", false},
                      DateCase{"311111", false}, DateCase{"290299", false}, DateCase{"300212", false},
                      DateCase{"280211", true}, DateCase{"290212", true}, DateCase{"290200", true},
                      DateCase{"290296", true}, DateCase{"300411", true}, DateCase{"310111", true},
                      DateCase{"310311", true}, DateCase{"310511", true}, DateCase{"310711", true},
                      DateCase{"310811", true}, DateCase{"311011", true}, DateCase{"311211", true},
                      DateCase{"300911", true}),
    [](const ::testing::TestParamInfo<DateCase>& info) {
      return std::string(info.param.exists ? "day_" : "no_day_") + info.param.ddmmyy;
    });

// The clock part, 00:00:00, equals the zero text of the template, so a test that only compared
// times would take this fix for a repeat.
TEST_F(Conversion, TheFirstValidFixIsNewWhateverItsTime) {
  // Midnight of the first day still counts: nothing was converted before.
  EXPECT_TRUE(Step(Rmc("000000.000", "A", "4807.0380", "N", "01131.0000", "E", "010100"), kWorkedVtg));
  EXPECT_EQ(HeaderTime(), "2000-01-01T00:00:00Z");
}

// The pairing of a fix with its VTG, one receiver store at a time with a pass
// of the fix step after each: 'R' an RMC, 'V' a VTG, 'r' and 'v' the same
// without a pass (two stores within one pass of the main loop, as at 8 MHz),
// 'P' a pass alone; after each pass, whether a conversion happened and, if
// so, the time and speed it wrote. The link is sending trackpoints, so that a
// conversion waits for the link to take it (which the test does at once).
struct ReceiverStore {
  // The type picks the buffer and decides whether RxStoredRMC moves as well; the line itself is
  // not inspected for it.
  char type;
  std::string line;
  const char* converted;  // "hh:mm:ss speed", or nullptr
};

struct PairingCase {
  const char* name;
  std::vector<ReceiverStore> stores;
};

void PrintTo(const PairingCase& c, std::ostream* os) { *os << c.name; }

class ConversionPairing : public Conversion, public ::testing::WithParamInterface<PairingCase> {};

TEST_P(ConversionPairing, ConvertsEachFixOnceWithItsOwnVtgOrTheOneTheReceiversOrderGivesIt) {
  OutputState = LinkState::SendingPoint;
  for (const ReceiverStore& st : GetParam().stores) {
    SCOPED_TRACE(std::string(1, st.type) + " " + st.line);
    if (st.type != 'P') Receive(static_cast<char>(std::toupper(st.type)), st.line);
    if (st.type == 'r' || st.type == 'v') continue;
    OutputPointPending = 0;
    test::RunOnChip([] { Fix_Step(); });
    ASSERT_EQ(OutputPointPending != 0, st.converted != nullptr);
    if (st.converted != nullptr) {
      EXPECT_EQ(buffer_text(OutputInner + 66, 8) + " " + buffer_text(OutputInner + 95, 6), st.converted);
    }
  }
}

// The four sentences that follow are told apart by course and knots: a VTG agrees with an RMC when
// it repeats both. kAt20Half names the same second as kAt20.
const std::string kAt19 = Rmc("123519.000", "A", "4807.0380", "N", "01131.0000", "E", "230311", "005.5,054.7");
const std::string kAt20 = Rmc("123520.000", "A", "4807.0380", "N", "01131.0000", "E", "230311", "019.4,090.0");
const std::string kAt20Half = Rmc("123520.500", "A", "4807.0380", "N", "01131.0000", "E", "230311", "019.4,090.0");
const std::string kVtg19 = Sentence("GPVTG,054.7,T,,M,005.5,N,010.2,K,A");   // agrees with kAt19
const std::string kVtg20 = Sentence("GPVTG,090.0,T,,M,019.4,N,036.0,K,A");   // agrees with kAt20
// Agrees with neither RMC but has a usable speed: 1.8 km/h / 3.6 = 0.50 m/s, so "000.50" in an
// expected text shows that this VTG was used as the fallback.
const std::string kVtgOther = Sentence("GPVTG,180.0,T,,M,001.0,N,001.8,K,A");
const std::string kVtgEmpty = Sentence("GPVTG,,T,,M,,N,,K,N");

// A ride second by second for the receiver's order: each second's RMC with
// its knots and course, and VTG sentences that agree with it or do not.
std::string RmcAt(const char* second, const char* knotsCourse) {
  return Rmc(std::string("1235") + second + ".000", "A", "4807.0380", "N", "01131.0000", "E", "230311", knotsCourse);
}
std::string VtgOf(const char* course, const char* knots, const char* kmh) {
  return Sentence(std::string("GPVTG,") + course + ",T,,M," + knots + ",N," + kmh + ",K,A");
}
const std::string kRmc12 = RmcAt("12", "005.5,054.7");
const std::string kVtg12 = VtgOf("054.7", "005.5", "010.2");    // agrees: 002.83 m/s
const std::string kRmc13 = RmcAt("13", "009.9,060.0");
const std::string kVtg13 = VtgOf("061.0", "009.8", "018.3");    // its own, but does not agree: 005.08
const std::string kRmc14 = RmcAt("14", "013.2,070.0");
const std::string kVtg14 = VtgOf("070.0", "013.2", "024.4");    // agrees: 006.77
const std::string kVtg14Off = VtgOf("071.0", "013.1", "018.3");  // its own, but does not agree: 005.08
const std::string kRmc13Still = RmcAt("13", "005.5,054.7");     // speed and course as at 12
const std::string kRmc15 = RmcAt("15", "013.2,070.0");

INSTANTIATE_TEST_SUITE_P(
    Orders, ConversionPairing,
    ::testing::Values(
        PairingCase{"vtg_after_its_rmc",
                    {{'V', kVtgOther, nullptr}, {'R', kAt19, nullptr}, {'V', kVtg19, "12:35:19 002.83"},
                     {'V', kVtg19, nullptr}}},
        PairingCase{"vtg_before_its_rmc", {{'V', kVtg19, nullptr}, {'R', kAt19, "12:35:19 002.83"}}},
        PairingCase{"no_agreeing_vtg_by_the_next_rmc",
                    {{'R', kAt19, nullptr}, {'V', kVtgOther, nullptr}, {'R', kAt20, "12:35:19 000.50"},
                     {'V', kVtg20, "12:35:20 010.00"}}},
        PairingCase{"no_usable_vtg_by_the_next_rmc_drops_the_fix",
                    {{'V', kVtgEmpty, nullptr}, {'R', kAt19, nullptr}, {'R', kAt20, nullptr},
                     {'V', kVtg20, "12:35:20 010.00"}}},
        PairingCase{"the_next_rmc_of_the_same_second",
                    {{'V', kVtgOther, nullptr}, {'R', kAt20, nullptr}, {'R', kAt20Half, "12:35:20 000.50"},
                     {'V', kVtg20, nullptr}}},
        // A receiver that sends each epoch's VTG first: a fix whose own VTG
        // does not agree with it is converted with that one, not with the
        // next epoch's, held when the next RMC comes.
        PairingCase{"vtg_first_receiver_falls_back_to_the_vtg_before_its_rmc",
                    {{'V', kVtg12, nullptr},
                     {'R', kRmc12, "12:35:12 002.83"},
                     {'V', kVtg13, nullptr},
                     {'R', kRmc13, nullptr},
                     {'V', kVtg14, nullptr},
                     {'R', kRmc14, "12:35:13 005.08"},
                     {'P', "", "12:35:14 006.77"}}},
        // And one that sends it after: the first VTG after the RMC, even when
        // the next epoch's RMC and VTG are both in by the next pass.
        PairingCase{"rmc_first_receiver_falls_back_to_the_vtg_after_its_rmc",
                    {{'R', kRmc12, nullptr},
                     {'V', kVtg12, "12:35:12 002.83"},
                     {'R', kRmc13, nullptr},
                     {'V', kVtg13, nullptr},
                     {'r', kRmc14, nullptr},
                     {'V', kVtg14, "12:35:13 005.08"},
                     {'P', "", "12:35:14 006.77"}}},
        // Standing still, an RMC-first receiver's previous VTG agrees with the
        // next RMC too: that shows no order, and the order the moving pairs
        // showed still gives a later fix its VTG.
        PairingCase{"a_repeated_vtg_shows_no_order",
                    {{'R', kRmc12, nullptr},
                     {'V', kVtg12, "12:35:12 002.83"},
                     {'R', kRmc13Still, "12:35:13 002.83"},
                     {'V', kVtg12, nullptr},
                     {'R', kRmc14, nullptr},
                     {'V', kVtg14Off, nullptr},
                     {'R', kRmc15, "12:35:14 005.08"}}},
        PairingCase{"a_void_rmc_is_the_next_rmc",
                    {{'R', kAt19, nullptr},
                     {'V', kVtgOther, nullptr},
                     {'R', "$GPRMC,123520.000,V,,,,,,,230311,,,N*48\r\n", "12:35:19 000.50"}}}),
    [](const ::testing::TestParamInfo<PairingCase>& info) { return std::string(info.param.name); });

TEST_F(Conversion, CopiesTheSentencesOfOneMoment) {
  Store(RxBufferRMC, kWorkedRmc);
  Store(RxBufferVTG, kWorkedVtg);
  RxStoredRMC = 7;
  test::RunOnChip([&] {
    Fix_TakeSnapshot();
    // A newer pair stored after the copy does not reach it.
    Store(RxBufferRMC, kSouthWestRmc);
    Store(RxBufferVTG, kSouthWestVtg);
    RxStoredRMC = 8;
  });
  EXPECT_EQ(buffer_text(NextRMC, 64), kWorkedRmc.substr(0, 64));
  EXPECT_EQ(buffer_text(NextVTG, 33), kWorkedVtg.substr(0, 33));
  EXPECT_EQ(NextStoredRMC, 7u);
}

}  // namespace
}  // namespace trekbox::test
