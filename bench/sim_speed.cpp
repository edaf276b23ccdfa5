// How fast the simulator runs: device seconds per wall second replaying the
// demo route (with and without the display model decoding the pins) on either
// core (the firmware built for the PC, and the ARM image on the emulated
// core), the wall cost of one main-loop pass and of one register access
// (Google Benchmark).
// Every figure printed here depends on the machine.
//
//   trekbox-bench-sim --rows          markdown rows for bench/run's table
//   trekbox-bench-sim --replay SECS [IMAGE] [--exact] [--no-display]  only replay
//                                     SECS device seconds (for a profiler), on
//                                     the emulated core with IMAGE, every pass
//                                     run with --exact, without the display model
//   trekbox-bench-sim --bursts SECS [IMAGE]  the passes run per device second
//                                     inside the receiver's bursts and between
//                                     them, skipping and with every pass run
//                                     (native: and the main loop's view found)
//   trekbox-bench-sim --session EPOCHS [--exact]  only a run as trekbox-sim
//                                     makes it of the demo route's generator
//                                     for EPOCHS seconds (7200: the two-hour log)
//   trekbox-bench-sim [benchmark flags]  the micro-benchmarks alone
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board/wiring.h"
#include "demo_route.h"
#include "simchip/emulated_core.h"
#include "host_schedule.h"
#include "lcd/on_chip.h"
#include "nmea/nmea.h"
#include "nmea/replay.h"
#include "session.h"
#include "simchip/chip.h"
#include "simchip/elf_image.h"
#include "stm32f10x.h"

