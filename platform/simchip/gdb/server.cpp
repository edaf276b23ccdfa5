/*
 * Serves GDB's remote protocol over a loopback TCP socket and turns its packets into calls on a
 * Target. serve() accepts one client, and its Connection first waits for the core to halt, then
 * answers packets until the debugger detaches, kills, hangs up or the program exits. Between stops
 * the core is left alone while the loop alternates between waiting for a stop and polling the
 * socket; packets that arrive then are queued and handled after the stop. stop_listening() ends a
 * blocked accept as well as a wait at the debugger's prompt.
 */
#include "gdb/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "gdb/packet.h"

namespace trekbox::simchip::gdb {
namespace {

// Registers after r0 take the next number in turn, so sp is 13, lr 14, pc 15 and xpsr 16. The g,
// G, p and P packets use these numbers, so the order here has to match the target's own numbering.
constexpr std::string_view kTargetXml =
    R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32" regnum="0"/>
    <reg name="r1" bitsize="32"/>
    <reg name="r2" bitsize="32"/>
    <reg name="r3" bitsize="32"/>
    <reg name="r4" bitsize="32"/>
    <reg name="r5" bitsize="32"/>
    <reg name="r6" bitsize="32"/>
    <reg name="r7" bitsize="32"/>
    <reg name="r8" bitsize="32"/>
    <reg name="r9" bitsize="32"/>
    <reg name="r10" bitsize="32"/>
    <reg name="r11" bitsize="32"/>
    <reg name="r12" bitsize="32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="xpsr" bitsize="32"/>
  </feature>
</target>
)";

// Announced to the debugger in qSupported. Memory reads are capped at half of it, because each
// byte becomes two hex digits: 0x2000 bytes fill 0x4000 characters.
constexpr size_t kPacketSize = 0x4000;
// wait_for_stop() cannot watch the socket, so this bounds how long a Ctrl-C or a hang-up goes
// unnoticed while the core runs.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// A file descriptor owned by one object.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so its destructor closes nothing and the descriptor has one owner.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor before taking it over.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Gives up ownership without closing; the caller must close the descriptor from here on.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string to_hex_address(uint32_t a) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(8, '0');
  // Fills from the last digit backwards, four bits at a time, so leading zeros stay: 0x10 gives
  // "00000010".
  for (int i = 7; i >= 0; --i, a >>= 4) s[static_cast<size_t>(i)] = digits[a & 0xF];
  return s;
}

// Builds the reply to a resume or to "?": W with the exit code, or T with the signal and its
// details. An exit with code 0 gives "W00".
std::string stop_reply(const StopEvent& e) {
  if (e.exited) {
    // The reply has room for one byte, so just the low eight bits of the code survive: 256 is
    // reported as 00.
    const uint8_t code = static_cast<uint8_t>(e.exit_code);
    std::string reply = "W";
    reply += to_hex(std::span(&code, 1));
    return reply;
  }
  const uint8_t sig = static_cast<uint8_t>(e.signal);
  std::string reply = "T";
  reply += to_hex(std::span(&sig, 1));
  if (e.watch) {
    static constexpr const char* kNames[] = {"watch", "rwatch", "awatch"};
    // The kinds carry the digits of their Z packets, 2 to 4, hence the offset: a write watchpoint
    // (Z2) hit at 0x20000010 adds "watch:20000010;".
    reply += kNames[static_cast<int>(e.watch->kind) - 2];
    reply += ':';
    reply += to_hex_address(e.watch->address);
    reply += ';';
  }
  reply += "thread:1;";
  return reply;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "addr,length" (and whatever follows, for the caller).
struct Range {
  uint32_t address, length;
};
// Both fields are hexadecimal: "20000000,10" is 16 bytes at 0x20000000. A missing comma or a field
// that does not parse gives nothing, which callers answer with an error.
std::optional<Range> parse_range(std::string_view text) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto a = parse_number(text.substr(0, comma));
  auto n = parse_number(text.substr(comma + 1));
  if (!a || !n) return std::nullopt;
  return Range{*a, *n};
}

// One debugger's connection.
class Connection {
 public:
  // Takes over the socket but borrows the target and the wake descriptor, which must both outlive
  // the connection.
  Connection(Fd socket, Target& target, int wake) : socket_(std::move(socket)), target_(target), wake_(wake) {}

