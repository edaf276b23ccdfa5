#include "document_invariants.h"

#include <libxml/parser.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <tuple>

#include "nmea_line.h"  // the longest line the receiver keeps

namespace trekbox::test {

// The wire's texts written out again rather than taken from the firmware's
// src/gpx_templates.h: a change to the firmware's bytes then fails the checks
// instead of changing what they expect.
#define WIRES_HEADER                                                                         \
  "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"no\" ?>\r\n"                      \
  "<gpx xmlns=\"http://www.topografix.com/GPX/1/1\" creator=\"GPS\" version=\"1.1\""        \
  " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""                                \
  " xsi:schemaLocation=\"http://www.topografix.com/GPX/1/1"                                 \
  " http://www.topografix.com/GPX/1/1/gpx.xsd\">\r\n"                                       \
  " <metadata>\r\n"                                                                         \
  "  <time>0000-00-00T00:00:00Z</time>\r\n"                                                 \
  " </metadata>\r\n"                                                                        \
  " <trk>\r\n"                                                                              \
  "  <trkseg>\r\n"
#define WIRES_POINT                                      \
  "   <trkpt lat=\"00.000000\" lon=\"000.000000\">\r\n" \
  "    <time>0000-00-00T00:00:00Z</time>\r\n"           \
  "    <speed>000.00</speed>\r\n"                       \
  "   </trkpt>\r\n"
#define WIRES_FOOTER "  </trkseg>\r\n </trk>\r\n</gpx>"

const std::string_view kHeaderText{WIRES_HEADER, sizeof(WIRES_HEADER) - 1};
const std::string_view kPointText{WIRES_POINT, sizeof(WIRES_POINT) - 1};
const std::string_view kFooterText{WIRES_FOOTER, sizeof(WIRES_FOOTER) - 1};
static_assert(sizeof(WIRES_HEADER) - 1 == 369 && sizeof(WIRES_POINT) - 1 == 124 &&
              sizeof(WIRES_FOOTER) - 1 == 28);

namespace {

constexpr size_t kLat = 15, kLon = 31, kSpeed = 95;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
int digit_value(char c) { return c - '0'; }
int number_at(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + digit_value(s[at + i]);
  return v;
}

std::string seconds_text(Picos t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f s", simchip::to_seconds(t));
  return buf;
}

// ---- the receiver: NMEA lines as the firmware must frame and accept them ----

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The line (CR LF included) ends in "*hh" with hh the XOR of the characters
// between "$" and the first "*".
bool checksum_sound(std::string_view line) {
  const size_t star = line.find('*');
  if (star == std::string_view::npos || star + 5 != line.size()) return false;
  const int hi = hex_value(line[star + 1]), lo = hex_value(line[star + 2]);
  if (hi < 0 || lo < 0) return false;
  uint8_t sum = 0;
  for (size_t i = 1; i < star; ++i) sum ^= static_cast<uint8_t>(line[i]);
  return sum == (hi << 4 | lo);
}

bool digits_at(std::string_view s, std::initializer_list<size_t> at) {
  for (size_t i : at) {
    if (i >= s.size() || !is_digit(s[i])) return false;
  }
  return true;
}
bool chars_at(std::string_view s, std::initializer_list<size_t> at, char c) {
  for (size_t i : at) {
    if (i >= s.size() || s[i] != c) return false;
  }
  return true;
}

// The digits of a $GPRMC in the fixed-width layout that a trackpoint is made of.
bool rmc_digits_sound(std::string_view s) {
  return digits_at(s, {7, 8, 9, 10, 11, 12, 20, 21, 22, 23, 25, 26, 27, 28, 32, 33, 34, 35, 36, 38, 39, 40, 41,
                      57, 58, 59, 60, 61, 62});
}

// A $GPRMC in the fixed-width layout with a valid status and every field in range.
bool rmc_is_fix(std::string_view s) {
  if (!rmc_digits_sound(s)) return false;
  if (!chars_at(s, {6, 17, 19, 29, 31, 42, 44, 56, 63}, ',') || !chars_at(s, {24, 37}, '.')) return false;
  if (s[18] != 'A' || (s[30] != 'N' && s[30] != 'S') || (s[43] != 'E' && s[43] != 'W')) return false;
  const int lat_deg = number_at(s, 20, 2), lat_min = number_at(s, 22, 2), lat_frac = number_at(s, 25, 4);
  const int lon_deg = number_at(s, 32, 3), lon_min = number_at(s, 35, 2), lon_frac = number_at(s, 38, 4);
  if (lat_deg > 90 || (lat_deg == 90 && (lat_min != 0 || lat_frac != 0)) || lat_min >= 60) return false;
  if (lon_deg > 180 || (lon_deg == 180 && (lon_min != 0 || lon_frac != 0)) || lon_min >= 60) return false;
  if (number_at(s, 7, 2) >= 24 || number_at(s, 9, 2) >= 60 || number_at(s, 11, 2) >= 60) return false;
  const int day = number_at(s, 57, 2), month = number_at(s, 59, 2);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// A $GPVTG in the fixed-width layout: ddd.d,T,,M,ddd.d,N,ddd.d,K.
bool vtg_usable(std::string_view s) {
  return digits_at(s, {26, 27, 28, 30}) && chars_at(s, {6, 12, 14, 15, 17, 23, 25, 31}, ',') &&
         chars_at(s, {29}, '.') && chars_at(s, {13}, 'T') && chars_at(s, {16}, 'M') &&
         chars_at(s, {24}, 'N') && chars_at(s, {32}, 'K');
}

bool vtg_agrees(std::string_view rmc, std::string_view vtg) {
  return rmc.substr(45, 5) == vtg.substr(18, 5) && rmc.substr(51, 5) == vtg.substr(7, 5);
}

std::string decimals_text(int value, int digits) {
  std::string s(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    s[static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return s;
}

// Decimal degrees of a coordinate in the fixed width: DD.dddddd north or east,
// -DD.ddddd south or west, truncated.
std::string coordinate_text(std::string_view s, size_t deg_at, size_t deg_width, bool negative) {
  const size_t m = deg_at + deg_width;
  const int ten_thousandths = number_at(s, m, 2) * 10000 + number_at(s, m + 3, 4);  // of a minute
  std::string out = negative ? "-" : "";
  out += s.substr(deg_at, deg_width);
  out += '.';
  out += negative ? decimals_text(ten_thousandths / 6, 5) : decimals_text(ten_thousandths * 10 / 6, 6);
  return out;
}

std::string point_position(std::string_view rmc) {
  return coordinate_text(rmc, 20, 2, rmc[30] == 'S') + "\" lon=\"" + coordinate_text(rmc, 32, 3, rmc[43] == 'W');
}

std::string fix_time_text(std::string_view s) {
  std::string t = "20";
  t += s.substr(61, 2);
  t += '-';
  t += s.substr(59, 2);
  t += '-';
  t += s.substr(57, 2);
  t += 'T';
  t += s.substr(7, 2);
  t += ':';
  t += s.substr(9, 2);
  t += ':';
  t += s.substr(11, 2);
  return t;
}

// Metres per second with two decimals from the km/h field, truncated.
std::string speed_text(std::string_view vtg) {
  const int tenths = number_at(vtg, 26, 3) * 10 + digit_value(vtg[30]);
  const int cm_per_s = tenths * 100 / 36;
  return decimals_text(cm_per_s / 100, 3) + "." + decimals_text(cm_per_s % 100, 2);
}

struct Line {
  std::string text;
  Picos end;
  size_t first;  // the index of its "$" in WireLog::gps; its bytes follow it there
};

// A $GPRMC the receiver stores: ExpectedFix::rmc_index counts these.
bool is_stored_rmc(const Line& l) { return checksum_sound(l.text) && l.text.compare(0, 6, "$GPRMC") == 0; }

// The complete lines the chip must see: 7-bit bytes, a "$" begins a line, CR
// LF ends it; a line with an opaque byte, or too long for the receiver, is none.
std::vector<Line> line_frames(const std::vector<GpsByte>& gps) {
  std::vector<Line> lines;
  std::string line;
  size_t first = 0;
  bool sound = true;
  for (size_t i = 0; i < gps.size(); ++i) {
    const GpsByte& g = gps[i];
    const char c = static_cast<char>(g.byte & 0x7F);
    if (!g.clean) {
      sound = false;
      line.clear();
      continue;
    }
    if (c == '$') {
      line.assign(1, c);
      first = i;
      sound = true;
      continue;
    }
    line.push_back(c);
    if (line.size() >= 2 && line[line.size() - 2] == '\r' && c == '\n') {
      if (sound && line.size() <= static_cast<size_t>(kRxLineMax) && line[0] == '$')
        lines.push_back(Line{line, g.end, first});
      line.clear();
      sound = true;
    } else if (line.size() > static_cast<size_t>(kRxLineMax)) {
      sound = false;
    }
  }
  return lines;
}

}  // namespace

ReceiverView read_receiver(const WireLog& log) {
  ReceiverView view;
  const std::vector<Line> lines = line_frames(log.gps);
  view.lines = lines.size();

  struct Vtg {
    std::string text;
    Picos end;
    bool usable;
  };
  struct Rmc {
    std::string text;
    Picos end;
  };
  std::vector<Vtg> vtgs;
  std::vector<Rmc> rmcs;
  for (const Line& l : lines) {
    if (!checksum_sound(l.text)) continue;
    const std::string_view head = std::string_view(l.text).substr(0, 6);
    if (is_stored_rmc(l)) {
      rmcs.push_back(Rmc{l.text, l.end});
      view.rmc_stored.push_back({l.end, l.text.size() > 18 && l.text[18] == 'A'});
    } else if (head == "$GPVTG") {
      vtgs.push_back(Vtg{l.text, l.end, vtg_usable(l.text)});
    }
  }
  // The main loop looks at the stored sentences once a pass: one replaced by
  // the next of its type sooner than that may go unseen. At the receiver's
  // rate a sentence lasts tens of milliseconds, far longer than a pass; on
  // links sped up in the harness it need not.

  // The speed a held $GPVTG gives at time t: the latest stored before t;
  // nullopt if that one is not usable, or before any (the start-up fill of
  // the buffer is no sentence).
  auto held_at = [&](Picos t) -> std::optional<std::string> {
    const Vtg* held = nullptr;
    for (const Vtg& v : vtgs) {
      if (v.end <= t) held = &v;
    }
    if (held == nullptr) return std::nullopt;
    if (!held->usable) return std::nullopt;
    return speed_text(held->text);
  };

  std::string last_key;
  std::optional<size_t> head;  // the new fix the latest repeats belong to
  for (size_t k = 0; k < rmcs.size(); ++k) {
    const Rmc& r = rmcs[k];
    if (!rmc_is_fix(r.text)) continue;
    ExpectedFix f;
    f.rmc_index = k;
    f.rmc_end = r.end;
    f.position = point_position(r.text);
    f.time = fix_time_text(r.text);
    f.key = r.text.substr(57, 6) + r.text.substr(7, 6);
    f.new_fix = f.key != last_key;
    last_key = f.key;
    f.earliest = r.end;
    const Picos previous = k > 0 ? rmcs[k - 1].end : 0;
    // The next $GPRMC's end, if there is one (a flag and a value: GCC 12 warns
    // falsely of an optional read uninitialized in an optimised build).
    const bool has_next = k + 1 < rmcs.size();
    const Picos next = has_next ? rmcs[k + 1].end : 0;
    const bool rmc_seen = !has_next || next >= r.end + log.loop_latency;
    // A $GPVTG that agrees counts when the fix could pair with it: held when
    // the $GPRMC came, or arriving after it, and held for a pass of the loop.
    for (size_t i = 0; i < vtgs.size(); ++i) {
      const Vtg& v = vtgs[i];
      if (!v.usable || v.end <= previous || (has_next && v.end > next) || !vtg_agrees(r.text, v.text)) continue;
      const Picos replaced = i + 1 < vtgs.size() ? vtgs[i + 1].end : log.end + log.loop_latency;
      if (replaced < std::max(v.end, r.end) + log.loop_latency) continue;
      f.own_speeds.push_back(speed_text(v.text));
      f.own_speed_ends.push_back(v.end);
    }
    std::optional<Picos> ready;
    for (Picos e : f.own_speed_ends) {
      if (!ready) ready = std::max(e, r.end);
    }
    // Any $GPVTG held from a pass before this $GPRMC to a pass after the next
    // may give the speed when none of its own epoch was seen.
    for (Picos at : {r.end - log.loop_latency, r.end}) {
      if (const auto s = held_at(at)) f.held_speeds.push_back(*s);
    }
    for (const Vtg& v : vtgs) {
      if (v.usable && v.end > r.end - log.loop_latency && (!has_next || v.end <= next + log.loop_latency))
        f.held_speeds.push_back(speed_text(v.text));
    }
    // Without one it falls back on the $GPVTG held once the next $GPRMC is
    // in, read at a pass up to a loop latency later: it must have been
    // converted only if every $GPVTG held over that stretch is usable (one
    // replaced by an unusable one may be all the firmware saw).
    auto usable_over = [&](Picos a, Picos b) {
      if (!held_at(a)) return false;
      for (const Vtg& v : vtgs) {
        if (v.end > a && v.end <= b && !v.usable) return false;
      }
      return true;
    };
    if (!ready && has_next && usable_over(next, next + log.loop_latency)) ready = next;
    if (ready && rmc_seen) f.deadline = *ready + log.loop_latency;
    // A repeat of the same second is no new fix, but until one is converted
    // the firmware may take any of the repeats (one the loop never saw among
    // them): the second is due by the first repeat's deadline, and a
    // trackpoint whose sentence is not known may have the speed of any.
    if (!f.new_fix && head) {
      ExpectedFix& h = view.fixes[*head];
      h.repeat_speeds.insert(h.repeat_speeds.end(), f.own_speeds.begin(), f.own_speeds.end());
      h.repeat_speeds.insert(h.repeat_speeds.end(), f.held_speeds.begin(), f.held_speeds.end());
      if (!h.deadline) h.deadline = f.deadline;
    }
    if (f.new_fix) head = view.fixes.size();
    view.fixes.push_back(std::move(f));
  }
  return view;
}

namespace {

// ---- the host stream: documents and their parts ----

enum class Kind { Header, Point, Footer };

struct Part {
  Kind kind;
  size_t first;  // index of its first byte in the received stream
  size_t length;
  bool complete;
  Picos t_first, t_last;
  std::string text;
};

struct Document {
  Part header;
  std::vector<Part> points;
  std::optional<Part> footer;
  Picos begun() const { return header.t_first; }
  bool complete() const { return footer && footer->complete; }
};

PointText text_of(const Part& p) {
  return PointText{p.text.substr(kLat, kLon + 10 - kLat), p.text.substr(kPointTimeAt, 19)};
}

bool time_field_byte(char template_char, char c) {
  return template_char == '0' ? is_digit(c) : c == template_char;
}

// Byte i of a trackpoint is what the template allows there, given the bytes before it.
bool point_byte_ok(const std::string& text, size_t i) {
  const char c = text[i];
  const char t = kPointText[i];
  auto coordinate = [&](size_t at, size_t width) {
    // width whole-degree digits, a point, decimals; or "-" first and one decimal fewer.
    const size_t j = i - at;
    if (j == 0) return c == '-' || is_digit(c);
    const bool negative = text[at] == '-';
    const size_t point = negative ? width + 1 : width;
    return j == point ? c == '.' : is_digit(c);
  };
  if (i >= kLat && i < kLat + 9) return coordinate(kLat, 2);
  if (i >= kLon && i < kLon + 10) return coordinate(kLon, 3);
  if (i >= kPointTimeAt && i < kPointTimeAt + 19) return time_field_byte(t, c);
  if (i >= kSpeed && i < kSpeed + 6) return time_field_byte(t, c);
  return c == t;
}

bool header_byte_ok(char c, size_t i) {
  if (i >= kHeaderTimeAt && i < kHeaderTimeAt + 19) return time_field_byte(kHeaderText[i], c);
  return c == kHeaderText[i];
}

struct Stream {
  std::vector<Document> documents;
  std::optional<Breach> broken;  // the first byte that fits no document
};

Stream parse_stream(const std::vector<HostByte>& rx) {
  Stream s;
  size_t p = 0;
  auto part = [&](Kind kind, size_t n) {
    Part pt{kind, p, 0, false, rx[p].time, rx[p].time, {}};
    for (size_t i = 0; i < n && p + i < rx.size(); ++i) {
      pt.text.push_back(static_cast<char>(rx[p + i].byte));
      pt.t_last = rx[p + i].time;
    }
    pt.length = pt.text.size();
    pt.complete = pt.length == n;
    return pt;
  };
  auto fail = [&](size_t at, const std::string& what) {
    s.broken = Breach{rx[at].time, what + " (byte " + std::to_string(at) + " of the stream, value " +
                                       std::to_string(rx[at].byte) + ")"};
  };
  while (p < rx.size()) {
    Part h = part(Kind::Header, kHeaderText.size());
    for (size_t i = 0; i < h.length; ++i) {
      if (!header_byte_ok(h.text[i], i)) {
        fail(p + i, s.documents.empty() || s.documents.back().complete()
                        ? "a byte outside any document or a header of another shape"
                        : "header byte " + std::to_string(i) + " out of shape");
        return s;
      }
    }
    p += h.length;
    s.documents.push_back(Document{h, {}, std::nullopt});
    Document& d = s.documents.back();
    if (!h.complete) return s;
    while (p < rx.size()) {
      // "  </trkseg>" or "   <trkpt": the third byte tells them apart.
      const bool footer = p + 2 < rx.size() && rx[p + 2].byte == '<';
      if (footer) {
        Part f = part(Kind::Footer, kFooterText.size());
        for (size_t i = 0; i < f.length; ++i) {
          if (f.text[i] != kFooterText[i]) {
            fail(p + i, "footer byte " + std::to_string(i) + " out of shape");
            return s;
          }
        }
        p += f.length;
        d.footer = f;
        break;
      }
      Part pt = part(Kind::Point, kPointText.size());
      for (size_t i = 0; i < pt.length; ++i) {
        if (!point_byte_ok(pt.text, i)) {
          fail(p + i, "trackpoint byte " + std::to_string(i) + " out of shape");
          return s;
        }
      }
      p += pt.length;
      d.points.push_back(pt);
    }
  }
  return s;
}

bool is_well_formed(const std::string& text) {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "track.gpx", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return false;
  xmlFreeDoc(doc);
  return true;
}

enum class Cmd { Go, Pause, End };
struct Command {
  Cmd cmd;
  Picos t;
};

std::vector<Command> commands_of(const std::vector<HostByte>& sent) {
  std::vector<Command> cmds;
  for (const HostByte& b : sent) {
    switch (b.byte) {
      case 'g': case 'G': cmds.push_back({Cmd::Go, b.time}); break;
      case 'p': case 'P': cmds.push_back({Cmd::Pause, b.time}); break;
      case 'e': case 'E': cmds.push_back({Cmd::End, b.time}); break;
      default: break;
    }
  }
  return cmds;
}

// Level of a lamp over [a, b): nullopt when it held `level` throughout, else
// a time at which it did not.
std::optional<Picos> lamp_differs(const std::vector<LampEdge>& edges, int pin, Picos a, Picos b,
                                 bool level) {
  bool now = false;
  for (const LampEdge& e : edges) {
    if (e.pin != pin) continue;
    if (e.time <= a) {
      now = e.level;
      continue;
    }
    if (e.time >= b) break;
    if (now != level) return a;
    now = e.level;
    if (now != level) return e.time;
  }
  if (now != level) return a;
  return std::nullopt;
}

class Checker {
 public:
  Checker(const WireLog& log, const Provenance* provenance, DocumentReport& report)
      : log_(log),
        provenance_(provenance),
        report_(report),
        ch_(log.host_char),
        margin_(3 * log.host_char + log.host_char / 2) {}

  void run() {
    if (log_.halted) breach(log_.end, "the core halted in " + log_.halt_site);
    for (const std::string& f : log_.chip_faults) breach(0, "chip fault: " + f);
    if (log_.gps_overruns != 0)
      breach(log_.end, std::to_string(log_.gps_overruns) + " GPS bytes lost to an overrun");
    for (const HostByte& b : log_.host_received) {
      if (!b.framing_ok) {
        breach(b.time, "a host byte with a framing error");
        break;
      }
    }
    rx_ = read_receiver(log_);
    for (const ExpectedFix& f : rx_.fixes) report_.fixes += f.new_fix ? 1 : 0;
    cmds_ = commands_of(log_.host_sent);

    Stream stream = parse_stream(log_.host_received);
    if (stream.broken) {
      report_.breaches.push_back(*stream.broken);
      cut_ = stream.broken->at;  // what follows a broken byte is not judged
    }
    report_.documents = stream.documents.size();
    Picos idle_from = 0;
    for (const Document& d : stream.documents) {
      check_idle_lamps(idle_from, d.begun() - margin_);
      check_document(d, idle_from);
      idle_from = d.complete() ? d.footer->t_last : log_.end;
    }
    if (!stream.broken) check_idle_lamps(idle_from, cut_);
    check_idle_starts(stream);
    check_fix_lamp();
  }

 private:
  void breach(Picos at, std::string what) { report_.breaches.push_back(Breach{at, std::move(what)}); }

  // The fixes a trackpoint may carry: every one at or after `from` with its
  // position and time, reported before the point began, in order. The text
  // names no sentence: a $GPRMC and a later one of the same second and place
  // (a sentence repeated, or one with another field the firmware does not
  // copy) give the same trackpoint. Which of them the firmware converted is
  // what a traced run tells (the provenance); without it the point is judged
  // against each in turn and stands when one of them explains it, so that no
  // verdict rests on a guess.
  std::vector<size_t> candidates(const Part& p, size_t from) const {
    const PointText text = text_of(p);
    std::vector<size_t> out;
    for (size_t j = from; j < rx_.fixes.size(); ++j) {
      const ExpectedFix& f = rx_.fixes[j];
      if (f.rmc_end >= p.t_first) break;
      if (f.position == text.position && f.time == text.time) out.push_back(j);
    }
    return out;
  }

  // What the provenance says of the point's sentence.
  struct Traced {
    bool traced = false;        // the provenance names the point's sentence, or none
    std::optional<size_t> fix;  // the fix among `js` it carries; none: a breach, reported
  };
  Traced traced_fix(const Part& p, const std::vector<size_t>& js) {
    if (provenance_ == nullptr) return {};
    const auto it = provenance_->find(p.first);
    if (it == provenance_->end()) return {};
    ++report_.traced_points;
    const std::string named = "trackpoint " + p.text.substr(kLat, 26) + " " + p.text.substr(kPointTimeAt, 19);
    if (!it->second) {
      breach(p.t_first, named + " carries the position of no single $GPRMC");
      return {true, std::nullopt};
    }
    for (size_t j : js) {
      if (rx_.fixes[j].rmc_index == *it->second) return {true, j};
    }
    for (size_t j = 0; j < rx_.fixes.size(); ++j) {
      const ExpectedFix& f = rx_.fixes[j];
      if (f.rmc_index != *it->second) continue;
      const PointText text = text_of(p);
      breach(p.t_first, named + " carries the fix of " + f.time + ", which " +
                            (f.position != text.position || f.time != text.time ? "has another text"
                             : f.rmc_end >= p.t_first                           ? "arrived after it began"
                                                                                : "goes back in time"));
      return {true, std::nullopt};
    }
    breach(p.t_first, named + " carries $GPRMC " + std::to_string(*it->second) + ", which is no fix");
    return {true, std::nullopt};
  }

  // The new fix a run of repeats of one second belongs to (itself if new).
  size_t head_of(size_t j) const {
    while (j > 0 && !rx_.fixes[j].new_fix) --j;
    return j;
  }

  // The latest fix that must have been converted by t.
  std::optional<size_t> latest_converted_by(Picos t) const {
    std::optional<size_t> latest;
    for (size_t j = 0; j < rx_.fixes.size(); ++j) {
      const ExpectedFix& f = rx_.fixes[j];
      if (f.new_fix && f.deadline && *f.deadline < t) latest = j;
    }
    return latest;
  }

  void check_header_time(const Document& d) {
    if (d.header.length <= kHeaderTimeAt + 18) return;
    const std::string time = d.header.text.substr(kHeaderTimeAt, 19);
    const Picos t = log_.host_received[d.header.first + kHeaderTimeAt].time;
    const auto latest = latest_converted_by(t - margin_);
    if (time == "0000-00-00T00:00:00") {
      if (latest) breach(t, "header time zero after the fix of " + rx_.fixes[*latest].time);
      return;
    }
    bool found = false;
    for (size_t j = latest.value_or(0); j < rx_.fixes.size(); ++j) {
      const ExpectedFix& f = rx_.fixes[j];
      if (f.rmc_end >= t) break;
      if (f.new_fix && f.time == time) found = true;
    }
    if (!found) breach(t, "header time " + time + " is not the latest fix converted");
  }

  // Both link lamps dark over an idle stretch.
  void check_idle_lamps(Picos from, Picos to) {
    if (from + log_.loop_latency >= to) return;
    for (int pin : {9, 10}) {
      if (auto t = lamp_differs(log_.lamps, pin, from + log_.loop_latency, to, false))
        breach(*t, std::string(pin == 9 ? "link" : "recording") + " lamp lit while idle");
    }
  }

  void check_document(const Document& d, Picos idle_from) {
    const Picos begun = d.begun();
    if (d.complete()) {
      ++report_.complete_documents;
      std::string text = d.header.text;
      for (const Part& p : d.points) text += p.text;
      text += d.footer->text;
      if (!is_well_formed(text)) breach(d.footer->t_last, "a document that is not well-formed XML");
    }
    check_header_time(d);

    // The "g" that began it.
    std::optional<Picos> start;
    for (const Command& c : cmds_) {
      if (c.cmd == Cmd::Go && c.t <= begun && c.t >= idle_from - margin_) start = c.t;
    }
    if (!start || begun - *start > margin_) {
      breach(begun, "a document begun without a \"g\" just before");
      return;
    }
    const Picos doc_end = d.complete() ? d.footer->t_last : cut_;
    const Picos header_end = d.header.t_last;

    // The link state the commands gave, from the header's end on. Commands
    // within a margin of the header's end may or may not have been acted on:
    // from there on, only what holds either way is checked.
    enum class Mode { Recording, Paused, Ending };
    struct Span {
      Picos from, to;
      Mode mode;
    };
    std::vector<Span> spans;
    bool certain = true;
    std::optional<Picos> ended;
    bool paused = false;
    Picos span_from = *start;
    std::vector<Picos> goes;  // "g" between the header's end and the document's end
    for (const Command& c : cmds_) {
      if (c.t <= *start || c.t > doc_end) continue;
      if (c.t < header_end - margin_) continue;  // ignored in the header
      if (c.t <= header_end) {
        if (c.cmd != Cmd::Go) certain = false;
        continue;
      }
      if (ended) continue;
      switch (c.cmd) {
        case Cmd::Go:
          goes.push_back(c.t);
          if (paused) {
            spans.push_back({span_from, c.t, Mode::Paused});
            span_from = c.t;
            paused = false;
          }
          break;
        case Cmd::Pause:
          if (!paused) {
            spans.push_back({span_from, c.t, Mode::Recording});
            span_from = c.t;
            paused = true;
          }
          break;
        case Cmd::End:
          spans.push_back({span_from, c.t, paused ? Mode::Paused : Mode::Recording});
          span_from = c.t;
          ended = c.t;
          break;
      }
    }
    spans.push_back({span_from, doc_end, ended ? Mode::Ending : paused ? Mode::Paused : Mode::Recording});

    // Trackpoints: each one fix, in order, fresh, not while paused or after the end.
    size_t from = 0;
    std::optional<size_t> previous;
    Picos previous_first = begun;
    std::vector<size_t> matched;
    for (const Part& p : d.points) {
      if (!p.complete) continue;
      ++report_.trackpoints;
      std::vector<size_t> js = candidates(p, from);
      const Traced named = traced_fix(p, js);
      const bool traced = named.traced;
      if (traced) {
        if (!named.fix) continue;
        js.assign(1, *named.fix);
      } else if (js.size() > 1) {
        report_.ambiguous.push_back(text_of(p));
      }
      if (js.empty()) {
        breach(p.t_first, "trackpoint " + p.text.substr(kLat, 26) + " " + p.text.substr(kPointTimeAt, 19) +
                              (candidates(p, 0).empty() ? " is no fix the receiver reported" : " goes back in time"));
        continue;
      }
      const auto latest = latest_converted_by(p.t_first - margin_);
      bool resumed = false;
      for (Picos g : goes) resumed = resumed || (g > previous_first && g < p.t_first);
      // What is wrong with the point if it carries fix j.
      auto faults = [&](size_t j) {
        std::vector<std::string> out;
        const ExpectedFix& f = rx_.fixes[j];
        const std::string speed = p.text.substr(kSpeed, 6);
        std::vector<std::string> allowed = f.own_speeds.empty() ? f.held_speeds : f.own_speeds;
        // Not knowing which repeat of its second the point carries, any may have been converted.
        if (!traced && f.own_speeds.empty())
          allowed.insert(allowed.end(), f.repeat_speeds.begin(), f.repeat_speeds.end());
        if (std::find(allowed.begin(), allowed.end(), speed) == allowed.end())
          out.push_back("trackpoint of " + f.time + " has speed " + speed +
                        (f.own_speeds.empty() ? ", no speed held then" : ", not its own epoch's " + f.own_speeds.front()));
        if (latest && j < *latest)
          out.push_back("trackpoint of " + f.time + " begun after the fix of " + rx_.fixes[*latest].time +
                        " was converted");
        if (previous && head_of(*previous) == head_of(j) && !resumed)
          out.push_back("the fix of " + f.time + " sent twice");
        return out;
      };
      std::optional<size_t> j;
      for (size_t c : js) {
        if (!faults(c).empty()) continue;
        if (!j) j = c;
        // Each fix the point may carry counts as sent, and the new fix of its second.
        matched.push_back(c);
        matched.push_back(head_of(c));
      }
      if (!j) {
        for (std::string& what : faults(js.front())) breach(p.t_first, std::move(what));
        j = js.front();
        matched.push_back(*j);
      }
      const ExpectedFix& f = rx_.fixes[*j];
      if (certain) {
        for (const Span& s : spans) {
          if (s.mode == Mode::Recording || p.t_first <= s.from + margin_ || p.t_first > s.to) continue;
          breach(p.t_first, std::string("trackpoint of ") + f.time +
                                (s.mode == Mode::Ending ? " begun after the end was acted on"
                                                        : " begun while paused"));
        }
      }
      previous = *j;
      previous_first = p.t_first;
      from = *j;
    }

    // Every fix converted while recording, once.
    if (certain) {
      const Picos point_time = static_cast<Picos>(kPointText.size() + 4) * ch_;
      for (const Span& s : spans) {
        if (s.mode != Mode::Recording) continue;
        const Picos a = std::max(s.from, header_end);
        // The fix current when the span began goes out first (the trackpoint
        // at once, or the next one if it was converted after that one began).
        std::optional<size_t> current;
        for (size_t j = 0; j < rx_.fixes.size(); ++j) {
          if (rx_.fixes[j].new_fix && rx_.fixes[j].earliest < a) current = j;
        }
        for (size_t j = 0; j < rx_.fixes.size(); ++j) {
          const ExpectedFix& f = rx_.fixes[j];
          if (!f.new_fix || !f.deadline || (f.earliest < a && current != j)) continue;
          if (*f.deadline + point_time + margin_ >= std::min(s.to, cut_)) continue;
          ++report_.fixes_required;
          if (std::find(matched.begin(), matched.end(), j) == matched.end())
            breach(*f.deadline, "the fix of " + f.time + " was converted while recording and never sent");
        }
      }
    }

    // An end acted on is followed by the footer.
    if (certain && ended) {
      const Picos due = *ended + static_cast<Picos>(kPointText.size() + 8) * ch_ + margin_;
      const bool footer_in_time = d.footer && d.footer->t_first <= due;
      if (!footer_in_time && cut_ > due + static_cast<Picos>(kFooterText.size()) * ch_)
        breach(*ended, "no footer after an \"e\" acted on");
    }

    // Lamps: link active while the document is open, recording while not paused.
    const Picos lag = log_.loop_latency;
    const Picos close = d.complete() ? d.footer->t_last : cut_;
    if (*start + lag < close - 2 * ch_) {
      if (auto t = lamp_differs(log_.lamps, 9, *start + lag, close - 2 * ch_, true))
        breach(*t, "link lamp dark while a document is open");
    }
    if (certain) {
      for (const Span& s : spans) {
        const Picos to = std::min(s.to, close - 2 * ch_);
        if (s.mode == Mode::Ending || s.from + lag >= to) continue;
        const bool lit = s.mode == Mode::Recording;
        if (auto t = lamp_differs(log_.lamps, 10, s.from + lag, to, lit))
          breach(*t, std::string("recording lamp ") + (lit ? "dark while recording" : "lit while paused"));
      }
    }
  }

  // A "g" while the link is idle begins a document.
  void check_idle_starts(const Stream& stream) {
    for (const Command& c : cmds_) {
      if (c.cmd != Cmd::Go || c.t < kStartUp) continue;
      bool idle = true;
      bool begins = false;
      for (const Document& d : stream.documents) {
        const Picos closed = d.complete() ? d.footer->t_last : cut_ + 1;
        if (c.t > d.begun() - margin_ && c.t < closed + margin_) idle = false;
        if (d.begun() >= c.t && d.begun() <= c.t + margin_) begins = true;
      }
      if (idle && !begins && c.t + margin_ < cut_) breach(c.t, "a \"g\" while idle began no document");
    }
  }

  // The fix lamp shows the status letter of the latest $GPRMC stored. The
  // receiver hands over a byte when it samples the stop bit, half a bit
  // before the frame ends on the wire: the next $GPRMC may be stored, and
  // shown, that much before its line end.
  void check_fix_lamp() {
    const auto& stored = rx_.rmc_stored;
    const Picos stop_sample = log_.gps_char / 20;
    for (size_t i = 0; i < stored.size(); ++i) {
      const Picos a = stored[i].end + log_.loop_latency;
      const Picos b = i + 1 < stored.size() ? stored[i + 1].end - stop_sample : log_.end;
      if (a >= b) continue;
      if (auto t = lamp_differs(log_.lamps, 8, a, b, stored[i].valid_status))
        breach(*t, std::string("fix lamp ") + (stored[i].valid_status ? "dark after a valid" : "lit after a void") +
                       " $GPRMC");
    }
  }

  const WireLog& log_;
  const Provenance* provenance_;
  DocumentReport& report_;
  Picos ch_;
  Picos margin_;
  Picos cut_ = log_.end;
  ReceiverView rx_;
  std::vector<Command> cmds_;
};

}  // namespace

DocumentReport check_documents(const WireLog& log, const Provenance* provenance) {
  DocumentReport report;
  Checker(log, provenance, report).run();
  return report;
}

namespace {

// The $GPRMC lines with a sound checksum, in order: rmc_index is the place in it.
std::vector<Line> sound_rmc_lines(const WireLog& log) {
  std::vector<Line> out;
  for (Line& l : line_frames(log.gps)) {
    if (is_stored_rmc(l)) out.push_back(std::move(l));
  }
  return out;
}

// The trackpoint text a $GPRMC gives, when its fields are digits where the
// conversion reads them.
std::optional<PointText> text_of_rmc(std::string_view s) {
  if (!rmc_digits_sound(s)) return std::nullopt;
  return PointText{point_position(s), fix_time_text(s)};
}

// The minute digits a traced run gives each sentence its own values in: the
// third and fourth decimals of the latitude's minutes, then the longitude's.
constexpr size_t kTracedDigits[4] = {27, 28, 40, 41};

}  // namespace

Tracer trace_sentences(const WireLog& log, const std::vector<PointText>& texts) {
  Tracer tracer;
  const std::vector<Line> rmcs = sound_rmc_lines(log);
  std::vector<PointText> wanted = texts;
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  for (const PointText& text : wanted) {
    std::map<size_t, uint8_t> bytes;
    std::map<size_t, Tracer::Traced> sentences;
    std::vector<std::string> taken;  // traced positions given so far to sentences of this text
    bool all = true;
    for (size_t k = 0; k < rmcs.size() && all; ++k) {
      const std::string& s = rmcs[k].text;
      if (text_of_rmc(s) != text) continue;
      // Latitude 90 and longitude 180 are fixes only with zero minutes.
      const bool lat_free = number_at(s, 20, 2) != 90, lon_free = number_at(s, 32, 3) != 180;
      // The checksum's second character takes up what the digits change
      // (their XOR is below 16); it stays a decimal digit, or a letter of its
      // case, so that the receiver reads it by the same steps.
      const size_t low = s.size() - 3;
      const int sum_low = hex_value(s[low]);
      auto same_kind = [&](int v) -> std::optional<char> {
        if (sum_low < 10) return v < 10 ? std::optional<char>(static_cast<char>('0' + v)) : std::nullopt;
        if (v < 10) return std::nullopt;
        return static_cast<char>((s[low] >= 'a' ? 'a' : 'A') + v - 10);
      };
      bool found = false;
      // Deterministic: the first digits, in counting order, that keep the
      // line's steps and give a position no other sentence of the text has.
      for (int n = 0; n < 10000 && !found; ++n) {
        const int d[4] = {n / 1000, n / 100 % 10, n / 10 % 10, n % 10};
        if ((!lat_free && (d[0] != 0 || d[1] != 0)) || (!lon_free && (d[2] != 0 || d[3] != 0))) continue;
        std::string t = s;
        int change = 0;
        for (size_t i = 0; i < 4; ++i) {
          t[kTracedDigits[i]] = static_cast<char>('0' + d[i]);
          change ^= t[kTracedDigits[i]] ^ s[kTracedDigits[i]];
        }
        const auto sum_char = same_kind(sum_low ^ change);
        if (!sum_char) continue;
        t[low] = *sum_char;
        const std::string traced = point_position(t);
        if (std::find(taken.begin(), taken.end(), traced) != taken.end()) continue;
        taken.push_back(traced);
        sentences[k] = Tracer::Traced{text, traced};
        for (size_t at : {kTracedDigits[0], kTracedDigits[1], kTracedDigits[2], kTracedDigits[3], low}) {
          const size_t i = rmcs[k].first + at;
          const uint8_t sent = log.gps[i].byte;
          const uint8_t instead = static_cast<uint8_t>((sent & 0x80) | t[at]);
          if (instead != sent) bytes[i] = instead;
        }
        found = true;
      }
      all = found;
    }
    if (!all) continue;
    tracer.gps_bytes.insert(bytes.begin(), bytes.end());
    tracer.sentences.insert(sentences.begin(), sentences.end());
    tracer.texts.push_back(text);
  }
  return tracer;
}

Provenance read_provenance(const WireLog& log, const WireLog& traced, const Tracer& tracer,
                          std::string& diverged) {
  Provenance provenance;
  diverged.clear();
  const std::vector<HostByte>& a = log.host_received;
  const std::vector<HostByte>& b = traced.host_received;
  // The bytes the traced digits may change: the trackpoints' positions.
  std::vector<bool> position_byte(a.size(), false);
  const Stream stream = parse_stream(a);
  for (const Document& d : stream.documents) {
    for (const Part& p : d.points) {
      for (size_t i = kLat; i < kLon + 10 && p.first + i < a.size(); ++i) position_byte[p.first + i] = true;
    }
  }
  if (a.size() != b.size()) {
    diverged = std::to_string(b.size()) + " host bytes against " + std::to_string(a.size());
    return {};
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].time != b[i].time || a[i].framing_ok != b[i].framing_ok ||
        (a[i].byte != b[i].byte && !position_byte[i])) {
      diverged = "host byte " + std::to_string(i) + " at " + seconds_text(b[i].time) + " against " + seconds_text(a[i].time);
      return {};
    }
  }
  // A lamp lit at the end of the run before goes dark at power-on (time 0).
  auto after_power_on = [](const std::vector<LampEdge>& edges) {
    std::vector<std::tuple<int, bool, Picos>> out;
    for (const LampEdge& e : edges) {
      if (e.time > 0) out.emplace_back(e.pin, e.level, e.time);
    }
    return out;
  };
  if (after_power_on(log.lamps) != after_power_on(traced.lamps)) {
    diverged = "the lamps";
    return {};
  }
  if (log.halted != traced.halted || log.gps_overruns != traced.gps_overruns ||
      log.host_overruns != traced.host_overruns || log.chip_faults != traced.chip_faults) {
    diverged = "the chip's state at the end";
    return {};
  }
  for (const Document& d : stream.documents) {
    for (const Part& p : d.points) {
      if (!p.complete) continue;
      const PointText text = text_of(p);
      if (std::find(tracer.texts.begin(), tracer.texts.end(), text) == tracer.texts.end()) continue;
      std::string traced_position;
      for (size_t i = kLat; i < kLon + 10; ++i) traced_position.push_back(static_cast<char>(b[p.first + i].byte));
      std::optional<size_t> carried;
      for (const auto& [k, sentence] : tracer.sentences) {
        if (sentence.text == text && sentence.position == traced_position) carried = k;
      }
      provenance[p.first] = carried;
    }
  }
  return provenance;
}

std::string DocumentReport::describe(size_t limit) const {
  std::string s = std::to_string(documents) + " documents (" + std::to_string(complete_documents) +
                  " complete), " + std::to_string(trackpoints) + " trackpoints, " + std::to_string(fixes) +
                  " fixes (" + std::to_string(fixes_required) + " required)";
  for (size_t i = 0; i < breaches.size() && i < limit; ++i)
    s += "\n  at " + seconds_text(breaches[i].at) + ": " + breaches[i].what;
  if (breaches.size() > limit) s += "\n  ... " + std::to_string(breaches.size() - limit) + " more";
  return s;
}

}  // namespace trekbox::test
