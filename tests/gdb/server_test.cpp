// The server over a real TCP socket against a small core: the handshake a
// debugger makes, registers and memory, breakpoints, step, continue, the
// interrupt, detach and hang-up; then gdb-multiarch itself against it.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "gdb/packet.h"
#include "gdb/server.h"
#include "test_client.h"
#include "toy_core.h"

namespace trekbox::simchip::gdb {
namespace {

// A server on a free port serving `core` on its own thread.
struct Served {
  // The server is declared before the future, so it exists before the thread uses it. On
  // destruction the future goes first and waits for serve() to return, so a session must end
  // before its Served can go away. The core is held by reference and must outlive this object.
  explicit Served(ToyCore& core) : server(0), end(std::async(std::launch::async, [&] { return server.serve(core); })) {}
  Server server;
  std::future<Server::End> end;
};

TEST(GdbServer, HandshakeGivesTheMProfileDescriptionInPieces) {
  ToyCore core;
  Served s(core);
  TestClient c(s.server.port());
  ASSERT_TRUE(c.connected());
  const std::string features = c.ask("qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=i386");
  for (const char* f : {"PacketSize=", "qXfer:features:read+", "QStartNoAckMode+"})
    EXPECT_NE(features.find(f), std::string::npos) << features;
  // Read in pieces smaller than the document: "m" until the last, "l".
  std::string xml;
  // The bound turns a server that never sends the last piece into a failed comparison instead of
  // an endless loop.
  for (int guard = 0; guard < 100; ++guard) {
    char query[64];
    // Offset and length are both hexadecimal: 40 asks for 64 bytes, starting at what has been
    // collected so far.
    std::snprintf(query, sizeof query, "qXfer:features:read:target.xml:%zx,40", xml.size());
    const std::string part = c.ask(query);
    ASSERT_FALSE(part.empty());
    // The first character only says whether more follows, so it is not part of the document.
    xml += part.substr(1);
    if (part[0] == 'l') break;
    ASSERT_EQ(part[0], 'm');
  }
  EXPECT_EQ(xml, target_description());
  EXPECT_NE(xml.find("org.gnu.gdb.arm.m-profile"), std::string::npos);
  for (const char* r : {"\"r0\"", "\"r12\"", "\"sp\"", "\"lr\"", "\"pc\"", "\"xpsr\""})
    EXPECT_NE(xml.find(r), std::string::npos) << r;
  EXPECT_EQ(c.ask("?"), "T05thread:1;") << "a debugger attaches to a stopped core";
  EXPECT_EQ(c.ask("vMustReplyEmpty"), "");
  c.send("D");
  EXPECT_EQ(c.reply(), "OK");
  // get() waits for serve() to return, so this also shows that the detach ended the session.
  EXPECT_EQ(s.end.get(), Server::End::kDetached);
}

TEST(GdbServer, DamagedPacketIsRefusedAndAnsweredWhenSentAgain) {
  ToyCore core;
  Served s(core);
  TestClient c(s.server.port());
  // The body "g" sums to 0x67, so a checksum of 00 must be refused.
  c.raw("$g#00");
  EXPECT_EQ(c.item().kind, Decoder::Kind::kNak);
  const std::string regs = c.ask("g");
  // Each register takes 8 hex digits, so register n starts at digit n * 8.
  EXPECT_EQ(regs.size(), size_t{kRegisterCount} * 8);
  EXPECT_EQ(le32_from_hex(regs.substr(kPc * 8, 8)), ToyCore::kEntry);
  // An unacknowledged reply is sent again.
  c.raw(frame("p0"));
  // Items are read one by one here because the acknowledgement and the reply are checked
  // separately.
  EXPECT_EQ(c.item().kind, Decoder::Kind::kAck);
  const auto first = c.item();
  c.raw("-");
  const auto again = c.item();
  EXPECT_EQ(first.payload, again.payload);
  // Accepts the second copy before the next command goes out.
  c.raw("+");
  c.send("D");
  EXPECT_EQ(c.reply(), "OK");
}

TEST(GdbServer, RegistersAndMemoryReadAndWrite) {
  ToyCore core;
  Served s(core);
  TestClient c(s.server.port());
  c.no_acks();
  // Register values travel with the lowest byte first: ef be ad de is 0xDEADBEEF.
  EXPECT_EQ(c.ask("P5=efbeadde"), "OK");
  EXPECT_EQ(le32_from_hex(c.ask("p5")), 0xDEADBEEFu);
  // Register numbers in the request are hexadecimal, so p10 asks for 16 and p11 for 17.
  EXPECT_EQ(le32_from_hex(c.ask("p10")), 0x01000000u) << "xpsr is register 16";
  EXPECT_EQ(c.ask("p11"), "E00") << "there is no register 17";
  // All registers at once, each a distinct value, read back as written.
  std::string all;
  // The remainder keeps the multiplier at 14 or less, so no value overflows 32 bits. Adding r
  // keeps registers 0 and 15 apart, although both have a multiplier of 0.
  for (int r = 0; r < kRegisterCount; ++r) all += le32_hex(0x11111111u * uint32_t(r % 15) + uint32_t(r));
  EXPECT_EQ(c.ask("G" + all), "OK");
  EXPECT_EQ(c.ask("g"), all);
  // Asks the core directly, so a server that merely returned what it was sent would not pass.
  for (int r = 0; r < kRegisterCount; ++r) EXPECT_EQ(core.read_register(r), 0x11111111u * uint32_t(r % 15) + uint32_t(r));

  EXPECT_EQ(c.ask("m8000000,4"), "00070e15");
  EXPECT_EQ(c.ask("M20000010,3:a1b2c3"), "OK");
  // Reads one byte on either side of the three written, to show that the neighbours stayed zero.
  EXPECT_EQ(c.ask("m2000000f,5"), "00a1b2c300");
  EXPECT_EQ(c.ask("m20000400,1"), "E01") << "past the end of RAM";
  // The first byte, 0x200003ff, is the last one in RAM; the second lies outside, and the whole
  // read is refused.
  EXPECT_EQ(c.ask("m200003ff,2"), "E01") << "a range that runs off RAM";
  EXPECT_EQ(c.ask("M40000000,1:00"), "E01");
  EXPECT_EQ(c.ask("M20000000,2:00"), "E00") << "length and data disagree";
  c.send("D");
  EXPECT_EQ(c.reply(), "OK");
}

TEST(GdbServer, BreakpointsStepAndContinue) {
  ToyCore core(/*end_after=*/100);
  Served s(core);
  TestClient c(s.server.port());
  c.no_acks();
  const uint32_t entry = ToyCore::kEntry;
  auto hex = [](uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%x", v);
    return std::string(b);
  };
  // A Thumb address (bit 0 set) names the same instruction.
  EXPECT_EQ(c.ask("Z0," + hex(entry + 10) + ",2"), "OK");
  EXPECT_EQ(c.ask("Z0," + hex(entry + 31) + ",2"), "OK");
  EXPECT_EQ(core.breakpoints(), (std::set<uint32_t>{entry + 10, entry + 30}));
  EXPECT_EQ(c.ask("vCont?").substr(0, 5), "vCont");
  EXPECT_EQ(c.ask("c"), "T05thread:1;");
  EXPECT_EQ(core.read_register(kPc), entry + 10);
  // Each instruction takes two bytes, so reaching entry + 10 means five were executed.
  EXPECT_EQ(core.executed(), 5u);
  EXPECT_EQ(c.ask("vCont;s:1"), "T05thread:1;");
  EXPECT_EQ(core.read_register(kPc), entry + 12);
  EXPECT_EQ(c.ask("s"), "T05thread:1;");
  // Five instructions up to the breakpoint and one for each of the two step forms make seven.
  EXPECT_EQ(core.executed(), 7u);
  // Continuing from a breakpoint runs past it to the next.
  EXPECT_EQ(c.ask("vCont;c"), "T05thread:1;");
  EXPECT_EQ(core.read_register(kPc), entry + 30);
  EXPECT_EQ(c.ask("z0," + hex(entry + 10) + ",2"), "OK");
  EXPECT_EQ(c.ask("z0," + hex(entry + 30) + ",2"), "OK");
  EXPECT_TRUE(core.breakpoints().empty());
  // Without breakpoints the run goes to its end.
  EXPECT_EQ(c.ask("c"), "W00");
  EXPECT_EQ(core.executed(), 100u);
  EXPECT_EQ(s.end.get(), Server::End::kExited);
}

TEST(GdbServer, InterruptStopsARunningCoreWithSigint) {
  // The interrupt is a bare byte outside any packet, so it is tried both with and without
  // acknowledgements.
  for (bool acks : {true, false}) {
    SCOPED_TRACE(acks ? "with acknowledgements" : "no-ack mode");
    ToyCore core;
    Served s(core);
    TestClient c(s.server.port());
    if (!acks) c.no_acks();
    // Only sent, not asked, because no stop reply comes until the interrupt. The loop below waits
    // until the core is really running, so that the interrupt does not reach it while it is still
    // halted.
    c.send("c");
    while (core.executed() < 10'000) std::this_thread::yield();
    c.raw("\x03");
    EXPECT_EQ(c.reply(), "T02thread:1;");
    EXPECT_FALSE(core.running());
    const uint64_t stopped_at = core.executed();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(core.executed(), stopped_at) << "a stopped core stays stopped";
    // The question repeats the reason for the latest stop, signal 2, and not the 5 of a freshly
    // attached core.
    EXPECT_EQ(c.ask("?"), "T02thread:1;");
    c.send("D");
    EXPECT_EQ(c.reply(), "OK");
    EXPECT_EQ(s.end.get(), Server::End::kDetached);
    EXPECT_TRUE(core.detached());
  }
}

TEST(GdbServer, KillAndHangUpEndTheSession) {
  {
    ToyCore core;
    Served s(core);
    TestClient c(s.server.port());
    c.send("k");
    // A kill is followed by no reply to read, so the end of the session is what the test waits
    // for.
    EXPECT_EQ(s.end.get(), Server::End::kKilled);
    EXPECT_TRUE(core.killed());
  }
  {
    ToyCore core;
    Served s(core);
    TestClient c(s.server.port());
    EXPECT_EQ(c.ask("Z0,8000110,2"), "OK");
    // Closes the connection without a detach packet. The breakpoint set above must then be gone,
    // or the core could halt with no debugger left to resume it.
    c.close();
    EXPECT_EQ(s.end.get(), Server::End::kHungUp);
    EXPECT_TRUE(core.detached()) << "the program runs on without the debugger";
    EXPECT_TRUE(core.breakpoints().empty());
  }
}

// The output of a command, and its exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  // Error output is merged into the same pipe, so a failing debugger's messages appear in the
  // test's output.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return {"", -1};
  std::array<char, 4096> buf{};
  // Reads to the end of the output before closing, since a child with a full pipe would block.
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  // This is the wait status, not the bare exit code; 0 still means a normal exit with code 0.
  return {out, ::pclose(p)};
}

// The real debugger accepts the description (it names xpsr, which only an
// M-profile description has), breaks, steps and reads memory.
TEST(GdbServer, GdbMultiarchDebugsThroughIt) {
  ToyCore core(/*end_after=*/1000);
  Served s(core);
  const std::string port = std::to_string(s.server.port());
  // The debugger skips its startup files, so a user's settings cannot change the result, and
  // leaves after the last command.
  const auto [out, status] = run(std::string(TREKBOX_GDB) +
                                 " -nx -batch -ex 'set architecture arm' -ex 'target remote 127.0.0.1:" + port +
                                 "' -ex 'break *0x08000120' -ex continue -ex 'print/x $pc' -ex 'print $r0'"
                                 " -ex stepi -ex 'print/x $pc' -ex 'print/x $xpsr' -ex 'x/4xb 0x08000004'"
                                 " -ex 'delete' -ex continue");
  EXPECT_EQ(status, 0) << out;
  // The step moves pc by one two-byte instruction, from 0x8000120 to 0x8000122. The value
  // 0x1000000 is xpsr with only its Thumb bit set. The four memory bytes rise by 7 each, carrying
  // on from the 00 07 0e 15 that the memory test reads at 0x08000000.
  for (const char* expected : {"$1 = 0x8000120", "$2 = 16", "$3 = 0x8000122", "$4 = 0x1000000",
                               "0x1c\t0x23\t0x2a\t0x31", "exited normally"})
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  EXPECT_EQ(s.end.get(), Server::End::kExited);
  // The final continue must run the core to its set end, not just close the connection.
  EXPECT_EQ(core.executed(), 1000u);
}

}  // namespace
}  // namespace trekbox::simchip::gdb
