#include "schedule.h"

#include <simchip/elf_image.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <iterator>
#include <string_view>

#include "nmea/nmea.h"
#include "wire_session.h"

namespace trekbox::test::fuzz {

namespace {

using simchip::Picos;

// The links run faster than their rate, so that a schedule spans little
// device time. The native core charges the handlers nothing, so any rate will
// do there; on the image the handlers' share of the processor grows with the
// rate (the host link's transmit takes half of it at 32 times), a load the
// board never sees (a receiver byte lost, a pause acted on late), so the image
// runs them only as fast as keeps that share under a third (13 % at 72 MHz,
// 29 % at 8 MHz; at the real rate 2 % and 14 %).
constexpr double kScale = 32;
constexpr double kSlowScale = 4;
constexpr double kImageScale = 8;
constexpr double kImageSlowScale = 2;
// Device time a schedule may span: four receiver seconds at the link rate.
constexpr double kReceiverSeconds = 4;

constexpr std::string_view kTokens[] = {
    "$GPRMC,", "$GPVTG,", "\r\n", "*", ",", "A", "V", "N", "S", "E", "W", ".", "0", "9", "\r", "\n",
    ",T,,M,", ",N,", ",K,", ",,,A*", "$", "$GPGGA,", "\x8d\x8a", "60", "90", "180", "24", "13", "00",
    "99", "5", "$GNRMC,"};

// A sentence of the ride with one field out of range or out of place, its
// checksum made to match (mutation 0: as it is; 1: without "*hh"; 2: a wrong
// checksum). Positions are those of the fixed-width layout.
std::string Mutated(const std::string& line, int m) {
  const size_t star = line.find('*');
  std::string body = line.substr(1, star - 1);
  // Overwritten in place, not replaced: GCC 12 warns falsely (-Wrestrict) on
  // a same-length replace in an optimised build.
  auto put = [&](size_t at, std::string_view text) {
    const size_t from = at - 1;
    if (body.size() < from + text.size()) body.resize(from + text.size());
    std::copy(text.begin(), text.end(), body.begin() + static_cast<std::ptrdiff_t>(from));
  };
  const bool vtg = line.compare(0, 6, "$GPVTG") == 0;
  switch (vtg ? m + 16 : m) {
    case 1: case 17: return "$" + body + "\r\n";
    case 2: case 18: {
      std::string s = trekbox::sim::nmea::sentence(body);
      s[s.size() - 3] = s[s.size() - 3] == '0' ? '1' : '0';
      return s;
    }
    case 3: put(22, "60"); break;   // latitude minutes
    case 4: put(20, "91"); break;   // latitude degrees
    case 5: put(32, "181"); break;  // longitude degrees
    case 6: put(20, "90"); break;   // 90 degrees with minutes
    case 7: put(35, "60"); break;   // longitude minutes
    case 8: put(7, "24"); break;    // hour
    case 9: put(9, "60"); break;    // minute
    case 10: put(11, "60"); break;  // second
    case 11: put(59, "13"); break;  // month
    case 12: put(57, "00"); break;  // day
    case 13: put(18, "V"); break;   // void
    case 14: put(30, "X"); break;   // hemisphere
    case 15: put(45, "999.9"); break;  // knots: no $GPVTG agrees
    case 19: put(32, "X"); break;   // km/h unit
    case 20: put(29, "0"); break;   // km/h point
    case 21: put(18, "999.9"); break;  // knots: agrees with no $GPRMC
    case 22: put(7, "999.9"); break;   // course
    case 23: put(13, "X"); break;   // true-course unit
    case 24:  // knots a digit short, km/h a digit long: 999.9 at the km/h positions
      body.erase(17, 1);
      body.replace(24, 5, "9999.9");
      break;
    default: break;
  }
  return trekbox::sim::nmea::sentence(body);
}

struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  bool more() const { return p < end; }
  uint8_t next() { return p < end ? *p++ : 0; }
  std::string take(size_t n) {
    n = std::min(n, static_cast<size_t>(end - p));
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    return s;
  }
};

// The chip set to a core for one run, and back to the native core with
// skipping on after it.
class OnCore {
 public:
  explicit OnCore(const Core& core) {
    simchip::Chip::instance().set_image(core.image);
    simchip::Chip::instance().set_skipping(core.skipping);
  }
  ~OnCore() {
    simchip::Chip::instance().set_skipping(true);
    simchip::Chip::instance().set_image("");
  }
  OnCore(const OnCore&) = delete;
  OnCore& operator=(const OnCore&) = delete;
};

}  // namespace

