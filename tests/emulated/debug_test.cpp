// A debugger on the emulated core: a stop at a breakpoint holds the whole
// simulation, so that a run with any number of them executes the same
// instructions and sends the same bytes as a run without; and gdb-multiarch drives
// trekbox-sim --image --gdb: a breakpoint in the GPS handler, a variable read,
// a step, continue to the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include <cstdlib>
#include <set>
#include <thread>
#include <string>

#include "board/board.h"
#include "simchip/chip.h"
#include "simchip/elf_image.h"
#include "simchip/emulated_core.h"
#include "command.h"
#include "scratch_folder.h"
#include "wire_session.h"

namespace trekbox::test {
namespace {

using simchip::EmulatedCore;
using simchip::Picos;
using simchip::seconds;

std::string image_path() { return simchip::find_image(TREKBOX_IMAGE_DIR).string(); }

struct Outcome {
  std::vector<sim::SerialDevice::Byte> host;  // with the device times they arrived at
  Picos end = 0;
  uint64_t instructions = 0;
  size_t stops = 0;
  bool halted = false;
};

// A "g" and one epoch with a fix, on the image; with `breakpoints`, every stop
// there is held a while before the run goes on.
Outcome run(const std::string& image, const std::set<std::string>& breakpoints) {
  simchip::Chip::instance().set_image(image);
  sim::Board board;
  board.power_on();
  EmulatedCore& core = *board.chip().emulated_core();
  Outcome r;
  std::set<uint32_t> at;
  for (const auto& name : breakpoints) {
    const auto s = core.image().symbol(name);
    EXPECT_TRUE(s) << name;
    if (s) at.insert(s->address);
  }
  core.set_breakpoints(at);
  core.set_stop_handler([&](EmulatedCore::Stop why) {
    EXPECT_EQ(why, EmulatedCore::Stop::Breakpoint);
    ++r.stops;
    // Held here as a debugger holds it: nothing moves.
    const Picos held = board.now();
    const uint64_t at = core.instructions();
    std::this_thread::yield();
    EXPECT_EQ(board.now(), held);
    EXPECT_EQ(core.instructions(), at);
  });
  // One epoch of a ride with a valid fix: the header, then its trackpoint.
  const test::Epoch epoch = test::ride_epoch(0);
  board.host().send_at(seconds(0.05), "g");
  const Picos last = board.gps().send_at(seconds(0.1), epoch.rmc + epoch.vtg);
  board.run_until(last + seconds(0.05));
  core.set_stop_handler(nullptr);
  r.host = board.host().received();
  r.end = board.now();
  r.instructions = core.instructions();
  r.halted = board.chip().halted();
  simchip::Chip::instance().set_image("");
  return r;
}

// A breakpoint ends the translated block in front of it, and the core charges
// time per block: what follows a stop may see the clock a few instructions
// apart from the run without one, far less than one host character (86.8 us).
constexpr Picos kBlockTiming = seconds(20e-6);

TEST(EmulatedDebugging, StopsAndStepsLeaveTheRunAsItWas) {
  const std::string image = image_path();
  ASSERT_FALSE(image.empty()) << "no trekbox.elf under " << TREKBOX_IMAGE_DIR;
  const Outcome unheld = run(image, {});
  ASSERT_FALSE(unheld.halted);
  ASSERT_EQ(unheld.host.size(), 369u + 124u) << "the header and one trackpoint";
  const std::set<std::string> cases[] = {
      {"USART2_IRQHandler"},
      {"USART2_IRQHandler", "USART1_IRQHandler"},
      {"Fix_TakeSnapshot", "Output_UpdateFromFix", "USART1_IRQHandler"},
  };
  for (const auto& breakpoints : cases) {
    SCOPED_TRACE(*breakpoints.begin() + " and " + std::to_string(breakpoints.size() - 1) + " more");
    const Outcome held = run(image, breakpoints);
    EXPECT_FALSE(held.halted);
    EXPECT_GT(held.stops, 10u);
    EXPECT_EQ(held.instructions, unheld.instructions);
    ASSERT_EQ(held.host.size(), unheld.host.size());
    for (size_t i = 0; i < held.host.size(); ++i) {
      ASSERT_EQ(held.host[i].byte, unheld.host[i].byte) << "byte " << i;
      ASSERT_LE(std::llabs(held.host[i].time - unheld.host[i].time), kBlockTiming)
          << "byte " << i << " arrived " << held.host[i].time - unheld.host[i].time << " ps off";
    }
  }
}

// A port on the loopback interface that nothing listens on now.
uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string contents(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The README's session: gdb-multiarch in batch mode against trekbox-sim
// --gdb, a breakpoint in the GPS handler, the receive buffer read at its third
// stop (two bytes of the first line in), a step, and the run continued to its end.
TEST(GdbOnTheImage, BreaksInTheGpsHandlerReadsTheBufferAndContinuesToTheEnd) {
  const std::string image = image_path();
  ASSERT_FALSE(image.empty()) << "no trekbox.elf under " << TREKBOX_IMAGE_DIR;
  trekbox::test::ScratchFolder dir;
  const std::string port = std::to_string(free_port());
  auto sim = std::async(std::launch::async, [&] {
    return trekbox::test::run_command(std::string(TREKBOX_SIM) + " --image '" + image + "' --gdb " + port +
                                      " --until 1.2 --gpx track.gpx 2> sim.err", dir.path());
  });
  // The tool says when it listens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (contents(dir / "sim.err").find("waiting for GDB") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << contents(dir / "sim.err");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto gdb = trekbox::test::run_command(
      std::string(TREKBOX_GDB) + " -nx -batch -ex 'target remote 127.0.0.1:" + port +
          "' -ex 'break USART2_IRQHandler' -ex continue -ex continue -ex continue"
          " -ex 'print RxCounter' -ex 'print RxBuffer[0]' -ex 'print RxBuffer[1]' -ex 'print/x $xpsr & 0x1ff'"
          " -ex 'print/x $pc' -ex stepi -ex 'print/x $pc' -ex 'delete' -ex continue '" + image + "' 2>&1",
      dir.path());
  const auto done = sim.get();
  EXPECT_EQ(gdb.status, 0) << gdb.out;
  EXPECT_EQ(occurrences(gdb.out, "Breakpoint 1, USART2_IRQHandler ()"), 3u) << gdb.out;
  // xPSR's exception number: USART2's interrupt (16 + 38).
  for (const char* expected : {"$1 = 2", "$2 = 36 '$'", "$3 = 71 'G'", "$4 = 0x36", "exited normally"})
    EXPECT_NE(gdb.out.find(expected), std::string::npos) << expected << "\n" << gdb.out;
  // The step moves on by one instruction within the handler.
  const simchip::ElfImage elf = simchip::ElfImage::load(image);
  const auto handler = elf.symbol("USART2_IRQHandler");
  ASSERT_TRUE(handler);
  const auto value = [&](const std::string& name) -> uint32_t {
    const size_t at = gdb.out.find(name + " = 0x");
    return at == std::string::npos ? 0 : std::stoul(gdb.out.substr(at + name.size() + 5), nullptr, 16);
  };
  const uint32_t from = value("$5"), to = value("$6");
  EXPECT_TRUE(to == from + 2 || to == from + 4) << std::hex << from << " -> " << to;
  EXPECT_GE(from, handler->address);
  EXPECT_LT(to, handler->address + handler->size);
  EXPECT_EQ(done.status, 0) << contents(dir / "sim.err");
  // The run went on after the debugger let it go: the header reached the host.
  EXPECT_EQ(contents(dir / "track.gpx").rfind("<?xml", 0), 0u);
}

}  // namespace
}  // namespace trekbox::test
