#include "scenarios.h"

#include "nmea_line.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "nmea/nmea.h"

namespace trekbox::bench {
namespace {

using simchip::Port;
using simchip::seconds;

constexpr Picos kBootLimit = seconds(0.2);
constexpr Picos kPassLimit = seconds(0.05);

constexpr uint32_t kGpioBBsrr = 0x40010C10;
constexpr uint32_t kGpioBBrr = 0x40010C14;
constexpr uint32_t kUsart1Cr1 = 0x4001380C;
constexpr uint32_t kTxeie = 0x0080;
// A host byte timed to complete with a transmit frame's end completes this
// long after it, well inside the handler's entry: the handler that sends the
// next byte also takes the command.
constexpr Picos kWithFrameEnd = 10'000;
constexpr double kHostBitPicos = 1e12 / kHostBaud;
constexpr double kGpsBitPicos = 1e12 / kGpsBaud;
// The chip's receiver takes a frame at the last sample of its stop bit.
constexpr double kReceivedAfterBits = 9 + 9.0 / 16;
// A device's receiver samples a frame's stop bit this long before the frame ends.
constexpr double kSampledBeforeEndBits = 7.0 / 16;

// Real receiver output (a SkyTraq Venus 6 capture): a valid fix in the
// fixed-width layout, its course and speed, and a sentence that is not kept.
const std::string kRmcLine = "$GPRMC,171002.972,A,5200.8519,N,00421.7812,E,000.0,000.0,120610,,,A*6A\r\n";
const std::string kRmcNext = "$GPRMC,171003.972,A,5200.8519,N,00421.7819,E,000.9,022.1,120610,,,A*68\r\n";
const std::string kVtgLine = "$GPVTG,000.0,T,,M,000.0,N,000.0,K,A*0D\r\n";
const std::string kVtgNext = "$GPVTG,022.1,T,,M,000.9,N,001.8,K,A*0C\r\n";  // kRmcNext's
const std::string kGgaLine =
    "$GPGGA,171007.972,5200.8514,N,00421.7851,E,1,09,0.9,7.7,M,44.8,M,,0000*5B\r\n";

// How the second checksum digit is written. The sentences are 7-bit text, so
// the first digit is always 0-7; the receive handler decodes the second in one
// more comparison for an upper-case letter and two more for a lower-case one.
enum class LastDigit { kDecimal, kUpper, kLower };
constexpr LastDigit kLastDigits[] = {LastDigit::kDecimal, LastDigit::kUpper, LastDigit::kLower};

// The checksum of a body that still holds its "$".
unsigned checksum_of(const std::string& body) { return sim::nmea::checksum(std::string_view(body).substr(1)); }

std::string with_checksum(const std::string& body, bool lower = false) {
  char tail[8];
  std::snprintf(tail, sizeof tail, lower ? "*%02x\r\n" : "*%02X\r\n", checksum_of(body));
  return body + tail;
}

// `body` with its last character replaced so that the checksum's second digit
// is written as `digit` asks, and that checksum appended.
std::string with_last_digit(std::string body, LastDigit digit) {
  for (char c = '0'; c <= 'z'; ++c) {
    body.back() = c;
    const bool letter = (checksum_of(body) & 0xF) >= 10;
    if (letter == (digit != LastDigit::kDecimal)) return with_checksum(body, digit == LastDigit::kLower);
  }
  return with_checksum(body);
}

const char* describe(LastDigit digit) {
  switch (digit) {
    case LastDigit::kDecimal: return "a decimal digit";
    case LastDigit::kUpper: return "an upper-case letter";
    case LastDigit::kLower: return "a lower-case letter";
  }
  return "";
}

// The longest line the receiver keeps (kRxLineMax bytes, CR LF included), but its checksum.
std::string longest_rmc_body() {
  std::string body = "$GPRMC,";
  while (body.size() < kRxLineMax - 5) body += (body.size() % 2) ? '0' : ',';
  return body;
}

// The lamp write that opens each pass of the main loop: PB8 set or reset.
bool is_pass_marker(const RegWrite& w) {
  return (w.address == kGpioBBsrr && (w.value == 0x100 || w.value == 0x01000000)) ||
         (w.address == kGpioBBrr && w.value == 0x100);
}

Measured measured(std::string label, const HandlerRun& r) {
  return Measured{std::move(label), r.counts, r.stack};
}

// A chip brought to the main loop's first pass (its first PB8 lamp write).
struct Booted {
  std::unique_ptr<BenchChip> chip;
  size_t pass_marks = 0;  // pass markers taken so far
  std::string why_not;
  explicit operator bool() const { return why_not.empty(); }