std::string Core::name() const {
  return std::string(image.empty() ? "native" : "emulated") + (skipping ? "" : " --exact") +
         (settled ? ", settled" : "");
}

namespace {

// One run of the schedule, with the GPS bytes `traced` names sent in place of
// the schedule's (none: as they are).
Outcome RunOnce(const uint8_t* data, size_t size, const Core& core, const std::map<size_t, uint8_t>* traced) {
  const OnCore on(core);
  Reader in{data, data + size};
  const bool crystal = !(in.next() & 1);
  const double scale =
      core.image.empty() ? (crystal ? kScale : kSlowScale) : (crystal ? kImageScale : kImageSlowScale);
  test::Session s({crystal, scale});
  s.power_on();
  const Picos ch = s.host_char();
  const Picos limit = s.now() + static_cast<Picos>(kReceiverSeconds * 1e12 / scale);

  Outcome out;
  // The schedule's clock, which only the gaps move and which cuts the
  // schedule; settled, the bytes go out later than it says.
  Picos clock = s.now();
  Picos t = clock;
  int second = 0;
  // Settled: the time for the firmware to take a line or a command, convert
  // and send all it owes (a header and two trackpoints), before the next.
  const Picos settle = s.log().loop_latency + 700 * ch;
  auto settle_after = [&] {
    if (core.settled) t = std::max({t, s.gps_line_free(), s.host_line_free()}) + settle;
  };
  std::string retraced;
  auto gps = [&](std::string_view bytes) {
    if (traced != nullptr) {
      retraced.assign(bytes);
      for (auto it = traced->lower_bound(out.gps_bytes); it != traced->end() && it->first < out.gps_bytes + bytes.size();
           ++it)
        retraced[it->first - out.gps_bytes] = static_cast<char>(it->second);
      bytes = retraced;
    }
    out.gps_bytes += bytes.size();
    if (!core.settled) {
      s.gps(bytes, t);
      return;
    }
    // Each line end (the firmware ignores the eighth bit) settles on its own.
    while (!bytes.empty()) {
      size_t n = 0;
      while (n < bytes.size() && (bytes[n] & 0x7F) != '\n') ++n;
      const bool line_end = n < bytes.size();
      s.gps(bytes.substr(0, line_end ? n + 1 : n), t);
      bytes.remove_prefix(line_end ? n + 1 : n);
      if (line_end) settle_after();
    }
  };
  auto host = [&](std::string_view bytes) {
    if (!core.settled) {
      s.host(bytes, t);
      out.host_bytes += bytes.size();
      return;
    }
    for (char c : bytes) {
      s.host(std::string_view(&c, 1), t);
      ++out.host_bytes;
      if (std::string_view("gpeGPE").find(c) != std::string_view::npos) settle_after();
    }
  };
  auto gap = [&](Picos d) {
    clock += d;
    if (!core.settled) t = clock;
  };
  while (in.more() && clock < limit) {
    const uint8_t op = in.next();
    const uint8_t a = op & 31;
    switch (static_cast<Kind>(op >> 5)) {
      case Gps: gps(in.take(a + 1u)); break;
      case Host: host(in.take(a + 1u)); break;
      case Gap: gap((a + 1) * ch); break;
      case LongGap: gap((a + 1) * 64 * ch); break;
      case Epoch: {
        if (!(a & 8)) second += (a & 16) ? 2 : 1;
        const test::Epoch e = test::ride_epoch(second, !(a & 1));
        const std::string vtg = (a & 4) ? "" : e.vtg;
        gps((a & 2) ? vtg + e.rmc : e.rmc + vtg);
        break;
      }
      case Command: host(std::string(1, "gpeGPE"[a % 6])); break;
      case Token: gps(kTokens[a % std::size(kTokens)]); break;
      case Sentence: {
        const test::Epoch e = test::ride_epoch(second + 1);
        gps(a < 16 ? Mutated(e.rmc, a) : Mutated(e.vtg, a - 16));
        break;
      }
    }
  }
  // Time for the last of it to be sent, converted and answered.
  const Picos busy = std::max({t, s.gps_line_free(), s.host_line_free()});
  s.run_until(busy + s.log().loop_latency + 700 * ch);
  s.run_until_quiet(60 * ch, s.now() + 2 * s.log().loop_latency);
  out.log = s.log();
  out.device_time = out.log.end;
  return out;
}

}  // namespace