  Server::End run() {
    // A debugger attaches to a halted core.
    target_.request_stop();
    while (true) {
      // A core already held at reset has its stop waiting here, so the loop ends at once;
      // otherwise the request above brings one about.
      if (auto event = target_.wait_for_stop(kPollInterval)) {
        last_stop_ = *event;
        break;
      }
      // GDB sends its first packets without waiting for the halt. They are acknowledged now and
      // answered later, since registers and memory can be read only from a halted core.
      while (auto item = next_item(false)) {
        if (item->kind == Decoder::Kind::kPacket) pending_.push_back(item->payload);
      }
      if (closed_) return hang_up();
    }
    while (true) {
      if (!pending_.empty()) {
        // handle() works on a view of this text and may itself append to the queue, so the packet
        // is moved out into a local that lives through the call.
        const std::string packet = std::move(pending_.front());
        pending_.pop_front();
        if (auto end = handle(packet)) return *end;
        continue;
      }
      auto item = next_item(/*wait=*/true);
      // The run ended while the debugger held the core, at its prompt: a stop
      // reply now would answer no request, so the connection closes.
      if (!item && woken_) return Server::End::kExited;
      if (!item) return hang_up();
      if (item->kind == Decoder::Kind::kInterrupt) continue;  // the core is already stopped
      if (item->kind != Decoder::Kind::kPacket) continue;
      if (auto end = handle(item->payload)) return *end;
    }
  }

 private:
  // Reads what the debugger sent; nothing once it has hung up (or, without
  // `wait`, when nothing is there yet).
  std::optional<Decoder::Item> next_item(bool wait) {
    while (true) {
      // Packets already buffered come before any read: one recv() may bring several, and polling
      // first could block with an unanswered one in hand.
      if (auto item = decoder_.next()) {
        if (item->kind == Decoder::Kind::kPacket && ack_) write_raw("+");
        if (item->kind == Decoder::Kind::kCorrupt && ack_) write_raw("-");
        return item;
      }
      if (closed_) return std::nullopt;
      pollfd p[2] = {{socket_.get(), POLLIN, 0}, {wake_, POLLIN, 0}};
      // Without `wait` the call returns at once and looks at the socket alone; with it, it sleeps
      // until either descriptor is readable.
      const int ready = ::poll(p, wait ? 2 : 1, wait ? -1 : 0);
      if (ready < 0 && errno == EINTR) continue;
      // Bytes from the debugger go first: the wake-up counts only when the socket has nothing to
      // read.
      if (ready > 0 && (p[1].revents & POLLIN) && !(p[0].revents & POLLIN)) {
        woken_ = true;
        return std::nullopt;
      }
      if (ready <= 0) {
        if (ready < 0) closed_ = true;
        return std::nullopt;
      }
      char buf[4096];
      const ssize_t n = ::recv(socket_.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = true;
        return std::nullopt;
      }
      decoder_.feed(std::string_view(buf, static_cast<size_t>(n)));
    }
  }