  // The last pass marker taken.
  const BenchChip::Mark& mark() const { return chip->marks()[pass_marks - 1]; }
  // Takes the next lamp write that opens a pass, running on to it if need
  // be; false (and why_not) if none comes within `limit`.
  bool next_pass(Picos limit = kPassLimit) {
    BenchChip& c = *chip;
    if (c.marks().size() <= pass_marks &&
        c.run(limit, [&] { return c.marks().size() > pass_marks; }) != Stop::Condition) {
      why_not = "the main loop did not come round again (" + c.where() + ")";
      return false;
    }
    ++pass_marks;
    return true;
  }
  // Runs for `duration` or until `done`; false (and why_not) if `done` never held.
  bool run_until(Picos duration, const std::function<bool()>& done, const std::string& what) {
    if (chip->run(duration, done) == Stop::Condition) return true;
    why_not = what + " (" + chip->where() + ")";
    return false;
  }
};

Booted boot(const ElfImage& image, bool crystal) {
  Booted b;
  b.chip = std::make_unique<BenchChip>(image, BenchChip::Options{.crystal = crystal});
  b.chip->mark_writes(is_pass_marker);
  if (!b.next_pass(kBootLimit))
    b.why_not = "reset does not reach the main loop's first lamp write (" + b.chip->where() + ")";
  return b;
}

Missing absent(const std::string& symbol) {
  return Missing{symbol + " is not in the image"};
}

std::optional<Missing> need(const ElfImage& image, std::initializer_list<const char*> symbols) {
  for (const char* s : symbols)
    if (!image.symbol(s)) return absent(s);
  return std::nullopt;
}

// The handler runs of `exception` from index `from` of the chip's runs.
std::vector<HandlerRun> runs_since(const BenchChip& chip, size_t from, int exception) {
  std::vector<HandlerRun> out;
  for (size_t i = from; i < chip.handler_runs().size(); ++i)
    if (chip.handler_runs()[i].exception == exception) out.push_back(chip.handler_runs()[i]);
  return out;
}

// Sends `line` on the GPS wire and runs until every byte has been taken, one
// interrupt a byte; the receive interrupts are returned.
bool feed_gps(Booted& b, const std::string& line, std::vector<HandlerRun>& runs, Missing& missing) {
  BenchChip& c = *b.chip;
  const size_t from = c.handler_runs().size();
  const size_t want = c.runs_of(kUsart2Exception) + line.size();
  const Picos end = c.send_gps(line);
  if (!b.run_until(end - c.chip().now() + seconds(0.01), [&] { return c.runs_of(kUsart2Exception) >= want; },
                   "the GPS bytes were not each taken by one interrupt")) {
    missing.what = b.why_not;
    return false;
  }
  runs = runs_since(c, from, kUsart2Exception);
  return true;
}

// Makes `exception` pending with nothing for it to do, and returns its run.
bool spurious(Booted& b, int exception, HandlerRun& run, Missing& missing) {
  BenchChip& c = *b.chip;
  const size_t want = c.runs_of(exception) + 1;
  const size_t from = c.handler_runs().size();
  c.chip().raise_exception(exception);
  if (!b.run_until(seconds(0.001), [&] { return c.runs_of(exception) >= want; }, "the interrupt was not taken")) {
    missing.what = b.why_not;
    return false;
  }
  run = runs_since(c, from, exception).front();
  return true;
}

const HandlerRun& most_costly(const std::vector<HandlerRun>& runs, size_t from, size_t to) {
  size_t best = from;
  for (size_t i = from; i < to; ++i)
    if (runs[i].counts.instructions > runs[best].counts.instructions) best = i;
  return runs[best];
}

}  // namespace

const Measured* HandlerRuns::worst(const Clock& clock) const {
  const Measured* w = nullptr;
  for (const auto& r : runs)
    if (!w || clock.upper.cycles(r.counts, true) > clock.upper.cycles(w->counts, true)) w = &r;
  return w;
}

uint32_t HandlerRuns::max_stack() const {
  uint32_t s = 0;
  for (const auto& r : runs) s = std::max(s, r.stack);
  return s;
}

namespace {

// Boots the image with the crystal to its main loop, for measuring `handler`;
// when that cannot be done, `out` says why and the result is empty.
std::optional<Booted> boot_for(const ElfImage& image, const char* handler, HandlerRuns& out) {
  out.handler = handler;
  if (auto miss = need(image, {handler, "Reset_Handler"})) {
    out.missing = *miss;
    return std::nullopt;
  }
  Booted b = boot(image, true);
  if (!b) {
    out.missing.what = b.why_not;
    return std::nullopt;
  }
  return b;
}

}  // namespace

HandlerRuns measure_usart2(const ElfImage& image) {
  HandlerRuns out;
  std::optional<Booted> booted = boot_for(image, "USART2_IRQHandler", out);
  if (!booted) return out;
  Booted& b = *booted;
  BenchChip& m = *b.chip;

  std::vector<HandlerRun> runs;
  // A stored $GPRMC: every byte before its LF, then the LF that stores it.
  if (!feed_gps(b, kRmcLine, runs, out.missing)) return out;
  out.runs.push_back(measured("ordinary byte (the costliest before a line's LF)",
                              most_costly(runs, 0, runs.size() - 1)));
  if (m.has("RxBufferRMC")) {
    // The stored line is the buffer RxBufferRMC points at.
    std::string stored(6, '\0');
    m.read_memory(m.read_global_u32("RxBufferRMC"), stored.data(), 6);
    if (stored != "$GPRMC") {
      out.missing.what = "the $GPRMC line was not stored, so its line end is not the path measured";
      return out;
    }
  }
  if (!feed_gps(b, kVtgLine, runs, out.missing)) return out;
  out.runs.push_back(measured("line end of a stored $GPVTG", runs.back()));
  if (!feed_gps(b, kGgaLine, runs, out.missing)) return out;
  out.runs.push_back(measured("line end that is dropped ($GPGGA)", runs.back()));
  // The worst case of a stored line: every way of writing the checksum's
  // last digit, on an ordinary and on the longest line.
  const std::string rmc_body = kRmcLine.substr(0, kRmcLine.find('*'));
  for (const auto& [body, what] : {std::pair{rmc_body, "line end of a stored $GPRMC"},
                                   std::pair{longest_rmc_body(), "line end of the longest $GPRMC kept"}}) {
    for (LastDigit digit : kLastDigits) {
      if (!feed_gps(b, with_last_digit(body, digit), runs, out.missing)) return out;
      out.runs.push_back(measured(std::string(what) + ", checksum ending in " + describe(digit), runs.back()));
    }
  }
  // An overlong line: from its byte kRxLineMax + 1 on the receiver only looks for its line end.
  if (!feed_gps(b, std::string(300, 'x'), runs, out.missing)) return out;
  out.runs.push_back(measured("byte of an overlong line", most_costly(runs, kRxLineMax, runs.size())));
  if (!feed_gps(b, "\r\n", runs, out.missing)) return out;
  out.runs.push_back(measured("line end of an overlong line", most_costly(runs, 0, runs.size())));
  HandlerRun nothing;
  if (!spurious(b, kUsart2Exception, nothing, out.missing)) return out;
  out.runs.push_back(measured("interrupt with nothing received", nothing));
  // A "$" begins a new line: one after an overlong line drops the most.
  if (!feed_gps(b, std::string(300, 'x') + "$", runs, out.missing)) return out;
  out.runs.push_back(measured("a $ that drops an unfinished overlong line", runs.back()));
  return out;
}

HandlerRuns measure_usart1(const ElfImage& image) {
  HandlerRuns out;
  std::optional<Booted> booted = boot_for(image, "USART1_IRQHandler", out);
  if (!booted) return out;
  Booted& b = *booted;
  BenchChip& m = *b.chip;
  const bool named = m.has("OutputState") && m.has("OutputLicznik");
  if (named) m.watch_at_entry({"OutputState", "OutputLicznik"});
  // A fix, converted by the main loop, so that the link has a trackpoint to send.
  std::vector<HandlerRun> ignored;
  if (!feed_gps(b, kVtgNext + kRmcNext, ignored, out.missing)) return out;
  if (m.has("OutputHasFix") &&
      !b.run_until(kPassLimit * 4, [&] { return m.read_global_u32("OutputHasFix") != 0; },
                   "the main loop did not convert the fix")) {
    out.missing.what = b.why_not;
    return out;
  }

  const size_t first = m.handler_runs().size();
  // The link goes on until its transmit interrupt is off and nothing more comes.
  auto quiet = [&] {
    for (int slice = 0; slice < 500; ++slice) {
      const size_t n = m.runs_of(kUsart1Exception);
      m.run(seconds(0.002));
      uint32_t cr1 = 0;
      m.read_memory(kUsart1Cr1, &cr1, 4);
      if (m.runs_of(kUsart1Exception) == n && !(cr1 & kTxeie)) return true;
    }
    out.missing.what = "the host link did not come to rest";
    return false;
  };
  // A command byte on the host wire.
  auto command = [&](char c) {
    m.send_host(std::string(1, c));
    return quiet();
  };
  // A command timed to arrive with the transmit interrupt that sends byte
  // `at` of the stretch begun by `start`, so that one handler run takes both.
  auto command_within = [&](char start, size_t at, char c) {
    size_t seen = 0;
    m.on_host_byte([&, at, c](const simchip::UartLine::Received& r) {
      if (++seen != at - 1) return;
      // This frame ends 7/16 bit after its sample, the next one a frame later.
      const double next_end = static_cast<double>(r.time) + (kSampledBeforeEndBits + 10) * kHostBitPicos;
      m.send_host(std::string(1, c),
                  static_cast<Picos>(next_end + kWithFrameEnd - kReceivedAfterBits * kHostBitPicos));
    });
    m.send_host(std::string(1, start));
    const bool ok = quiet();
    m.on_host_byte(nullptr);
    return ok;
  };

  // A recording: an ignored byte, "g" (header and trackpoint, "e" ignored in
  // the header), "p", "g" (trackpoint at once, "p" within it), "g", and "e"
  // within a trackpoint, which completes it and sends the footer.
  if (!command('x') || !command_within('g', 100, 'e')) return out;
  if (!command('p') || !command_within('g', 50, 'p')) return out;
  if (!command_within('g', 30, 'e')) return out;
  const size_t recorded = m.handler_runs().size();
  HandlerRun nothing;
  if (!spurious(b, kUsart1Exception, nothing, out.missing)) return out;

  std::map<std::string, Measured> by_label;
  std::vector<std::string> order;
  for (size_t i = first; i < recorded; ++i) {
    const HandlerRun& r = m.handler_runs()[i];
    if (r.exception != kUsart1Exception) continue;
    const int state = named ? static_cast<int>(r.at_entry[0]) : -1;
    const int index = named ? static_cast<int>(r.at_entry[1]) : -1;
    const bool sent_one = r.sent > 0;
    std::string label;
    if (r.received) {
      label = std::string("byte '") + static_cast<char>(*r.received) + "' in state " + std::to_string(state) +
              (sent_one ? ", with the byte it starts" : "");
    } else if (sent_one && index == 0 && state == 1) {
      label = "first byte of the header";
    } else if (sent_one && index == 0 && state == 2) {
      label = "first byte of a trackpoint";
    } else if (sent_one && index == 0 && state == 6) {
      label = "first byte of the footer";
    } else if (sent_one) {
      label = "one transmit step within a template (the costliest)";
    } else {
      label = "transmit step that changes template or stops (state " + std::to_string(state) + ")";
    }
    auto it = by_label.find(label);
    if (it == by_label.end()) {
      order.push_back(label);
      by_label.emplace(label, measured(label, r));
    } else {
      it->second.stack = std::max(it->second.stack, r.stack);
      if (r.counts.instructions > it->second.counts.instructions) it->second.counts = r.counts;
    }
  }
  by_label.emplace("interrupt with nothing to do", measured("interrupt with nothing to do", nothing));
  order.push_back("interrupt with nothing to do");
  for (const auto& l : order) out.runs.push_back(by_label.at(l));
  // The stretch measured must be the recording named: the header's opening and
  // the footer's close on the wire.
  if (m.has("OutputPre") && m.has("OutputPost")) {
    std::string head(5, '\0'), foot(6, '\0');
    m.read_memory(m.address_of("OutputPre"), head.data(), head.size());
    m.read_memory(m.address_of("OutputPost") + 28 - 6, foot.data(), foot.size());
    const std::string& wire = m.host_received();
    if (wire.rfind(head, 0) != 0 || wire.find(foot) == std::string::npos)
      out.missing.what = "the host link did not send a whole document (" + std::to_string(wire.size()) +
                         " bytes), so the measured steps are not those of a recording";
  }
  return out;
}

LoopRuns measure_loop(const ElfImage& image) {
  LoopRuns out;
  if (auto miss = need(image, {"Reset_Handler", "main", "USART2_IRQHandler", "RxStored", "RxBufferRMC"})) {
    out.missing = *miss;
    return out;
  }
  {
    Booted fallback = boot(image, false);
    if (fallback) out.reset_fallback = Measured{"reset to the first pass (no crystal)", fallback.mark().thread, 0};
  }
  Booted b = boot(image, true);
  if (!b) {
    out.missing.what = b.why_not;
    return out;
  }
  BenchChip& m = *b.chip;
  out.reset_crystal = Measured{"reset to the first pass (crystal)", b.mark().thread, 0};

  // A pass runs from one PB8 lamp write to the next, in thread mode alone.
  auto pass = [&](const std::string& label) -> std::optional<Measured> {
    const Counts from = b.mark().thread;
    if (!b.next_pass()) {
      out.missing.what = b.why_not;
      return std::nullopt;
    }
    return Measured{label, b.mark().thread - from, 0};
  };
  if (!pass("one pass, searching page")) return out;
  out.pass_searching = pass("one pass, searching page");
  if (!out.pass_searching) return out;

  // The host starts a recording; with no fix yet the link waits for one once
  // the header is out.
  if (m.has("OutputState")) {
    m.send_host("g");
    if (!b.run_until(seconds(0.2), [&] { return m.read_global_u32("OutputState") == 3; },
                     "the link did not come to wait for a fix")) {
      out.missing.what = b.why_not;
      return out;
    }
  }
  // A fix arrives: its $GPRMC's LF is timed to be taken after the main loop's
  // last look at the receiver in one pass and before the next pass reads the
  // stored sentence, so that the pass after it draws the fix page and
  // converts the fix. The passes repeat to the cycle while nothing arrives,
  // so that moment is known from the two passes before.
  std::vector<HandlerRun> gps;
  const std::string lf = kRmcLine.substr(kRmcLine.size() - 1);
  if (!feed_gps(b, kVtgLine + kRmcLine.substr(0, kRmcLine.size() - 1), gps, out.missing)) return out;
  b.pass_marks = m.marks().size();
  if (!b.next_pass()) {
    out.missing.what = b.why_not;
    return out;
  }
  m.watch_address(m.address_of("RxStored"));
  const Picos first_mark = b.mark().time;
  if (!b.next_pass()) {
    out.missing.what = b.why_not;
    return out;
  }
  const Picos mark_time = b.mark().time;
  const Picos period = mark_time - first_mark;
  std::optional<Picos> last_look;
  for (Picos t : m.touches())
    if (t > first_mark && t < mark_time) last_look = t;
  m.watch_address(0);
  if (!last_look) {
    out.missing.what = "the main loop never read RxStored";
    return out;
  }
  const Picos lead = static_cast<Picos>(kReceivedAfterBits * kGpsBitPicos);
  Picos due = (*last_look + mark_time) / 2 + period;
  while (due - lead <= m.chip().now()) due += period;
  m.chip().uart(2).device_send({static_cast<uint8_t>(lf[0])}, kGpsBaud, due - lead);

  // The pass that converts the fix, and within it Output_UpdateFromFix.
  if (m.has("Output_UpdateFromFix")) {
    const uint32_t entry = m.address_of("Output_UpdateFromFix");
    m.set_breakpoints({entry});
    const Stop s = m.run(due - m.chip().now() + 3 * period);
    m.set_breakpoints({});
    if (s != Stop::Breakpoint) {
      out.missing.what = "the pass after the fix did not convert it";
      return out;
    }
    const CallResult conversion = m.run_to_return(kPassLimit);
    if (conversion.returned)
      out.update_from_fix = Measured{"conversion of one fix (Output_UpdateFromFix)", conversion.counts, 0};
  }
  // The passes before the conversion's.
  while (m.marks().size() > b.pass_marks + 1) b.next_pass();
  if (!b.next_pass()) {
    out.missing.what = b.why_not;
    return out;
  }
  const bool lit = b.mark().write.value == 0x100;
  if (b.mark().time < due) {
    out.missing.what = "the fix's line end was not taken before the pass that converted it";
    return out;
  }
  out.pass_fix_new = pass("one pass, fix page, new fix converted, link resumed");
  if (!out.pass_fix_new) return out;
  if (!lit) {
    out.missing.what = "the pass that converted the fix did not start with the fix lamp lit: the fix page was not measured";
    return out;
  }
  out.pass_fix = pass("one pass, fix page");
  if (!out.pass_fix) return out;
  if (!m.pin(Port::B, 8)) out.missing.what = "the fix lamp is not lit after a valid fix: the fix page was not measured";
  out.main_stack = kStackTop - m.thread_min_sp();
  return out;
}

std::vector<TimingCheck> analyse_display_edges(const std::vector<PinEdge>& edges) {
  TimingCheck res{"RES low pulse at set-up", 100, {}};
  TimingCheck sclk_high{"SCLK high", 100, {}}, sclk_low{"SCLK low", 100, {}};
  TimingCheck period{"SCLK period (4 MHz maximum)", 250, {}};
  TimingCheck sdin_setup{"SDIN set-up before SCLK rising", 100, {}};
  TimingCheck sdin_hold{"SDIN hold after SCLK rising", 100, {}};
  TimingCheck dc_setup{"D/C set-up before SCLK rising", 100, {}};
  TimingCheck dc_hold{"D/C hold after SCLK rising", 100, {}};
  TimingCheck sce_setup{"SCE low before the first SCLK rising", 60, {}};
  TimingCheck sce_hold{"SCE hold after the last SCLK rising", 100, {}};
  TimingCheck sce_high{"SCE high between transfers", 100, {}};
  TimingCheck rise_to_sce{"last SCLK rising to SCE falling", 100, {}};
  auto note = [](TimingCheck& c, uint64_t from, uint64_t to) {
    uint64_t d = to - from;
    if (!c.fewest || d < *c.fewest) c.fewest = d;
  };

  std::optional<uint64_t> res_fall, sce_fall, sce_rise, last_rise, last_fall, sdin_change, dc_change;
  bool sce_low = false, first_rise_seen = false, rise_in_frame = false;
  bool sdin_hold_open = false, dc_hold_open = false;
  std::optional<uint64_t> frame_last_rise;
  for (const auto& e : edges) {
    if (e.port != 'A' || e.pin < 4 || e.pin > 8) continue;
    uint64_t t = e.instr;
    switch (e.pin) {
      case 4:
        if (!e.level) res_fall = t;
        else if (res_fall) note(res, *res_fall, t);
        break;
      case 5:
        if (!e.level) {
          if (sce_rise) note(sce_high, *sce_rise, t);
          if (frame_last_rise) note(rise_to_sce, *frame_last_rise, t);
          sce_low = true;
          sce_fall = t;
          first_rise_seen = false;
        } else {
          if (sce_low && rise_in_frame && last_rise && first_rise_seen) note(sce_hold, *last_rise, t);
          if (first_rise_seen && last_rise) frame_last_rise = last_rise;
          sce_low = false;
          sce_rise = t;
        }
        break;
      case 6:
        if (dc_hold_open && last_rise) note(dc_hold, *last_rise, t);
        dc_hold_open = false;
        dc_change = t;
        break;
      case 7:
        if (sdin_hold_open && last_rise) note(sdin_hold, *last_rise, t);
        sdin_hold_open = false;
        sdin_change = t;
        break;
      case 8:
        if (e.level) {
          if (sce_low) {
            if (last_fall) note(sclk_low, *last_fall, t);
            if (first_rise_seen && last_rise) note(period, *last_rise, t);
            if (sdin_change) note(sdin_setup, *sdin_change, t);
            if (dc_change) note(dc_setup, *dc_change, t);
            if (!first_rise_seen && sce_fall) note(sce_setup, *sce_fall, t);
            first_rise_seen = true;
            sdin_hold_open = dc_hold_open = true;
          }
          rise_in_frame = sce_low;
          last_rise = t;
        } else {
          if (rise_in_frame && last_rise) note(sclk_high, *last_rise, t);
          last_fall = t;
        }
        break;
    }
  }
  return {sclk_high, sclk_low, period, sdin_setup, sdin_hold, dc_setup, dc_hold,
          sce_setup, sce_hold, sce_high, rise_to_sce, res};
}

double TimingCheck::ns() const { return fewest ? static_cast<double>(*fewest) * 1e9 / 72e6 : 0.0; }

DisplayTiming measure_display(const ElfImage& image) {
  DisplayTiming out;
  if (auto miss = need(image, {"Reset_Handler", "main", "PCD8544_INIT", "PCD8544_WriteData",
                               "PCD8544_WriteCmd", "PCD8544_LCDWrite", "PCD8544_LCD"})) {
    out.missing = *miss;
    return out;
  }
  // From main's entry, before anything has touched the display pins.
  BenchChip m(image);
  m.set_breakpoints({m.address_of("main")});
  const Stop s = m.run(kBootLimit);
  m.set_breakpoints({});
  if (s != Stop::Breakpoint) {
    out.missing.what = "reset does not reach main (" + m.where() + ")";
    return out;
  }
  m.clear_trace();
  auto call = [&](const char* fn, std::vector<uint32_t> args) -> std::optional<CallResult> {
    CallResult c = m.call(fn, args, kPassLimit);
    if (!c.returned) {
      out.missing.what = c.detail;
      return std::nullopt;
    }
    return c;
  };
  if (!call("PCD8544_INIT", {})) return out;
  // Bytes whose bits alternate, so that SDIN changes before every rising edge.
  auto data = call("PCD8544_WriteData", {0xA5});
  if (!data || !call("PCD8544_WriteCmd", {0x5A}) || !call("PCD8544_WriteData", {0x55})) return out;
  out.byte = Measured{"one data byte (PCD8544_WriteData)", data->counts, data->stack};

  std::vector<uint8_t> pattern(504);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = (i % 2) ? 0x5A : 0xA5;
  m.write_global("PCD8544_LCD", pattern.data(), pattern.size());
  size_t edges_before = m.edges().size();
  auto flush = call("PCD8544_LCDWrite", {});
  if (!flush) return out;
  out.flush = Measured{"one flush (PCD8544_LCDWrite)", flush->counts, flush->stack};
  for (size_t i = edges_before; i < m.edges().size(); ++i) {
    const auto& e = m.edges()[i];
    if (e.port == 'A' && e.pin == 5 && !e.level) ++out.flush_bytes;
  }
  out.checks = analyse_display_edges(m.edges());
  return out;
}

Footprint footprint(const ElfImage& image) {
  Footprint f;
  for (const auto& seg : image.segments())
    if (seg.load_address >= kFlashBase && seg.load_address < kFlashBase + kFlashSize)
      f.flash += static_cast<uint32_t>(seg.bytes.size());
  for (const auto& s : image.sections()) {
    if (!s.allocated || s.address < kRamBase || s.address >= kRamBase + kRamSize) continue;
    bool reserve = s.name.find("stack") != std::string::npos || s.name.find("heap") != std::string::npos;
    if (reserve) f.stack_reserve += s.size;
    else if (s.has_bits) f.data += s.size;
    else f.bss += s.size;
  }
  return f;
}

}  // namespace trekbox::bench