Outcome RunSchedule(const uint8_t* data, size_t size, const Core& core) {
  Outcome out = RunOnce(data, size, core, nullptr);
  out.report = test::check_documents(out.log);
  // Trackpoints whose text fits more than one $GPRMC: the run again with
  // those sentences traced says which each carries, and they are judged by it.
  if (out.report.ambiguous.empty()) return out;
  const test::Tracer tracer = test::trace_sentences(out.log, out.report.ambiguous);
  if (tracer.empty()) return out;
  const Outcome traced = RunOnce(data, size, core, &tracer.gps_bytes);
  std::string diverged;
  out.provenance = test::read_provenance(out.log, traced.log, tracer, diverged);
  out.report = test::check_documents(out.log, &out.provenance);
  if (!diverged.empty())
    out.report.breaches.push_back({0, "with position digits traced the firmware took another course: " + diverged});
  return out;
}

namespace {

std::string Printable(uint8_t b) {
  if (b >= 0x20 && b < 0x7F) return std::string("'") + static_cast<char>(b) + "'";
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", b);
  return buf;
}

std::string seconds_text(simchip::Picos t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9f s", simchip::to_seconds(t));
  return buf;
}

// Where two runs' documents part, or nothing when they are the same.
std::optional<std::string> DocumentDifference(const Outcome& a, const Outcome& b) {
  const size_t n = std::min(a.log.host_received.size(), b.log.host_received.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.log.host_received[i].byte != b.log.host_received[i].byte)
      return "byte " + std::to_string(i) + " is " + Printable(a.log.host_received[i].byte) + " against " +
             Printable(b.log.host_received[i].byte) + " (at " + seconds_text(a.log.host_received[i].time) + ")";
  }
  if (a.log.host_received.size() != b.log.host_received.size())
    return std::to_string(a.log.host_received.size()) + " bytes against " + std::to_string(b.log.host_received.size());
  return std::nullopt;
}

