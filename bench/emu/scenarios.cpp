#include "scenarios.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>

namespace trekbox::bench {
namespace {

constexpr uint64_t kBootLimit = 20'000'000;
constexpr uint64_t kHandlerLimit = 200'000;
constexpr uint64_t kPassLimit = 10'000'000;

constexpr uint32_t kGpioBBsrr = 0x40010C10;
constexpr uint32_t kGpioBBrr = 0x40010C14;
constexpr uint32_t kUsartRunning = 0x2000 | 0x0008 | 0x0004 | 0x0020;  // UE, TE, RE, RXNEIE
constexpr uint32_t kTxeie = 0x0080;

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

unsigned checksum_of(const std::string& body) {
  unsigned sum = 0;
  for (size_t i = 1; i < body.size(); ++i) sum ^= static_cast<unsigned char>(body[i]);
  return sum & 0xFF;
}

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

// The longest line the receiver can complete: 254 bytes, CR LF included.
std::string longest_rmc_body() {
  std::string body = "$GPRMC,";
  while (body.size() < 254 - 5) body += (body.size() % 2) ? '0' : ',';
  return body;
}

// The lamp write that opens each pass of the main loop: PB8 set or reset.
bool is_pass_marker(const RegWrite& w) {
  return (w.address == kGpioBBsrr && (w.value == 0x100 || w.value == 0x01000000)) ||
         (w.address == kGpioBBrr && w.value == 0x100);
}

Measured measured(std::string label, const RunResult& r) {
  return Measured{std::move(label), r.counts, r.stack_depth()};
}

// A machine brought to the main loop's first pass (the first PB8 lamp write)
// or, when the image cannot get there yet, to the entry of main.
struct Booted {
  std::unique_ptr<Machine> machine;
  bool at_loop = false;
  RunResult run;  // from reset to where it stopped
  std::string why_not_loop;
};

Booted boot(const ElfImage& image, bool crystal) {
  Booted b;
  b.machine = std::make_unique<Machine>(image, MachineOptions{crystal});
  Machine& m = *b.machine;
  m.stop_on_write(is_pass_marker);
  b.run = m.reset(kBootLimit);
  m.stop_on_write(nullptr);
  if (b.run.stop == Stop::Condition) {
    b.at_loop = true;
    return b;
  }
  b.why_not_loop = "reset does not reach the main loop's first lamp write (" + b.run.describe() + ")";
  if (!image.symbol("main")) return b;
  b.machine = std::make_unique<Machine>(image, MachineOptions{crystal});
  b.machine->stop_at(b.machine->address_of("main"));
  b.run = b.machine->reset(kBootLimit);
  b.machine->stop_at(0);
  if (b.run.stop != Stop::Condition) b.why_not_loop += "; nor main (" + b.run.describe() + ")";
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

// Takes the interrupt of `handler` and checks that it returned.
bool take(Machine& m, const std::string& handler, RunResult& r, Missing& missing) {
  r = m.interrupt(handler, kHandlerLimit);
  if (r.stop == Stop::Returned) return true;
  missing.what = handler + " did not return: " + r.describe();
  return false;
}

// Feeds `line` byte by byte into USART2 and measures every interrupt.
bool feed_gps(Machine& m, const std::string& line, std::vector<RunResult>& runs, Missing& missing) {
  for (char c : line) {
    m.usart(2).receive(static_cast<uint8_t>(c));
    RunResult r;
    if (!take(m, "USART2_IRQHandler", r, missing)) return false;
    runs.push_back(r);
  }
  return true;
}

const RunResult& most_costly(const std::vector<RunResult>& runs, size_t from, size_t to) {
  size_t best = from;
  for (size_t i = from; i < to; ++i)
    if (runs[i].counts.instructions > runs[best].counts.instructions) best = i;
  return runs[best];
}

std::string base_of(const Booted& b) {
  return b.at_loop ? "the main loop's first pass" : "main's entry (" + b.why_not_loop + ")";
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

// Boots the image with the crystal to its main loop, for measuring `handler`;
// when that cannot be done, `out` says why and the result is empty.
std::optional<Booted> boot_for(const ElfImage& image, const char* handler, HandlerRuns& out) {
  out.handler = handler;
  if (auto miss = need(image, {handler, "Reset_Handler"})) {
    out.missing = *miss;
    return std::nullopt;
  }
  Booted b = boot(image, true);
  out.base = base_of(b);
  if (b.run.stop != Stop::Condition) {
    out.missing.what = b.why_not_loop;
    return std::nullopt;
  }
  return b;
}

HandlerRuns measure_usart2(const ElfImage& image) {
  HandlerRuns out;
  std::optional<Booted> booted = boot_for(image, "USART2_IRQHandler", out);
  if (!booted) return out;
  Booted& b = *booted;
  Machine& m = *b.machine;
  if (!b.at_loop) m.usart(2).cr1 = kUsartRunning;

  std::vector<RunResult> runs;
  // A stored $GPRMC: every byte before its LF, then the LF that stores it.
  if (!feed_gps(m, kRmcLine, runs, out.missing)) return out;
  out.runs.push_back(measured("ordinary byte (the costliest before a line's LF)",
                              most_costly(runs, 0, runs.size() - 1)));
  if (m.has("RxBufferRMC")) {
    std::string stored(6, '\0');
    m.read_memory(m.address_of("RxBufferRMC"), stored.data(), 6);
    if (stored != "$GPRMC") {
      out.missing.what = "the $GPRMC line was not stored, so its line end is not the path measured";
      return out;
    }
  }
  runs.clear();
  if (!feed_gps(m, kVtgLine, runs, out.missing)) return out;
  out.runs.push_back(measured("line end of a stored $GPVTG", runs.back()));
  runs.clear();
  if (!feed_gps(m, kGgaLine, runs, out.missing)) return out;
  out.runs.push_back(measured("line end that is dropped ($GPGGA)", runs.back()));
  runs.clear();
  // The worst case of a stored line: every way of writing the checksum's
  // last digit, on an ordinary and on the longest line.
  const std::string rmc_body = kRmcLine.substr(0, kRmcLine.find('*'));
  for (const auto& [body, what] : {std::pair{rmc_body, "line end of a stored $GPRMC"},
                                   std::pair{longest_rmc_body(), "line end of a 254-byte $GPRMC (the longest line)"}}) {
    for (LastDigit digit : kLastDigits) {
      runs.clear();
      if (!feed_gps(m, with_last_digit(body, digit), runs, out.missing)) return out;
      out.runs.push_back(measured(std::string(what) + ", checksum ending in " + describe(digit), runs.back()));
    }
  }
  // An overlong line: from its 255th byte on the receiver is in the overflow cycle.
  runs.clear();
  if (!feed_gps(m, std::string(300, 'x'), runs, out.missing)) return out;
  out.runs.push_back(measured("byte in the overflow cycle", most_costly(runs, 254, runs.size())));
  runs.clear();
  if (!feed_gps(m, "\r\n", runs, out.missing)) return out;
  out.runs.push_back(measured("line end of an overlong line", most_costly(runs, 0, runs.size())));
  RunResult spurious;
  if (!take(m, "USART2_IRQHandler", spurious, out.missing)) return out;
  out.runs.push_back(measured("interrupt with nothing received", spurious));
  // A "$" begins a new line: one after an overlong line drops the most.
  runs.clear();
  if (!feed_gps(m, std::string(300, 'x') + "$", runs, out.missing)) return out;
  out.runs.push_back(measured("a $ that drops an unfinished overlong line", runs.back()));
  return out;
}

HandlerRuns measure_usart1(const ElfImage& image) {
  HandlerRuns out;
  std::optional<Booted> booted = boot_for(image, "USART1_IRQHandler", out);
  if (!booted) return out;
  Booted& b = *booted;
  Machine& m = *b.machine;
  Usart& port = m.usart(1);
  if (!b.at_loop) {
    port.cr1 = kUsartRunning;
    m.usart(2).cr1 = kUsartRunning;
  }
  // A fix, converted by the main loop as it would be, so that the link has a
  // trackpoint to send.
  if (b.at_loop && m.has("USART2_IRQHandler")) {
    std::vector<RunResult> ignored;
    if (!feed_gps(m, kRmcNext, ignored, out.missing) || !feed_gps(m, kVtgNext, ignored, out.missing))
      return out;
    m.stop_on_write(is_pass_marker);
    for (int pass = 0; pass < 2; ++pass) {
      RunResult r = m.resume(kPassLimit);
      if (r.stop != Stop::Condition) {
        out.missing.what = "the main loop did not come round again: " + r.describe();
        return out;
      }
    }
    m.stop_on_write(nullptr);
  }

  const bool named = m.has("OutputState") && m.has("OutputLicznik");
  std::map<std::string, Measured> by_label;
  std::vector<std::string> order;
  int steps = 0;
  auto invoke = [&](std::optional<char> command) {
    int state = named ? static_cast<int>(m.read_global_u32("OutputState")) : -1;
    int index = named ? static_cast<int>(m.read_global_u32("OutputLicznik")) : -1;
    size_t sent = port.sent.size();
    if (command) port.receive(static_cast<uint8_t>(*command));
    RunResult r;
    if (!take(m, "USART1_IRQHandler", r, out.missing)) return false;
    ++steps;
    bool sent_one = port.sent.size() > sent;
    std::string label;
    if (command) {
      label = std::string("byte '") + *command + "' in state " + std::to_string(state) +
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
    } else if (r.counts.instructions > it->second.counts.instructions ||
               r.stack_depth() > it->second.stack) {
      it->second.stack = std::max(it->second.stack, r.stack_depth());
      if (r.counts.instructions > it->second.counts.instructions) it->second.counts = r.counts;
    }
    return true;
  };
  // Transmit steps while the transmit interrupt is on; `at` = a command to
  // take once that many bytes of this stretch have gone out.
  auto transmit = [&](std::optional<std::pair<size_t, char>> at) {
    size_t start = port.sent.size();
    bool done = !at;
    while ((port.cr1 & kTxeie) && steps < 5000) {
      if (!done && port.sent.size() - start >= at->first) {
        done = true;
        if (!invoke(at->second)) return false;
      } else if (!invoke(std::nullopt)) {
        return false;
      }
    }
    return true;
  };

  // A recording: an ignored byte, "g" (header and trackpoint, "e" ignored in
  // the header), "p", "g" (trackpoint at once, "p" within it), "g", and "e"
  // within a trackpoint, which completes it and sends the footer.
  if (!invoke('x') || !invoke('g') || !transmit(std::make_pair(size_t{100}, 'e'))) return out;
  if (!invoke('p') || !invoke('g') || !transmit(std::make_pair(size_t{50}, 'p'))) return out;
  if (!invoke('g') || !transmit(std::make_pair(size_t{30}, 'e'))) return out;
  if (!transmit(std::nullopt)) return out;
  RunResult spurious;
  if (!take(m, "USART1_IRQHandler", spurious, out.missing)) return out;
  by_label.emplace("interrupt with nothing to do", measured("interrupt with nothing to do", spurious));
  order.push_back("interrupt with nothing to do");
  for (const auto& l : order) out.runs.push_back(by_label.at(l));
  // The stretch measured must be the recording named: the header's opening and
  // the footer's close on the wire.
  if (m.has("OutputPre") && m.has("OutputPost")) {
    std::string head(5, '\0'), foot(6, '\0');
    m.read_memory(m.address_of("OutputPre"), head.data(), head.size());
    m.read_memory(m.address_of("OutputPost") + 28 - 6, foot.data(), foot.size());
    std::string wire(port.sent.begin(), port.sent.end());
    if (wire.rfind(head, 0) != 0 || wire.find(foot) == std::string::npos)
      out.missing.what = "the host link did not send a whole document (" + std::to_string(wire.size()) +
                         " bytes), so the measured steps are not those of a recording";
  }
  return out;
}

LoopRuns measure_loop(const ElfImage& image) {
  LoopRuns out;
  if (auto miss = need(image, {"Reset_Handler", "main", "USART2_IRQHandler"})) {
    out.missing = *miss;
    return out;
  }
  uint32_t min_sp = kStackTop;
  auto track = [&](const RunResult& r) { min_sp = std::min(min_sp, r.min_sp); };

  {
    Booted fallback = boot(image, false);
    if (fallback.at_loop) {
      out.reset_fallback = measured("reset to the first pass (no crystal)", fallback.run);
      for (const auto& w : fallback.machine->writes())
        if (is_pass_marker(w)) {
          out.reset_fallback->counts.instructions = w.instr;
          break;
        }
    }
  }
  Booted b = boot(image, true);
  if (!b.at_loop) {
    out.missing.what = b.why_not_loop;
    return out;
  }
  Machine& m = *b.machine;
  track(b.run);
  auto marks = [&] {
    std::vector<uint64_t> at;
    for (const auto& w : m.writes())
      if (is_pass_marker(w)) at.push_back(w.instr);
    return at;
  };

  out.reset_crystal = measured("reset to the first pass (crystal)", b.run);
  uint64_t overshoot = m.instructions() - marks().front();
  out.reset_crystal->counts.instructions -= overshoot;

  // A pass runs from one PB8 lamp write to the next. Runs stop a few
  // instructions after such a write, so a pass's length is read off the trace.
  Counts acc;
  auto run = [&](uint64_t limit) {
    RunResult r = m.resume(limit);
    track(r);
    acc = Counts{acc.instructions + r.counts.instructions, acc.branches + r.counts.branches,
                 acc.ram + r.counts.ram, acc.flash_data + r.counts.flash_data,
                 acc.apb1 + r.counts.apb1, acc.apb2 + r.counts.apb2, acc.ahb + r.counts.ahb,
                 acc.ppb + r.counts.ppb, acc.divides + r.counts.divides};
    return r;
  };
  // Runs to the next lamp write and returns the pass that ended there.
  auto finish_pass = [&](const std::string& label) -> std::optional<Measured> {
    m.stop_on_write(is_pass_marker);
    RunResult r = run(kPassLimit);
    m.stop_on_write(nullptr);
    if (r.stop != Stop::Condition) {
      out.missing.what = "the main loop did not come round again: " + r.describe();
      return std::nullopt;
    }
    // Interrupts taken between runs advance the instruction clock too, so the
    // pass is the main thread's own runs, less what ran past each lamp write.
    uint64_t over = m.instructions() - marks().back();
    Counts c = acc;
    c.instructions = acc.instructions + overshoot - over;
    overshoot = over;
    acc = Counts{};
    return Measured{label, c, 0};
  };

  if (!finish_pass("one pass, searching page")) return out;
  out.pass_searching = finish_pass("one pass, searching page");
  if (!out.pass_searching) return out;

  // A fix arrives through the receiver's interrupts while the link waits for one.
  std::vector<RunResult> gps;
  if (!feed_gps(m, kRmcLine, gps, out.missing) || !feed_gps(m, kVtgLine, gps, out.missing)) return out;
  if (m.has("OutputState")) m.write_global_u32("OutputState", 3);

  if (m.has("Output_UpdateFromFix")) {
    uint32_t entry = m.address_of("Output_UpdateFromFix");
    m.stop_on_write(is_pass_marker);
    m.stop_at(entry);
    RunResult r = run(kPassLimit);
    m.stop_on_write(nullptr);
    m.stop_at(0);
    if (r.stop == Stop::Condition && r.pc == entry) {
      // At the function's first instruction LR holds where it returns to.
      m.stop_at(m.lr() & ~1u);
      RunResult call = run(kPassLimit);
      m.stop_at(0);
      if (call.stop == Stop::Condition)
        out.update_from_fix = measured("conversion of one fix (Output_UpdateFromFix)", call);
    }
  }
  out.pass_fix_new = finish_pass("one pass, fix page, new fix converted, link resumed");
  if (!out.pass_fix_new) return out;
  out.pass_fix = finish_pass("one pass, fix page");
  if (!out.pass_fix) return out;
  if (!m.pin('B', 8)) out.missing.what = "the fix lamp is not lit after a valid fix: the fix page was not measured";
  out.main_stack = kStackTop - min_sp;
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
  Machine m(image);
  m.stop_at(m.address_of("main"));
  RunResult r = m.reset(kBootLimit);
  m.stop_at(0);
  if (r.stop != Stop::Condition) {
    out.missing.what = "reset does not reach main: " + r.describe();
    return out;
  }
  m.clear_trace();
  auto call = [&](const char* fn, std::vector<uint32_t> args) -> std::optional<RunResult> {
    RunResult c = m.call(fn, std::move(args), kPassLimit);
    if (c.stop != Stop::Returned) {
      out.missing.what = std::string(fn) + " did not return: " + c.describe();
      return std::nullopt;
    }
    return c;
  };
  if (!call("PCD8544_INIT", {})) return out;
  // Bytes whose bits alternate, so that SDIN changes before every rising edge.
  auto data = call("PCD8544_WriteData", {0xA5});
  if (!data || !call("PCD8544_WriteCmd", {0x5A}) || !call("PCD8544_WriteData", {0x55})) return out;
  out.byte = measured("one data byte (PCD8544_WriteData)", *data);

  std::vector<uint8_t> pattern(504);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = (i % 2) ? 0x5A : 0xA5;
  m.write_global("PCD8544_LCD", pattern.data(), pattern.size());
  size_t edges_before = m.edges().size();
  auto flush = call("PCD8544_LCDWrite", {});
  if (!flush) return out;
  out.flush = measured("one flush (PCD8544_LCDWrite)", *flush);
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
