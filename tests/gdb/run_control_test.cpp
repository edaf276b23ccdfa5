// The hand-over between a core on its own thread and the debugger: the core is
// held at each stop (its clock standing still) until the debugger resumes it,
// Ctrl-C stops it wherever it is, and after a detach it runs to its end alone.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "gdb/packet.h"
#include "gdb/run_control.h"
#include "gdb/server.h"
#include "test_client.h"

namespace trekbox::simchip::gdb {
namespace {

// A core whose instructions add one to r0 and two to pc, run by its own
// thread as the simulation would run it; its clock is the instruction count.
class ThreadedCore final : public HaltedCore {
 public:
  static constexpr uint32_t kEntry = 0x08000100;
  explicit ThreadedCore(uint64_t end) : end_(end) { regs_[kPc] = kEntry; }
  ~ThreadedCore() override {
    if (thread_.joinable()) thread_.join();
  }

  // Starts the run halted before its first instruction, as a debugger expects.
  void start(RunControl& control) {
    stop_requested_ = true;
    thread_ = std::thread([this, &control] { run(control); });
  }
  void join() { thread_.join(); }
  uint64_t clock() const { return executed_; }
  bool finished() const { return finished_; }

  uint32_t read_register(int n) override { return regs_.at(static_cast<size_t>(n)); }
  void write_register(int n, uint32_t v) override { regs_.at(static_cast<size_t>(n)) = v; }
  bool read_memory(uint32_t, std::span<uint8_t> out) override {
    for (auto& b : out) b = 0;
    return true;
  }
  bool write_memory(uint32_t, std::span<const uint8_t>) override { return false; }
  // The server's thread changes the breakpoints while the core's thread runs.
  void insert_breakpoint(uint32_t a) override {
    std::lock_guard lock(breakpoints_mutex_);
    breakpoints_.insert(a);
  }
  void remove_breakpoint(uint32_t a) override {
    std::lock_guard lock(breakpoints_mutex_);
    breakpoints_.erase(a);
  }
  void clear_breakpoints() override {
    std::lock_guard lock(breakpoints_mutex_);
    breakpoints_.clear();
  }
  void request_stop() override { stop_requested_ = true; }
  void cancel_stop() override { stop_requested_ = false; }

 private:
  void run(RunControl& control) {
    bool step = false, first = true;
    while (executed_ < end_) {
      std::optional<Signal> stop;
      if (stop_requested_.exchange(false)) stop = first ? Signal::kTrap : Signal::kInterrupt;
      else if (step || at_breakpoint()) stop = Signal::kTrap;
      if (stop) step = control.stopped(*stop) == RunControl::Next::kStep;
      first = false;
      regs_[0] += 1;
      regs_[kPc] += 2;
      ++executed_;
    }
    finished_ = true;
    control.finished(0);
  }

  bool at_breakpoint() {
    std::lock_guard lock(breakpoints_mutex_);
    return breakpoints_.count(regs_[kPc]) != 0;
  }

  std::array<uint32_t, kRegisterCount> regs_{};
  std::mutex breakpoints_mutex_;
  std::set<uint32_t> breakpoints_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<uint64_t> executed_{0};
  std::atomic<bool> finished_{false};
  uint64_t end_;
  std::thread thread_;
};

struct Rig {
  explicit Rig(uint64_t end) : core(end), control(core), server(0) {
    core.start(control);
    end_of_session = std::async(std::launch::async, [this] { return server.serve(control); });
  }
  ThreadedCore core;
  RunControl control;
  Server server;
  std::future<Server::End> end_of_session;
};

TEST(GdbRunControl, CoreIsHeldAtEachStopAndItsClockStandsStill) {
  Rig rig(1'000'000);
  TestClient c(rig.server.port());
  c.no_acks();
  EXPECT_EQ(c.ask("?"), "T05thread:1;");
  EXPECT_EQ(le32_from_hex(c.ask("pf")), ThreadedCore::kEntry) << "held before the first instruction";
  EXPECT_EQ(c.ask("Z0,8000200,2"), "OK");
  EXPECT_EQ(c.ask("c"), "T05thread:1;");
  EXPECT_EQ(rig.core.clock(), 128u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rig.core.clock(), 128u) << "a halted core's clock stands still";
  EXPECT_EQ(le32_from_hex(c.ask("p0")), 128u);
  EXPECT_EQ(c.ask("s"), "T05thread:1;");
  EXPECT_EQ(rig.core.clock(), 129u);
  EXPECT_EQ(c.ask("z0,8000200,2"), "OK");
  // Ctrl-C wherever the core is.
  c.send("c");
  while (rig.core.clock() < 10'000) std::this_thread::yield();
  c.raw("\x03");
  EXPECT_EQ(c.reply(), "T02thread:1;");
  const uint64_t at = rig.core.clock();
  EXPECT_LT(at, 1'000'000u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rig.core.clock(), at);
  EXPECT_EQ(le32_from_hex(c.ask("p0")), static_cast<uint32_t>(at));
  // Continued to the end of the run, the program exits.
  EXPECT_EQ(c.ask("c"), "W00");
  EXPECT_EQ(rig.end_of_session.get(), Server::End::kExited);
  rig.core.join();
  EXPECT_EQ(rig.core.clock(), 1'000'000u);
}

TEST(GdbRunControl, AfterADetachTheCoreRunsToItsEndAlone) {
  Rig rig(200'000);
  TestClient c(rig.server.port());
  EXPECT_EQ(c.ask("Z0,8000020,2"), "OK");
  EXPECT_EQ(c.ask("Z0,8000400,2"), "OK");
  EXPECT_EQ(c.ask("c"), "T05thread:1;");
  c.send("D");
  EXPECT_EQ(c.reply(), "OK");
  EXPECT_EQ(rig.end_of_session.get(), Server::End::kDetached);
  rig.core.join();
  EXPECT_TRUE(rig.core.finished()) << "no breakpoint holds it after the debugger has gone";
  EXPECT_TRUE(rig.control.debugger_gone());
}

TEST(GdbRunControl, KillEndsTheSessionAndLeavesTheCoreFree) {
  Rig rig(50'000);
  TestClient c(rig.server.port());
  c.send("k");
  EXPECT_EQ(rig.end_of_session.get(), Server::End::kKilled);
  EXPECT_TRUE(rig.control.killed());
  rig.core.join();
}

}  // namespace
}  // namespace trekbox::simchip::gdb