// Where two runs of one core part in time, or nothing.
std::optional<std::string> TimingDifference(const Outcome& a, const Outcome& b) {
  for (size_t i = 0; i < a.log.host_received.size() && i < b.log.host_received.size(); ++i) {
    if (a.log.host_received[i].time != b.log.host_received[i].time)
      return "host byte " + std::to_string(i) + " at " + seconds_text(a.log.host_received[i].time) + " against " +
             seconds_text(b.log.host_received[i].time);
  }
  // A lamp lit at the end of the run before goes dark at power-on (time 0).
  auto after_power_on = [](const std::vector<test::LampEdge>& edges) {
    std::vector<test::LampEdge> out;
    for (const test::LampEdge& e : edges) {
      if (e.time > 0) out.push_back(e);
    }
    return out;
  };
  const std::vector<test::LampEdge> la = after_power_on(a.log.lamps), lb = after_power_on(b.log.lamps);
  const size_t n = std::min(la.size(), lb.size());
  for (size_t i = 0; i < n; ++i) {
    const test::LampEdge& x = la[i];
    const test::LampEdge& y = lb[i];
    if (x.pin != y.pin || x.level != y.level || x.time != y.time)
      return "lamp edge " + std::to_string(i) + ": PB" + std::to_string(x.pin) + (x.level ? " on" : " off") +
             " at " + seconds_text(x.time) + " against PB" + std::to_string(y.pin) + (y.level ? " on" : " off") +
             " at " + seconds_text(y.time);
  }
  if (la.size() != lb.size())
    return std::to_string(la.size()) + " lamp edges against " + std::to_string(lb.size());
  return std::nullopt;
}

}  // namespace

bool Verdict::ok() const {
  if (!differences.empty()) return false;
  for (const Outcome& o : outcomes) {
    if (!o.report.ok()) return false;
  }
  return true;
}

std::string Verdict::describe() const {
  std::string s;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (!s.empty()) s += "\n";
    s += cores[i].name() + ": " + outcomes[i].report.describe();
  }
  for (const std::string& d : differences) s += "\n" + d;
  return s;
}

Verdict RunEveryWay(const uint8_t* data, size_t size, const std::vector<Core>& cores) {
  Verdict v;
  v.cores = cores;
  for (const Core& c : cores) v.outcomes.push_back(RunSchedule(data, size, c));
  for (size_t i = 0; i < cores.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      const Core& a = cores[j];
      const Core& b = cores[i];
      if (a.settled != b.settled) continue;
      if (a.image == b.image) {
        // One core, skipping on and off: the same run.
        if (const auto d = DocumentDifference(v.outcomes[j], v.outcomes[i]))
          v.differences.push_back("the document on " + b.name() + " differs from " + a.name() + ": " + *d);
        else if (const auto t = TimingDifference(v.outcomes[j], v.outcomes[i]))
          v.differences.push_back(b.name() + " and " + a.name() + " differ in time: " + *t);
      } else if (a.settled && a.skipping && b.skipping) {
        // Two cores: their instants differ, so only what no instant decides
        // is compared.
        if (const auto d = DocumentDifference(v.outcomes[j], v.outcomes[i]))
          v.differences.push_back("the document on " + b.name() + " differs from " + a.name() + ": " + *d);
      }
    }
  }
  return v;
}

std::string DefaultImage() { return simchip::find_image(TREKBOX_IMAGE_DIR).string(); }

std::vector<Core> EveryWay(const std::string& image) {
  std::vector<Core> cores = {Core{"", true, false}, Core{"", false, false}};
  if (!image.empty()) {
    cores.push_back(Core{image, true, false});
    cores.push_back(Core{image, false, false});
    cores.push_back(Core{"", true, true});
    cores.push_back(Core{image, true, true});
  }
  return cores;
}

namespace {



constexpr int kHeader = 369, kPoint = 124;
// Host characters in one receiver second.
constexpr int kSecondChars = static_cast<int>(test::kHostBaud / 10);

}  // namespace

void Writer::op(Kind k, uint8_t a) { bytes.push_back(static_cast<uint8_t>(k << 5 | (a & 31))); }

void Writer::gps(std::string_view text) {
  for (size_t i = 0; i < text.size(); i += 32) {
    const std::string_view chunk = text.substr(i, 32);
    op(Gps, static_cast<uint8_t>(chunk.size() - 1));
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
  }
}

void Writer::gap(int chars) {
  for (; chars >= 64; chars -= std::min(chars, 32 * 64) / 64 * 64)
    op(LongGap, static_cast<uint8_t>(std::min(chars, 32 * 64) / 64 - 1));
  if (chars > 0) op(Gap, static_cast<uint8_t>(chars - 1));
}

