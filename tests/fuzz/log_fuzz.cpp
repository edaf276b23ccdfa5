// libFuzzer entry for what trekbox-sim reads from its user: one input is a
// receiver log, read in pieces, grouped into epochs, timed on the line and
// re-rendered for --reformat, and the same bytes as a --host schedule. A
// refusal is an answer; a crash, a sanitizer report, or an allocation, a
// resident size or a time beyond the limits run_file_fuzzer sets is a finding.
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "host_schedule.h"
#include "nmea/nmea.h"
#include "nmea/replay.h"

namespace nmea = trekbox::sim::nmea;
namespace replay = trekbox::sim::replay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  bool failed = false;
  nmea::LogLines log = nmea::read_log(in, failed);
  for (const auto& line : log.lines) {
    if (line.size() > 4096 + 2) std::abort();  // a cut line keeps its first bytes and its line end
  }
  const auto epochs = replay::group_epochs(std::move(log.lines));
  try {
    const auto lines = replay::schedule(epochs, {});
    for (size_t i = 1; i < lines.size(); ++i) {
      if (lines[i].start < lines[i - 1].end) std::abort();  // the receiver's line is one wire
    }
  } catch (const replay::TimeError&) {
  }
  try {
    const auto reformatted = replay::reformat(epochs);
    (void)replay::schedule(reformatted, {});
  } catch (const replay::TimeError&) {
  }
  try {
    for (const auto& c : trekbox::sim::host::parse_schedule(text)) {
      if (c.bytes.empty()) std::abort();  // an item without bytes is refused
    }
  } catch (const trekbox::sim::host::ScheduleError&) {
  }
  return 0;
}
