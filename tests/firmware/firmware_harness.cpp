/*
 * Runs the firmware on a simulated chip, feeds its serial ports and records what comes out. Jobs
 * reach the workbench loop through g_job, and g_job_done reports their end, so PowerOnWorkbench
 * must come before RunOnChip. The terminal and lamp recorders collect events through callbacks
 * while simulated time runs, and their queries read those lists afterwards.
 */
#include "firmware_harness.h"

#include "stm32f10x_conf.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace fwtest {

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
      g_job = nullptr;
      job();
      g_job_done = true;
    }
    (void)static_cast<uint32_t>(NVIC->ISER[1]);  // a register access: time moves on
  }
}

}  // namespace

void PowerOnWorkbench(bool configure_board) {
  // Set before power_on because Workbench reads these globals once it starts; clearing g_job keeps
  // a leftover job out of the new run.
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
  for (int i = 0; i < 1000 && !g_job_done; ++i) Chip().run_for(simchip::seconds(0.0001));
  if (!g_job_done) throw std::runtime_error("the workbench did not run the job");
}

// Copies byte by byte because the buffer is volatile; exactly n characters are kept, zero bytes
// included.
std::string Text(const volatile char* p, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(p[i]);
  return s;
}

uint8_t Checksum(std::string_view body) {
  uint8_t sum = 0;
  for (char c : body) sum ^= static_cast<uint8_t>(c);
  return sum;
}

// For the body "AB" the checksum is 0x41 ^ 0x42 = 0x03, giving "$AB*03" and CR LF. The two-digit
// format keeps the leading zero, and hex has room for both digits and the terminator.
std::string Sentence(std::string_view body) {
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", Checksum(body));
  return "$" + std::string(body) + "*" + hex + "\r\n";
}

// Binary mode preserves the CR, and the LF that getline removes is put back; a last line without
// one gains it.
std::vector<std::string> CaptureLines(const std::string& name) {
  const std::string path = std::string(TREKBOX_TEST_DATA_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line, '\n')) lines.push_back(line + "\n");
  return lines;
}

static std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

Picos SendGps(std::string_view bytes, Picos start) {
  return Chip().uart(2).device_send(Bytes(bytes), kGpsBaud, start);
}

void FeedGps(std::string_view bytes) {
  const Picos end = SendGps(bytes, Chip().now());
  Chip().run_until(end + kGpsChar / 2);
}

// The callback holds its own shared_ptr to the list, so a byte arriving after this object is gone
// still has somewhere to go.
HostTerminal::HostTerminal() : frames_(std::make_shared<std::vector<simchip::UartLine::Received>>()) {
  auto frames = frames_;
  Chip().uart(1).device_listen(kHostBaud, [frames](const simchip::UartLine::Received& r) {
    frames->push_back(r);
  });
}

Picos HostTerminal::send(std::string_view bytes, Picos start) {
  return Chip().uart(1).device_send(Bytes(bytes), kHostBaud, start);
}

std::string HostTerminal::received() const {
  std::string s;
  for (const auto& r : *frames_) s.push_back(static_cast<char>(r.byte));
  return s;
}

LampRecorder::LampRecorder() : edges_(std::make_shared<std::vector<simchip::PinEdge>>()) {
  auto edges = edges_;
  // The mask 0x0700 has bits 8, 9 and 10 set, selecting PB8 to PB10.
  id_ = Chip().add_pin_observer(simchip::Port::B, 0x0700,
                                [edges](const simchip::PinEdge& e) { edges->push_back(e); });
}

LampRecorder::~LampRecorder() { Chip().remove_pin_observer(id_); }

// Replays the edges in recorded order from low, so the last one at or before t wins. With a rise
// at 5 and a fall at 9, t = 8 gives high and t = 9 gives low.
bool LampRecorder::level_at(int pin, Picos t) const {
  bool level = false;
  for (const auto& e : *edges_) {
    if (e.pin == pin && e.time <= t) level = e.level;
  }
  return level;
}

}  // namespace fwtest