void Writer::command(char c) { op(Command, static_cast<uint8_t>(std::string_view("gpe").find(c))); }

std::vector<std::vector<uint8_t>> SeedSchedules(const std::string& capture_dir) {
  std::vector<std::vector<uint8_t>> seeds;
  // The captures, a burst of lines per second (seconds shortened: the
  // firmware keeps no time of its own), recorded from the first second.
  for (const char* name : {"gpsd-skytraq-venus6-bluenext-bn9015.nmea", "gpsd-sirf2-haicom-hi305n.nmea",
                           "gpsd-ublox-antaris4-bt451-2hz.nmea"}) {
    std::ifstream file(capture_dir + "/" + name, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    Writer w;
    w.command('g');
    size_t from = 0;
    int epochs = 0;
    while (from < text.size() && epochs < 8) {
      size_t next = text.find("$GPGGA", from + 1);
      if (next == std::string::npos) next = text.size();
      w.gps(std::string_view(text).substr(from, next - from));
      // The burst's own time on the GPS line, and a little more.
      w.gap(static_cast<int>(next - from) * 12 + kSecondChars / 16);
      from = next;
      ++epochs;
    }
    w.gap(kSecondChars / 4);
    w.command('e');
    seeds.push_back(w.bytes);
  }
  // The sweeps' cases: a ride with each command and pair at a few positions
  // of the header, the trackpoint and the footer, with and without the crystal.
  const char* sequences[] = {"g", "p", "e", "pg", "pe", "ep", "gp", "ge", "gg"};
  const int positions[] = {10, kHeader - 60, kHeader - 1, kHeader + 5, kHeader + kPoint / 2, kHeader + kPoint - 1};
  for (const char* seq : sequences) {
    for (int at : positions) {
      Writer w;
      w.op(Epoch, 0);
      w.gap(kSecondChars / 2);
      w.command('g');
      w.gap(at);
      for (const char* c = seq; *c; ++c) w.command(*c);
      w.op(Epoch, 0);
      w.gap(kSecondChars);
      w.op(Epoch, 2);
      w.gap(kSecondChars / 2);
      w.command('e');
      w.gap(20);
      for (const char* c = seq; *c; ++c) w.command(*c);
      seeds.push_back(w.bytes);
    }
  }
  // Each mutation of a sentence, with its partner sound, while recording.
  for (uint8_t m = 1; m < 32; ++m) {
    if (m == 16) continue;
    Writer w;
    w.op(Epoch, 0);
    w.gap(kSecondChars / 8);
    w.command('g');
    w.gap(kHeader + kPoint + 20);
    w.op(Sentence, m);
    w.op(Sentence, m < 16 ? 16 : 0);
    w.gap(kSecondChars / 4);
    w.op(Epoch, 16);
    w.gap(kSecondChars / 4);
    w.command('e');
    seeds.push_back(w.bytes);
  }
  // A conversion under the first trackpoint, and a ride with noise, on both boards.
  for (uint8_t board : {0, 1}) {
    Writer w;
    w.bytes[0] = board;
    w.op(Epoch, 0);
    w.gap(kSecondChars - kHeader - kPoint / 2);
    w.command('g');
    w.gap(kHeader);
    w.op(Epoch, 0);
    w.op(Token, 20);
    w.op(Token, 14);
    w.op(Epoch, 0);
    w.gap(kSecondChars / 4);
    w.op(Sentence, 1);
    w.op(Epoch, 1);
    w.gap(kSecondChars / 4);
    w.command('p');
    w.op(Epoch, 0);
    w.gap(kSecondChars / 4);
    w.command('g');
    w.op(Epoch, 0);
    w.gap(kSecondChars / 4);
    w.command('e');
    seeds.push_back(w.bytes);
  }
  return seeds;
}

}  // namespace trekbox::test::fuzz