  void write_raw(std::string_view bytes) {
    while (!bytes.empty() && !closed_) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error here; otherwise SIGPIPE
      // would by default end the whole process. A short send is continued with the remaining
      // bytes.
      const ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = true;
        return;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Sends a reply; with acknowledgements on, until the debugger has it.
  void reply(std::string_view payload) {
    const std::string framed = frame(payload);
    for (int attempt = 0; attempt < 8 && !closed_; ++attempt) {
      write_raw(framed);
      if (!ack_) return;
      // A "-" leaves this inner loop and sends the frame again, up to eight times in all. A packet
      // that overtakes the acknowledgement is queued, not lost.
      while (auto item = next_item(true)) {
        if (item->kind == Decoder::Kind::kAck) return;
        if (item->kind == Decoder::Kind::kNak) break;
        if (item->kind == Decoder::Kind::kPacket) pending_.push_back(item->payload);
      }
    }
  }

  Server::End hang_up() {
    // A debugger that goes away leaves the program running, as after a detach.
    target_.detach();
    return Server::End::kHungUp;
  }

  // Runs the core until it stops, passing on the debugger's interrupt.
  std::optional<Server::End> go(bool step) {
    // From here until the next stop event the core belongs to the simulation's thread, so nothing
    // in this loop may touch registers, memory or breakpoints.
    target_.resume(step);
    while (true) {
      if (auto event = target_.wait_for_stop(kPollInterval)) {
        last_stop_ = *event;
        reply(stop_reply(*event));
        if (event->exited) return Server::End::kExited;
        return std::nullopt;
      }
      while (auto item = next_item(false)) {
        // The request only asks for a stop; the reply goes out when the resulting event comes
        // through wait_for_stop() above.
        if (item->kind == Decoder::Kind::kInterrupt) target_.request_stop();
        else if (item->kind == Decoder::Kind::kPacket) pending_.push_back(item->payload);
      }
      if (closed_) {
        // hang_up() detaches, which clears the breakpoints on the core, so the core is brought to
        // a stop (or the end of the run) first.
        target_.request_stop();
        while (!target_.wait_for_stop(kPollInterval)) {
        }
        return hang_up();
      }
    }
  }

  // Carries out one packet while the core is halted. A result ends the connection with that
  // reason; nothing means carry on with the next packet. Tests run from top to bottom, mostly by
  // prefix, so a new packet name must come before any shorter prefix that also matches it.
  std::optional<Server::End> handle(std::string_view p) {
    if (p == "?") return send(stop_reply(last_stop_));
    // The memory map is offered only if the target has one; without the offer GDB does not ask for
    // it.
    if (starts_with(p, "qSupported"))
      return send("PacketSize=" + to_hex_number(kPacketSize) + ";qXfer:features:read+" +
                  (target_.memory_map().empty() ? "" : ";qXfer:memory-map:read+") +
                  ";QStartNoAckMode+;vContSupported+");
    if (p == "QStartNoAckMode") {
      reply("OK");
      // Cleared after the reply, because the debugger still acknowledges this "OK"; from then on
      // neither side sends "+" or "-".
      ack_ = false;
      return std::nullopt;
    }
    if (starts_with(p, "qXfer:features:read:target.xml:")) return xfer(kTargetXml, p.substr(31));
    if (starts_with(p, "qXfer:memory-map:read::")) {
      const std::string map = target_.memory_map();
      if (map.empty()) return send("");
      return xfer(map, p.substr(23));
    }
    if (starts_with(p, "qRcmd,")) return monitor(p.substr(6));
    if (starts_with(p, "vFlashErase:")) {
      auto r = parse_range(p.substr(12));
      if (!r) return send("E00");
      return send(target_.erase_flash(r->address, r->length) ? "OK" : "E01");
    }
    if (starts_with(p, "vFlashWrite:")) return flash_write(p.substr(12));
    if (p == "vFlashDone") return send("OK");
    // Says that the program existed before the debugger came, so GDB detaches from it on quitting
    // instead of killing it.
    if (p == "qAttached") return send("1");
    if (p == "qC") return send("QC1");
    // The core is presented as a single thread numbered 1, the same number the stop replies carry;
    // the next query ends the list.
    if (p == "qfThreadInfo") return send("m1");
    if (p == "qsThreadInfo") return send("l");
    if (starts_with(p, "qSymbol")) return send("OK");
    if (starts_with(p, "H") || starts_with(p, "T")) return send("OK");
    if (p == "g") {
      std::string out;
      for (int r = 0; r < kRegisterCount; ++r) out += le32_hex(target_.read_register(r));
      return send(out);
    }
    if (starts_with(p, "G")) return write_all_registers(p.substr(1));
    if (starts_with(p, "p")) {
      auto n = parse_number(p.substr(1));
      if (!n || *n >= kRegisterCount) return send("E00");
      return send(le32_hex(target_.read_register(static_cast<int>(*n))));
    }
    if (starts_with(p, "P")) return write_one_register(p.substr(1));
    if (starts_with(p, "m")) return read_memory(p.substr(1));
    if (starts_with(p, "M")) return write_memory(p.substr(1));
    if (starts_with(p, "Z0,") || starts_with(p, "Z1,") || starts_with(p, "z0,") || starts_with(p, "z1,"))
      return breakpoint(p[0] == 'Z', p.substr(3));
    if ((p[0] == 'Z' || p[0] == 'z') && p.size() > 2 && p[1] >= '2' && p[1] <= '4' && p[2] == ',')
      return watchpoint(p[0] == 'Z', static_cast<WatchKind>(p[1] - '0'), p.substr(3));
    if (p == "vCont?") return send("vCont;c;C;s;S");
    if (starts_with(p, "vCont;")) {
      // The first action alone decides: "vCont;s:1;c" makes a single step, and an empty list
      // continues.
      const char action = p.size() > 6 ? p[6] : 'c';
      if (action == 't') return send("OK");
      return go(action == 's' || action == 'S');
    }
    if (starts_with(p, "c") || starts_with(p, "C")) return go(false);
    if (starts_with(p, "s") || starts_with(p, "S")) return go(true);
    if (p == "D" || starts_with(p, "D;")) {
      // The reply goes out while the core is still held; detach() then lets it run on.
      reply("OK");
      target_.detach();
      return Server::End::kDetached;
    }
    if (p == "k" || starts_with(p, "vKill")) {
      // The protocol has no reply to a plain "k", whereas vKill expects one.
      if (p != "k") reply("OK");
      target_.kill();
      return Server::End::kKilled;
    }
    // An empty reply is how the protocol says a packet is unknown, and GDB then falls back to
    // other packets.
    return send("");  // not supported
  }

  // Ends a handler: sends its reply, and if the connection broke on the way, detaches so that the
  // core is not left held.
  std::optional<Server::End> send(std::string_view payload) {
    reply(payload);
    if (closed_) return hang_up();
    return std::nullopt;
  }

  static std::string to_hex_number(size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    // The body runs before the test, so that 0 gives "0" and not an empty string; 0x4000 gives
    // "4000".
    do {
      s.insert(s.begin(), digits[n & 0xF]);
      n >>= 4;
    } while (n);
    return s;
  }

  // A `monitor` command, hex-encoded: its output as console output, then OK
  // (one the core does not know is said so in the output).
  std::optional<Server::End> monitor(std::string_view hex) {
    auto bytes = from_hex(hex);
    if (!bytes) return send("E00");
    const std::string command(bytes->begin(), bytes->end());
    const auto out = target_.monitor(command);
    std::string text;
    if (out) {
      text = *out;
    } else {
      text = "unknown monitor command \"";
      text += command;
      text += "\"\n";
    }
    if (!text.empty()) {
      std::string packet = "O";
      packet += to_hex(text);
      reply(packet);
    }
    return send("OK");
  }

  // "addr:bytes", the bytes binary (escapes already undone).
  std::optional<Server::End> flash_write(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return send("E00");
    auto address = parse_number(text.substr(0, colon));
    if (!address) return send("E00");
    const auto data = text.substr(colon + 1);
    const std::vector<uint8_t> bytes(data.begin(), data.end());
    // Data goes through the same path as an ordinary memory write and takes effect at once, which
    // leaves vFlashDone nothing to do but confirm.
    if (!target_.write_memory(*address, bytes)) return send("E.memtype");
    return send("OK");
  }

  std::optional<Server::End> xfer(std::string_view xml, std::string_view range) {
    auto r = parse_range(range);
    if (!r) return send("E00");
    // A start at or past the end is a normal way to finish reading, answered with an empty last
    // piece.
    if (r->address >= xml.size()) return send("l");
    const auto chunk = xml.substr(r->address, r->length);
    // "m" promises more and "l" marks the end. For a 1000-byte document "0,200" returns 512 bytes
    // with "m"; "200,200" then returns the remaining 488 with "l", as 512 + 488 reaches the size.
    const bool last = r->address + chunk.size() >= xml.size();
    std::string reply = last ? "l" : "m";
    reply += chunk;
    return send(reply);
  }

  std::optional<Server::End> write_all_registers(std::string_view hex) {
    if (hex.size() < size_t{kRegisterCount} * 8) return send("E00");
    for (int r = 0; r < kRegisterCount; ++r) {
      // Eight hex digits per register, in number order: register 2 is read from offset 16.
      auto v = le32_from_hex(hex.substr(static_cast<size_t>(r) * 8, 8));
      if (!v) return send("E00");
      target_.write_register(r, *v);
    }
    return send("OK");
  }

  std::optional<Server::End> write_one_register(std::string_view text) {
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) return send("E00");
    auto n = parse_number(text.substr(0, eq));
    // The two sides differ in byte order: in "10=78563412" the number is plain hex, 16 (xpsr),
    // while the value is in target order, 0x12345678.
    auto v = le32_from_hex(text.substr(eq + 1));
    if (!n || !v || *n >= kRegisterCount) return send("E00");
    target_.write_register(static_cast<int>(*n), *v);
    return send("OK");
  }

