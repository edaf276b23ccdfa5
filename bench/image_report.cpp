// Prints the image's figures as rows of the bench table: instruction counts of
// the handlers, the conversion and the main loop, the handlers' budgets against
// the character times, the display's pin timing and frame time, and the
// footprint. Every figure here is deterministic: counted on the emulated chip.
//
//   trekbox-bench-image [--image trekbox.elf] [--header]
#include <cstdio>
#include <cstring>
#include <string>

#include "emu/scenarios.h"

using namespace trekbox::bench;

namespace {

// The format must consume exactly one double. snprintf cuts the result to 63 characters plus the
// terminator, ample for the short numbers formatted here.
std::string fmt(const char* f, double a) {
  char b[64];
  std::snprintf(b, sizeof b, f, a);
  return b;
}

// Cells are printed unescaped, so no text passed in may contain a | or a line break, or the four
// columns stop matching the header.
void row(const std::string& figure, const std::string& value, const std::string& against,
         const std::string& note) {
  std::printf("| %s | %s | %s | %s |\n", figure.c_str(), value.c_str(), against.c_str(), note.c_str());
}

std::string us(double seconds) { return fmt("%.1f", seconds * 1e6) + " µs"; }

// The stack figure appears only when asked for and non-zero; main-loop and display rows switch it
// off.
std::string counts(const Measured& m, bool stack = true) {
  std::string s = std::to_string(m.counts.instructions) + " instr";
  if (stack && m.stack) s += ", stack " + std::to_string(m.stack) + " B";
  return s;
}

// Converts one set of counts at both clocks, so the chip is not run again. The interrupt flag goes
// to bounds(): true for handlers, false for code reached by a call.
std::string spread(const Counts& c, bool interrupt) {
  Bounds f = bounds(c, kClock72, interrupt), s = bounds(c, kClock8, interrupt);
  return us(f.lower_seconds) + "–" + us(f.upper_seconds) + " at 72 MHz; " + us(s.lower_seconds) +
         "–" + us(s.upper_seconds) + " at 8 MHz";
}

// A group with something missing yields a single "not measured" row, even if some of its runs did
// finish.
void handler_rows(const HandlerRuns& h, double own_baud, double other_baud) {
  if (h.missing) {
    row(h.handler, "not measured", "", h.missing.what);
    return;
  }
  for (const auto& r : h.runs) row(h.handler + ": " + r.label, counts(r), spread(r.counts, true), "count");
  // The worst run is chosen afresh for each clock, since the run with the highest upper bound at
  // 72 MHz need not be the one at 8 MHz.
  for (const Clock* clock : {&kClock72, &kClock8}) {
    const Measured* w = h.worst(*clock);
    if (!w) continue;
    Bounds b = bounds(w->counts, *clock, true);
    double own = char_time(own_baud), other = char_time(other_baud);
    // With bounds of 80–110 µs, a limit of 120 gives "fits", 100 gives "could exceed" and 70 gives
    // "exceeds". Equality counts as within the limit.
    auto verdict = [&](double limit) {
      return b.upper_seconds <= limit ? std::string("fits")
             : b.lower_seconds <= limit ? std::string("could exceed")
                                        : std::string("exceeds");
    };
    row(h.handler + " worst case at " + clock->name + " (" + w->label + ")",
        fmt("%.0f", b.lower_cycles) + "–" + fmt("%.0f", b.upper_cycles) + " cycles = " +
            us(b.lower_seconds) + "–" + us(b.upper_seconds),
        "own char " + us(own) + ": " + verdict(own) + "; other port's char " + us(other) + ": " +
            verdict(other),
        "bound");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string image_path;
  bool header = false;
  for (int i = 1; i < argc; ++i) {
    // An --image with no path after it fails the bounds test and is ignored, as are unknown
    // arguments.
    if (!std::strcmp(argv[i], "--image") && i + 1 < argc) image_path = argv[++i];
    else if (!std::strcmp(argv[i], "--header")) header = true;
  }
  if (image_path.empty()) image_path = find_image(TREKBOX_IMAGE_DIR).string();
  // Printed before the image check, so that a "not found" row still lands in a complete table.
  if (header) {
    std::printf("| Figure | Value | Against | Kind |\n|---|---|---|---|\n");
  }
  if (image_path.empty()) {
    row("firmware image", "not found", "", std::string("no trekbox.elf under ") + TREKBOX_IMAGE_DIR);
    return 1;
  }
  ElfImage image = ElfImage::load(image_path);

  Footprint fp = footprint(image);
  row("flash (text, constants, initialised-data image)", std::to_string(fp.flash) + " B",
      fmt("%.1f", 100.0 * fp.flash / kFlashSize) + " % of 64 KB", "count");
  row("initialised data (.data)", std::to_string(fp.data) + " B",
      "reference " + std::to_string(kReferenceData) + " B", "count");
  row("zero-initialised data (.bss)", std::to_string(fp.bss) + " B",
      "reference " + std::to_string(kReferenceBss) + " B", "count");

  LoopRuns loop = measure_loop(image);
  HandlerRuns gps = measure_usart2(image);
  HandlerRuns host = measure_usart1(image);
  // The deeper handler is taken, not the sum, so the total below stands for one handler on top of
  // the main loop.
  uint32_t handler_stack = std::max(gps.max_stack(), host.max_stack());
  if (!loop.missing && loop.main_stack) {
    uint32_t total = loop.main_stack + handler_stack;
    // Uses the measured stack rather than the link's reserve: 1128 + 1292 + 600 B of stack would
    // be 3020 B, 14.7 % of 20480.
    uint32_t ram = fp.data + fp.bss + total;
    row("stack high-water mark (main loop's deepest + deepest handler, frame included)",
        std::to_string(total) + " B (" + std::to_string(loop.main_stack) + " + " +
            std::to_string(handler_stack) + ")",
        "RAM in use " + std::to_string(ram) + " B of 20480 B (" + fmt("%.1f", 100.0 * ram / kRamSize) +
            " %); link reserve " + std::to_string(fp.stack_reserve) + " B",
        "count");
  }
  // No early return here: whichever loop figures were obtained are still printed below.
  if (loop.missing) {
    row("main loop", "not measured", "", loop.missing.what);
  }
  if (loop.reset_crystal)
    row(loop.reset_crystal->label, counts(*loop.reset_crystal, false), spread(loop.reset_crystal->counts, false),
        "count; the crystal and PLL are taken as ready at once (their own start-up adds ~1-2 ms), "
        "and start-up runs at 8 MHz until the PLL is selected");
  if (loop.reset_fallback)
    row(loop.reset_fallback->label, counts(*loop.reset_fallback, false), spread(loop.reset_fallback->counts, false),
        "count; both HSE start-up waits poll 0x500 times and give up; all at 8 MHz");
  for (const auto* m : {&loop.pass_searching, &loop.pass_fix_new, &loop.pass_fix, &loop.update_from_fix})
    if (*m) row((*m)->label, counts(**m, false), spread((*m)->counts, false), "count");

  handler_rows(gps, kGpsBaud, kHostBaud);
  handler_rows(host, kHostBaud, kGpsBaud);

  DisplayTiming d = measure_display(image);
  if (d.missing) {
    row("display timing", "not measured", "", d.missing.what);
  } else {
    // At 72 MHz an instruction counts as 13.9 ns, so 7 give 97.2 ns and fall short of a 100 ns
    // minimum, while 8 give 111.1 ns and pass. A pair that never occurred is "not seen", not
    // "SHORT".
    for (const auto& c : d.checks) {
      row("display: " + c.name,
          c.fewest ? std::to_string(*c.fewest) + " instr = " + fmt("%.1f", c.ns()) + " ns" : "not seen",
          "≥ " + fmt("%.0f", c.minimum_ns) + " ns: " + (c.ok() ? "ok" : c.fewest ? "SHORT" : "not seen"),
          "count, 72 MHz at 1 cycle/instr");
    }
    if (d.byte) row("display: " + d.byte->label, counts(*d.byte, false), spread(d.byte->counts, false), "count");
    if (d.flush) {
      // The limit is a least time, 516 * 8 / 4 MHz = 1.032 ms, so the lower bound at the faster
      // clock is what must reach it.
      Bounds b = bounds(d.flush->counts, kClock72, false);
      row("display: " + d.flush->label + ", " + std::to_string(d.flush_bytes) + " bytes",
          counts(*d.flush, false) + " = " + fmt("%.3f", b.lower_seconds * 1e3) + "–" +
              fmt("%.3f", b.upper_seconds * 1e3) + " ms at 72 MHz",
          "controller limit " + fmt("%.3f", kFlushPhysicalLimitSeconds * 1e3) + " ms: " +
              (b.lower_seconds >= kFlushPhysicalLimitSeconds ? "ok" : "faster than the controller allows"),
          "count");
    }
  }
  return 0;
}