namespace {

using trekbox::simchip::Chip;
using trekbox::simchip::Picos;

constexpr int kBytesPerFlush = 516;
constexpr int kSetupBytes = 10;  // the controller set-up's commands

// The simulated chip running the firmware, the demo route on the GPS line and,
// optionally, the display model on PA4 to PA8 (which counts the bytes sent).
class Rig {
 public:
  explicit Rig(bool display, bool skipping = true, const std::string& image = "") {
    Chip& chip = Chip::instance();
    chip.set_skipping(skipping);
    chip.set_image(image);
    chip.power_on();
    if (display) lcd_ = std::make_unique<trekbox::lcd::LcdOnChip>(chip, trekbox::sim::wiring::kDisplay);
    auto epochs = trekbox::sim::replay::group_epochs(trekbox::sim::nmea::split_lines(trekbox::sim::demo::route()));
    for (const auto& line : trekbox::sim::replay::schedule(epochs, {})) {
      std::vector<uint8_t> bytes(line.bytes.begin(), line.bytes.end());
      chip.uart(2).device_send(bytes, 9600, line.start);
      // A line that starts within a character time of the last one's end is
      // the same burst.
      const Picos end = line.start + trekbox::sim::replay::wire_time(bytes.size(), 9600);
      if (!bursts_.empty() && line.start <= bursts_.back().second + trekbox::sim::replay::wire_time(1, 9600)) {
        bursts_.back().second = end;
      } else {
        bursts_.emplace_back(line.start, end);
      }
    }
  }
  // The receiver's bursts: from a burst's first start bit to its last stop bit.
  const std::vector<std::pair<Picos, Picos>>& bursts() const { return bursts_; }
  ~Rig() { Chip::instance().set_image(""); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  double passes() const {
    const uint64_t bytes = lcd_ ? lcd_->model().bytes_received() : 0;
    return bytes > kSetupBytes ? static_cast<double>(bytes - kSetupBytes) / kBytesPerFlush : 0.0;
  }
  // The passes the firmware ran (the others were skipped as repeats, or
  // replayed inside bursts on the emulated core).
  double passes_run() const {
    if (!lcd_) return 0.0;  // nothing counts the passes
    const uint64_t bytes = lcd_ ? lcd_->model().bytes_received() - lcd_->model().bytes_repeated() : 0;
    const double run = bytes > kSetupBytes ? static_cast<double>(bytes - kSetupBytes) / kBytesPerFlush : 0.0;
    return run - static_cast<double>(passes_replayed());
  }
  // The display's runs of replayed passes taken at once (not decoded).
  uint64_t runs_taken() const { return lcd_ ? lcd_->runs_taken() : 0; }
  static uint64_t passes_replayed() {
    const trekbox::simchip::EmulatedCore* core = Chip::instance().emulated_core();
    return core != nullptr ? core->passes_replayed() : Chip::instance().native_passes_replayed();
  }

 private:
  std::unique_ptr<trekbox::lcd::LcdOnChip> lcd_;
  std::vector<std::pair<Picos, Picos>> bursts_;
};

double wall_seconds(const std::chrono::steady_clock::time_point& since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The process's CPU time, all threads: on a loaded machine the wall clock also
// counts the time spent waiting for a core.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Replay {
  double device_s, wall_s, cpu_s, passes, passes_run;
  uint64_t overruns;
  uint64_t replayed = 0, left_part_way = 0;  // passes replayed, replays ended part way
  uint64_t with_pin_runs = 0, runs_taken = 0;  // of those, with their pins as runs; the display's taken at once
};

Replay replay(double device_seconds, bool display, bool skipping = true, const std::string& image = "") {
  Rig rig(display, skipping, image);
  auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_seconds();
  Chip::instance().run_until(trekbox::simchip::seconds(device_seconds));
  Replay r{device_seconds, wall_seconds(start), cpu_seconds() - cpu_start, rig.passes(), rig.passes_run(),
           Chip::instance().uart(2).overruns()};
  if (const trekbox::simchip::EmulatedCore* core = Chip::instance().emulated_core()) {
    r.replayed = core->passes_replayed();
    r.left_part_way = core->replays_left();
    r.with_pin_runs = core->passes_with_pin_runs();
  } else {
    r.replayed = Chip::instance().native_passes_replayed();
    r.left_part_way = Chip::instance().native_replays_ended_part_way();
    r.with_pin_runs = Chip::instance().native_passes_with_pin_runs();
  }
  r.runs_taken = rig.runs_taken();
  Chip::instance().set_skipping(true);
  return r;
}

// The passes run per device second inside the receiver's bursts and between
// them: the replay stops at every burst's start and end to count.
struct BurstSplit {
  double in_s = 0, out_s = 0, in_passes = 0, out_passes = 0;
};

BurstSplit burst_split(double device_seconds, bool skipping, const std::string& image = "") {
  Rig rig(true, skipping, image);
  Chip& chip = Chip::instance();
  const Picos end = trekbox::simchip::seconds(device_seconds);
  BurstSplit b;
  Picos at = 0;
  double passes = rig.passes_run();
  auto run_to = [&](Picos t, bool in_burst) {
    t = std::min(t, end);
    if (t <= at) return;
    chip.run_until(t);
    const double now = rig.passes_run();
    (in_burst ? b.in_passes : b.out_passes) += now - passes;
    (in_burst ? b.in_s : b.out_s) += trekbox::simchip::to_seconds(t - at);
    passes = now;
    at = t;
  };
  for (const auto& [from, to] : rig.bursts()) {
    run_to(from, false);
    run_to(to, true);
  }
  run_to(end, false);
  Chip::instance().set_skipping(true);
  return b;
}

// A run as trekbox-sim makes it (the default host schedule, the GIF's frames
// kept) of the demo route's generator for `epochs` seconds.
struct SessionRun {
  double device_s, wall_s, skipped_s;
  size_t trackpoints;
};

SessionRun session_run(int epochs, bool exact = false) {
  trekbox::sim::SessionConfig config;
  config.skip_repeats = !exact;
  config.epochs = trekbox::sim::replay::EpochLog(
      trekbox::sim::replay::group_epochs(trekbox::sim::nmea::split_lines(trekbox::sim::demo::route(epochs))));
  config.host = trekbox::sim::host::parse_schedule(trekbox::sim::host::kDefaultSchedule);
  config.record_frames = true;
  trekbox::sim::Session session(std::move(config));
  auto start = std::chrono::steady_clock::now();
  session.start();
  while (session.step()) {
  }
  const trekbox::sim::SessionStats st = session.stats();
  return SessionRun{st.device_time_s, wall_seconds(start),
                    trekbox::simchip::to_seconds(session.board().chip().skipped_time()), st.trackpoints_sent};
}

// One register access made by firmware code: a routine that reads GPIOB's
// input register in a loop, run for a stretch of virtual time.
void BM_RegisterAccess(benchmark::State& state) {
  trekbox::simchip::PowerOnOptions options;
  options.entry = [] {
    for (;;) {
      uint32_t level = GPIOB->IDR;  // a read through the register proxy
      benchmark::DoNotOptimize(level);
    }
  };
  Chip& chip = Chip::instance();
  chip.power_on(options);
  chip.run_for(trekbox::simchip::seconds(1e-3));
  const double access_s = trekbox::simchip::CoreCosts::kRegisterAccess / static_cast<double>(chip.hclk_hz());
  const double stretch = 1e-3;
  for (auto _ : state) chip.run_for(trekbox::simchip::seconds(stretch));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (stretch / access_s)));
}
BENCHMARK(BM_RegisterAccess)->Unit(benchmark::kMillisecond)->UseRealTime();

// One pass of the firmware's main loop (page redraw and flush included), with
// the display model decoding every pin edge. The firmware runs on its own
// thread, so the time that counts is the wall clock.
void BM_MainLoopPass(benchmark::State& state) {
  Rig rig(true);
  Chip& chip = Chip::instance();
  chip.run_until(trekbox::simchip::seconds(2.0));  // past start-up
  double before = rig.passes();
  for (auto _ : state) chip.run_for(trekbox::simchip::seconds(0.02));
  state.SetItemsProcessed(static_cast<int64_t>(rig.passes() - before + 0.5));
}
BENCHMARK(BM_MainLoopPass)->Unit(benchmark::kMillisecond)->UseRealTime();