  std::optional<Server::End> read_memory(std::string_view text) {
    auto r = parse_range(text);
    if (!r || r->length > kPacketSize / 2) return send("E00");
    std::vector<uint8_t> bytes(r->length);
    if (!target_.read_memory(r->address, bytes)) return send("E01");
    return send(to_hex(bytes));
  }

  std::optional<Server::End> write_memory(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return send("E00");
    auto r = parse_range(text.substr(0, colon));
    auto bytes = from_hex(text.substr(colon + 1));
    // The stated length must agree with the data, so a truncated packet writes nothing.
    if (!r || !bytes || bytes->size() != r->length) return send("E00");
    if (!target_.write_memory(r->address, *bytes)) return send("E01");
    return send("OK");
  }

  std::optional<Server::End> breakpoint(bool insert, std::string_view text) {
    auto r = parse_range(text);  // address, kind
    if (!r) return send("E00");
    // For example 0x08000101 becomes 0x08000100. Insert and remove both mask the bit, so they
    // agree on the address.
    const uint32_t address = r->address & ~1u;  // a Thumb address names its instruction
    if (insert) target_.insert_breakpoint(address);
    else target_.remove_breakpoint(address);
    return send("OK");
  }

  std::optional<Server::End> watchpoint(bool insert, WatchKind kind, std::string_view text) {
    auto r = parse_range(text);  // address, length
    if (!r) return send("E00");
    const bool done = insert ? target_.insert_watchpoint(kind, r->address, r->length)
                             : target_.remove_watchpoint(kind, r->address, r->length);
    // A refusal by the target is reported as unsupported, not as an error; a zero-length
    // watchpoint is one such case in EmulatedTarget.
    return send(done ? "OK" : "");
  }

