// Every command and every pair of commands over {g, p, e} landing at every
// byte position of the header, of a trackpoint and of the footer, and in the
// link states that have no byte in flight; then every host byte value in
// every state. Positions are counted in link bytes: a case aims its first
// command at the middle of the byte on the wire, and the sweep checks
// afterwards which byte that was. One power-on carries a whole row of
// positions, one document per position, and the row's log is held to the
// document invariants.
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <cstdlib>
#include <functional>

#include "document_invariants.h"
#include "simchip/chip.h"
#include "simchip/elf_image.h"
#include "wire_session.h"

namespace trekbox::test {
namespace {

using simchip::Picos;
using simchip::seconds;

constexpr double kScale = 32;
constexpr int kHeader = 369, kPoint = 124, kFooter = 28;

enum class Where { Idle, Header, Point, Waiting, PausedIdle, Footer };

const char* Name(Where w) {
  switch (w) {
    case Where::Idle: return "Idle";
    case Where::Header: return "Header";
    case Where::Point: return "Point";
    case Where::Waiting: return "WaitingForFix";
    case Where::PausedIdle: return "Paused";
    case Where::Footer: return "Footer";
  }
  return "?";
}

// Byte positions a row covers: the header from byte 1 (byte 0 goes out while
// the "g" that starts it is still on the host's line).
std::pair<int, int> Positions(Where w) {
  switch (w) {
    case Where::Header: return {1, kHeader - 1};
    case Where::Point: return {0, kPoint - 1};
    case Where::Footer: return {0, kFooter - 1};
    default: return {0, 0};
  }
}

// The positions a row lands on. In the header the link sends fixed text byte
// after byte alike, but at its start, at its time (copied when the link
// reaches byte 306) and at its end: the tests take its first eight bytes,
// every byte from fifteen before the time to its end, and every fourth
// between; TREKBOX_FULL_SWEEPS (bench/run) every byte of every part.
bool Swept(Where w, int j) {
  if (w != Where::Header || std::getenv("TREKBOX_FULL_SWEEPS") != nullptr) return true;
  return j < 8 || j >= 291 || j % 4 == 0;
}

// Where a case's stream of the document begins relative to the part aimed at.
int PartStart(Where w) {
  switch (w) {
    case Where::Point: return kHeader;
    case Where::Footer: return kHeader + kPoint;
    default: return 0;
  }
}

struct CaseRun {
  size_t doc_first;  // index of the document's first byte in the received stream
  Picos command;     // the first command byte's arrival
  Picos begun, ended;
};

// One case: starts a document unless idle, lands `bytes` with its first byte
// in the middle of byte `j` of the part aimed at, then closes whatever is
// open with "e" until the link is idle again.
CaseRun RunCase(Session& s, Where w, int j, std::string_view bytes) {
  const Picos ch = s.host_char();
  CaseRun run{s.received().size(), 0, s.now(), 0};
  const size_t sent_before = s.log().host_sent.size();
  auto land_at = [&](Picos part_start, int position) {
    // The first byte ends in the middle of byte `position` on the wire.
    s.host(bytes, part_start + position * ch - ch / 2);
  };
  if (w == Where::Idle) {
    s.host(bytes, s.now() + ch);
  } else {
    const Picos g = s.host("g", s.now() + ch);
    switch (w) {
      case Where::Header: land_at(g, j); break;
      case Where::Point: land_at(g + kHeader * ch, j); break;
      case Where::Waiting: land_at(g, kHeader + kPoint + 30); break;
      case Where::PausedIdle:
        s.host("p", g + (kHeader + kPoint + 20) * ch);
        land_at(g, kHeader + kPoint + 45);
        break;
      case Where::Footer: {
        const Picos e = s.host("e", g + (kHeader + kPoint + 20) * ch - ch);
        land_at(e, j);
        break;
      }
      case Where::Idle: break;
    }
  }
  run.command = s.log().host_sent[sent_before + (w == Where::Idle ? 0 : 1 + (w == Where::PausedIdle) +
                                                     (w == Where::Footer))]
                    .time;
  const Picos quiet = 60 * ch;
  s.run_until_quiet(quiet, s.now() + seconds(0.05));
  for (int tries = 0; tries < 4 && test::document_open(s.received()); ++tries) {
    s.host("e", s.now());
    s.run_until_quiet(quiet, s.now() + seconds(0.05));
  }
  run.ended = s.now();
  return run;
}

// Index of the received byte on the wire when `t` came: the first that ended after it.
size_t OnTheWire(const std::vector<test::HostByte>& rx, Picos t) {
  size_t i = 0;
  while (i < rx.size() && rx[i].time < t) ++i;
  return i;
}

void PowerOnWithAFix(Session& s) {
  s.power_on();
  const test::Epoch e = test::ride_epoch(0);
  s.gps(e.rmc + e.vtg, s.now());
  s.run_for(seconds(0.01));
}

// The case a breach falls in, for the failure message.
// `label(i)` names case i.
std::string CaseOf(const std::vector<CaseRun>& runs, Picos t, const std::function<int(size_t)>& label) {
  for (size_t i = 0; i < runs.size(); ++i) {
    if (t >= runs[i].begun && t < runs[i].ended) return "position " + std::to_string(label(i));
  }
  return "outside the cases";
}

struct Row {
  Where where;
  std::string bytes;
};

void PrintTo(const Row& row, std::ostream* os) { *os << Name(row.where) << " \"" << row.bytes << "\""; }
void PrintTo(Where w, std::ostream* os) { *os << Name(w); }

// One row: every position of it in one power-on, held to the invariants.
// `every_position`: each byte position of the part must have been hit (with
// the links at their own rates the image's handlers shift a few positions).
void SweepRow(const Row& row, SessionOptions options, bool every_position = true) {
  Session s(options);
  PowerOnWithAFix(s);
  const auto [first, last] = Positions(row.where);
  std::vector<CaseRun> runs;
  std::vector<int> positions;
  std::set<int> hit;
  for (int j = first; j <= last; ++j) {
    if (!Swept(row.where, j)) continue;
    positions.push_back(j);
    runs.push_back(RunCase(s, row.where, j, row.bytes));
    const CaseRun& r = runs.back();
    if (row.where == Where::Header || row.where == Where::Point || row.where == Where::Footer) {
      const size_t i = OnTheWire(s.received(), r.command);
      hit.insert(static_cast<int>(i - r.doc_first) - PartStart(row.where));
    }
  }
  const test::DocumentReport report = test::check_documents(s.log());
  EXPECT_TRUE(report.ok()) << Name(row.where) << " \"" << row.bytes << "\", first breach in "
                           << (report.ok() ? "" : CaseOf(runs, report.breaches.front().at, [&](size_t i) { return positions[i]; }))
                           << ": "
                           << report.describe();
  EXPECT_EQ(s.log().host_overruns, 0u) << "host bytes lost";
  // Every case began a document (idle: when it sent a "g") and closed it.
  const bool starts = row.where != Where::Idle || row.bytes[0] == 'g';
  EXPECT_GE(report.documents, starts ? runs.size() : 0) << report.describe(0);
  EXPECT_EQ(report.complete_documents, report.documents) << report.describe(0);
  if (row.where == Where::Header || row.where == Where::Point || row.where == Where::Footer) {
    std::set<int> all;
    for (int j = first; j <= last; ++j)
      if (Swept(row.where, j)) all.insert(j);
    if (every_position) {
      EXPECT_EQ(hit, all) << "the commands did not land on every byte position";
    } else {
      EXPECT_GE(hit.size() * 10, all.size() * 9) << "the commands landed on few of the byte positions";
    }
  }
}

class CommandSweep : public ::testing::TestWithParam<Row> {};

TEST_P(CommandSweep, EveryPositionKeepsTheDocumentSound) { SweepRow(GetParam(), {true, kScale}); }

std::vector<Row> Rows() {
  const char* sequences[] = {"g", "p", "e", "gg", "gp", "ge", "pg", "pp", "pe", "eg", "ep", "ee"};
  std::vector<Row> rows;
  for (Where w : {Where::Idle, Where::Header, Where::Point, Where::Waiting, Where::PausedIdle, Where::Footer}) {
    for (const char* seq : sequences) rows.push_back({w, seq});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Sweep, CommandSweep, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(Name(info.param.where)) + "_" + info.param.bytes;
                         });

// The same rows on the image, on the emulated core, with the links at their
// own rates and at both clocks: there a handler's time counts against the
// host's character time, as on the chip (the native core charges plain
// instructions nothing). Bounded to a pause and an end typed with a resume
// inside a trackpoint at the 8 MHz fallback clock, where a handler's time
// weighs most against the host's character; TREKBOX_FULL_SWEEPS=1 (bench/run)
// runs every pair in every row at both clocks.
struct ImageRow {
  Row row;
  bool crystal;
};

void PrintTo(const ImageRow& r, std::ostream* os) {
  PrintTo(r.row, os);
  *os << (r.crystal ? " at 72 MHz" : " at 8 MHz");
}

class CommandSweepOnTheImage : public ::testing::TestWithParam<ImageRow> {
 protected:
  void SetUp() override {
    const std::string image = simchip::find_image(TREKBOX_IMAGE_DIR).string();
    ASSERT_FALSE(image.empty()) << "no trekbox.elf under " << TREKBOX_IMAGE_DIR;
    simchip::Chip::instance().set_image(image);
  }
  void TearDown() override { simchip::Chip::instance().set_image(""); }
};

TEST_P(CommandSweepOnTheImage, EveryPositionKeepsTheDocumentSound) {
  const Row& row = GetParam().row;
  const bool bounded =
      !GetParam().crystal && row.where == Where::Point && (row.bytes == "pg" || row.bytes == "eg");
  if (!bounded && std::getenv("TREKBOX_FULL_SWEEPS") == nullptr) GTEST_SKIP() << "bench/run sweeps this row";
  SweepRow(row, {GetParam().crystal, 1.0}, false);
}

std::vector<ImageRow> ImageRows() {
  std::vector<ImageRow> rows;
  for (bool crystal : {false, true}) {
    for (const Row& r : Rows()) {
      const bool pair = r.bytes.size() == 2;
      if (pair) rows.push_back({r, crystal});
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Sweep, CommandSweepOnTheImage, ::testing::ValuesIn(ImageRows()),
                         [](const ::testing::TestParamInfo<ImageRow>& info) {
                           return std::string(info.param.crystal ? "At72MHz_" : "At8MHz_") +
                                  Name(info.param.row.where) + "_" + info.param.row.bytes;
                         });

// Every byte value from the host in every state: only the six command letters
// change anything, so every document stays sound whatever else arrives.
class EveryHostByte : public ::testing::TestWithParam<Where> {};

TEST_P(EveryHostByte, InEveryState) {
  Session s({true, kScale});
  PowerOnWithAFix(s);
  const Where w = GetParam();
  const int j = w == Where::Header ? 300 : w == Where::Point ? 60 : w == Where::Footer ? 14 : 0;
  std::vector<CaseRun> runs;
  for (int v = 0; v < 256; ++v) runs.push_back(RunCase(s, w, j, std::string(1, static_cast<char>(v))));
  const test::DocumentReport report = test::check_documents(s.log());
  EXPECT_TRUE(report.ok()) << Name(w) << ", first breach in "
                           << (report.ok() ? "" : CaseOf(runs, report.breaches.front().at, [](size_t i) { return static_cast<int>(i); }))
                           << " (byte value): "
                           << report.describe();
}

INSTANTIATE_TEST_SUITE_P(States, EveryHostByte,
                         ::testing::Values(Where::Idle, Where::Header, Where::Point, Where::Waiting,
                                           Where::PausedIdle, Where::Footer),
                         [](const ::testing::TestParamInfo<Where>& info) { return std::string(Name(info.param)); });

}  // namespace
}  // namespace trekbox::test