// Collects the micro-benchmarks' per-item wall times.
class Collector : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end() && it->second.value > 0)
        results.emplace_back(r.benchmark_name(), 1.0 / it->second.value);
    }
  }
  std::vector<std::pair<std::string, double>> results;  // name, seconds per item
};

void row(const std::string& figure, const std::string& value, const std::string& against) {
  std::printf("| %s | %s | %s | machine |\n", figure.c_str(), value.c_str(), against.c_str());
}

std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && !std::strcmp(argv[1], "--replay")) {
    // --replay SECS [IMAGE] [--exact] [--no-display]: on the emulated core when
    // an image is named.
    std::string image;
    bool skipping = true, display = true;
    for (int i = 3; i < argc; ++i) {
      if (!std::strcmp(argv[i], "--exact")) {
        skipping = false;
      } else if (!std::strcmp(argv[i], "--no-display")) {
        display = false;
      } else {
        image = argv[i];
      }
    }
    Replay r = replay(std::atof(argv[2]), display, skipping, image);
    std::printf("%.1f device s in %.3f wall s, %.3f CPU s (%.1f s skipped; %.1f passes, %.1f run; %llu replayed, %llu "
                "with pin runs, %llu taken at once by the display; %llu replays left part way)\n",
                r.device_s, r.wall_s, r.cpu_s, trekbox::simchip::to_seconds(Chip::instance().skipped_time()), r.passes,
                r.passes_run, static_cast<unsigned long long>(r.replayed),
                static_cast<unsigned long long>(r.with_pin_runs), static_cast<unsigned long long>(r.runs_taken),
                static_cast<unsigned long long>(r.left_part_way));
    return 0;
  }
  if (argc >= 3 && !std::strcmp(argv[1], "--session")) {
    const bool exact = argc >= 4 && !std::strcmp(argv[3], "--exact");
    const SessionRun r = session_run(std::atoi(argv[2]), exact);
    std::printf("%.0f device s in %.2f wall s (%.0f s skipped, %zu trackpoints; %llu passes replayed, %llu replays "
                "ended part way)\n",
                r.device_s, r.wall_s, r.skipped_s, r.trackpoints,
                static_cast<unsigned long long>(Chip::instance().native_passes_replayed()),
                static_cast<unsigned long long>(Chip::instance().native_replays_ended_part_way()));
    return 0;
  }
  if (argc >= 3 && !std::strcmp(argv[1], "--bursts")) {
    const std::string image = argc >= 4 ? argv[3] : "";
    for (const bool skipping : {true, false}) {
      const BurstSplit b = burst_split(std::atof(argv[2]), skipping, image);
      std::printf("%s: %.1f passes run per device s in bursts (%.1f s), %.1f between them (%.1f s)\n",
                  skipping ? "skipping" : "--exact", b.in_passes / b.in_s, b.in_s, b.out_passes / b.out_s, b.out_s);
      if (skipping && image.empty()) std::printf("%s", Chip::instance().native_main_loop_view().c_str());
    }
    return 0;
  }
  bool rows = argc >= 2 && !std::strcmp(argv[1], "--rows");
  if (!rows) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
  }

  const double seconds = 60.0;
  // Device seconds per wall second, and per CPU second beside it.
  auto speed = [](const Replay& r) {
    return fmt("%.1f", r.device_s / r.wall_s) + " device s per wall s (" + fmt("%.1f", r.device_s / r.cpu_s) +
           " per CPU s; " + fmt("%.0f", r.device_s) + " s in " + fmt("%.2f", r.wall_s) + " s";
  };
  auto passes = [](const Replay& r) {
    return fmt("%.1f", r.passes_run / r.device_s) + " passes run per device s (of " +
           fmt("%.1f", r.passes / r.device_s) + ")";
  };
  Replay with = replay(seconds, true);
  const double skipped = trekbox::simchip::to_seconds(Chip::instance().skipped_time());
  Replay exact = replay(seconds, true, false);
  Replay without = replay(seconds, false);
  row("simulator: demo route replay, display model on (native core)",
      speed(with) + ", " + fmt("%.1f", skipped) + " s of repeats skipped or replayed; " + passes(with) + "; " +
          std::to_string(with.replayed) + " passes replayed, " + std::to_string(with.left_part_way) +
          " replays ended part way by fast-forward)",
      "real time = 1; target 300");
  row("simulator: the same, every pass run (--exact)", speed(exact) + "; " + passes(exact) + ")",
      "real time = 1");
  row("simulator: the same, display pins not decoded", speed(without) + ")", "real time = 1");
  const std::string image = trekbox::simchip::find_image(TREKBOX_IMAGE_DIR).string();
  if (image.empty()) {
    row("simulator: the emulated core", "not measured", "no trekbox.elf under " TREKBOX_IMAGE_DIR);
  } else {
    Replay emu_with = replay(seconds, true, true, image);
    const double emu_skipped = trekbox::simchip::to_seconds(Chip::instance().skipped_time());
    Replay emu_exact = replay(seconds, true, false, image);
    Replay emu_without = replay(seconds, false, true, image);
    row("simulator: demo route replay on the emulated core (the ARM image), display model on",
        speed(emu_with) + ", " + fmt("%.1f", emu_skipped) + " s of repeats skipped or replayed; " + passes(emu_with) +
            "; " + std::to_string(emu_with.replayed) + " passes replayed, " + std::to_string(emu_with.with_pin_runs) +
            " of them with their pin changes as runs, " + std::to_string(emu_with.runs_taken) +
            " of those the display took at once; " + std::to_string(emu_with.left_part_way) +
            " replays ended part way by fast-forward)",
        "real time = 1; target 30; native core: " + fmt("%.1f", with.device_s / with.wall_s));
    row("simulator: the same on the emulated core, every pass run (--exact)",
        speed(emu_exact) + "; " + passes(emu_exact) + ")", "real time = 1");
    row("simulator: the same on the emulated core, display pins not decoded", speed(emu_without) + ")",
        "real time = 1; native core: " + fmt("%.1f", without.device_s / without.wall_s));
  }
  for (const bool emulated : {false, true}) {
    if (emulated && image.empty()) continue;
    const BurstSplit b = burst_split(seconds, true, emulated ? image : "");
    const BurstSplit e = burst_split(seconds, false, emulated ? image : "");
    row(std::string("simulator: main-loop passes run per device s, inside the receiver's bursts / between them (") +
            (emulated ? "emulated" : "native") + " core)",
        fmt("%.1f", b.in_passes / b.in_s) + " / " + fmt("%.1f", b.out_passes / b.out_s) + " (every pass run: " +
            fmt("%.1f", e.in_passes / e.in_s) + " / " + fmt("%.1f", e.out_passes / e.out_s) + "; bursts " +
            fmt("%.0f", 100 * b.in_s / (b.in_s + b.out_s)) + " % of the time)",
        "demo route, display model on");
  }
  if (with.passes > 0) {
    row("simulator: main-loop passes in the replay",
        fmt("%.0f", with.passes) + " passes = " + fmt("%.2f", with.device_s / with.passes * 1e3) +
            " ms device time each",
        "on the chip: the 'one pass' rows above; " + std::to_string(with.overruns) +
            " GPS bytes lost to overrun in the replay");
  }

  {
    const SessionRun demo = session_run(trekbox::sim::demo::kRouteEpochs);
    row("trekbox-sim: the demo route as the command runs it (GIF frames kept)",
        fmt("%.1f", demo.device_s / demo.wall_s) + " device s per wall s (" + fmt("%.0f", demo.device_s) +
            " s in " + fmt("%.2f", demo.wall_s) + " s)",
        "real time = 1");
    const SessionRun demo_exact = session_run(trekbox::sim::demo::kRouteEpochs, true);
    row("trekbox-sim: the same, every pass run (--exact)",
        fmt("%.1f", demo_exact.device_s / demo_exact.wall_s) + " device s per wall s (" +
            fmt("%.0f", demo_exact.device_s) + " s in " + fmt("%.2f", demo_exact.wall_s) + " s)",
        "real time = 1");
    const SessionRun two_hours = session_run(2 * 3600);
    row("trekbox-sim: a two-hour log (the demo route's generator, 7200 epochs)",
        fmt("%.1f", two_hours.wall_s) + " s wall for " + fmt("%.0f", two_hours.device_s) +
            " device s (" + fmt("%.0f", two_hours.skipped_s) + " s skipped, " +
            std::to_string(two_hours.trackpoints) + " trackpoints)",
        "real time: 7200 s; target 30 s wall");
  }

  int bench_argc = 1;
  char* bench_argv[] = {argv[0], nullptr};
  benchmark::Initialize(&bench_argc, bench_argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  for (const auto& [name, per_item] : collector.results) {
    if (name.find("RegisterAccess") != std::string::npos)
      row("simulator: one register access by the firmware (Google Benchmark)",
          fmt("%.0f", per_item * 1e9) + " ns wall", "");
    else if (name.find("MainLoopPass") != std::string::npos)
      row("simulator: one main-loop pass, display model on (Google Benchmark)",
          fmt("%.2f", per_item * 1e3) + " ms wall", "");
  }
  return 0;
}