  Fd socket_;
  Target& target_;
  int wake_;
  bool woken_ = false;
  Decoder decoder_;
  bool ack_ = true;
  bool closed_ = false;
  // What "?" reports; run() and go() refresh it with each event they take, since wait_for_stop()
  // hands an event out once.
  StopEvent last_stop_{false, Signal::kTrap, 0, std::nullopt};
  std::deque<std::string> pending_;  // packets that came while the core ran
};

}  // namespace

std::string_view target_description() { return kTargetXml; }

Server::Server(uint16_t port) {
  // Held in an Fd so that the socket is closed if bind or listen throws.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "socket");
  // Lets a new run bind the port while connections of the previous one still linger in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Loopback only: debuggers on other machines cannot connect directly.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::system_error(errno, std::generic_category(), "GDB port " + std::to_string(port));
  if (::listen(fd.get(), 1) != 0) throw std::system_error(errno, std::generic_category(), "listen");
  // With port 0 the system picks a free one, so the number is read back for port() to report.
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listener_ = fd.release();
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void Server::stop_listening() {
  // Set before the shutdown, so that serve() finds it when its accept fails and returns
  // kNoDebugger instead of throwing.
  listening_stopped_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  const uint64_t one = 1;
  // Nothing reads the counter back, so the descriptor stays readable and a wait that begins later
  // also returns at once.
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

Server::~Server() {
  if (listener_ >= 0) ::close(listener_);
  if (wake_ >= 0) ::close(wake_);
}

Server::End Server::serve(Target& target) {
  int client;
  do {
    client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (client < 0 && errno == EINTR);
  if (client < 0 && listening_stopped_) return End::kNoDebugger;
  if (client < 0) throw std::system_error(errno, std::generic_category(), "accept");
  // Sends small packets without Nagle's delay, which would slow an exchange made of short requests
  // and replies.
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The connection owns the client socket and closes it on return; the listener stays open.
  return Connection(Fd(client), target, wake_).run();
}

}  // namespace trekbox::simchip::gdb
