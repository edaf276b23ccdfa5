/*
 * Drives the one simulated chip for the firmware tests. A test powers on either the normal
 * start-up or the workbench loop, then moves simulated time forward with the helpers. RunOnChip
 * hands a function over in g_job and waits for g_job_done, so it needs PowerOnWorkbench first.
 */
#include "firmware_fixture.h"

#include "stm32f10x_conf.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace trekbox::test {

simchip::Chip& Chip() { return simchip::Chip::instance(); }

void PowerOnIdle() {
  simchip::PowerOnOptions options;
  options.crystal = true;
  Chip().power_on(options);
  // Crystal start-up (2 ms), the PLL and the board configuration take a few ms.
  Chip().run_until(simchip::seconds(0.02));
}

namespace {

// The job for the workbench loop; only touched while the firmware's context or
// the harness runs, never both at once.
std::function<void()> g_job;
bool g_job_done = false;
bool g_configure = false;

void Workbench() {
  if (g_configure) {
    Configuration_RCC();
    Configuration_GPIO();
    Configuration_UART();
    Configuration_Interrupts();
  }
  while (true) {
    if (g_job) {
      std::function<void()> job = std::move(g_job);
      // A moved-from std::function has an unspecified value, so without this the next pass could
      // take the job again.
      g_job = nullptr;
      job();
      g_job_done = true;
    }
    (void)static_cast<uint32_t>(NVIC->ISER[1]);  // a register access: time moves on
  }
}

}  // namespace

void PowerOnWorkbench(bool configure_board) {
  g_job = nullptr;
  g_configure = configure_board;
  simchip::PowerOnOptions options;
  options.crystal = true;
  options.entry = &Workbench;
  Chip().power_on(options);
  Chip().run_until(simchip::seconds(0.02));
}

void RunOnChip(std::function<void()> job) {
  g_job_done = false;
  g_job = std::move(job);
  // At most 1000 steps of 0.1 ms, so a job gets about 0.1 s of simulated time.
  for (int i = 0; i < 1000 && !g_job_done; ++i) Chip().run_for(simchip::seconds(0.0001));
  if (!g_job_done) throw std::runtime_error("the workbench did not run the job");
}

std::vector<std::string> CaptureLines(const std::string& name) {
  const std::string path = std::string(TREKBOX_TEST_DATA_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line, '\n')) lines.push_back(line + "\n");
  return lines;
}

Picos SendGps(std::string_view bytes, Picos start) {
  return Chip().uart(2).device_send(std::vector<uint8_t>(bytes.begin(), bytes.end()), kGpsBaud, start);
}

void FeedGps(std::string_view bytes) {
  const Picos end = SendGps(bytes, Chip().now());
  // Half a character, about 0.52 ms at 9600 baud, past the last stop bit gives the receive handler
  // time to run.
  Chip().run_until(end + kGpsChar / 2);
}

bool LampRecorder::level_at(int pin, Picos t) const {
  const auto& pins = trekbox::sim::wiring::kLamps.pins;
  // A pin's index in the wiring also selects its lamp; a pin that is not wired to a lamp reads
  // low.
  for (size_t i = 0; i < pins.size(); ++i) {
    if (pins[i] == pin) return lamps_.lit_at(trekbox::sim::kLamps[i], t);
  }
  return false;
}

}  // namespace trekbox::test
