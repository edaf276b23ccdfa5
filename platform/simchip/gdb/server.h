// A GDB remote serial protocol server over TCP for one debugger at a time:
// registers, memory, software breakpoints, single step, continue and the
// interrupt a debugger sends with Ctrl-C, against a Target.
//
//   simchip::gdb::Server server(3333);      // listening on 127.0.0.1:3333
//   server.serve(target);                   // until the debugger detaches or hangs up
//
// and from the debugger: `target remote :3333`.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "gdb/target.h"

namespace trekbox::simchip::gdb {

// The target description the server hands to the debugger.
std::string_view target_description();

class Server {
 public:
  // Listens on the loopback interface; port 0 takes any free port. Throws
  // std::system_error when the port cannot be had.
  explicit Server(uint16_t port);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const { return port_; }

  enum class End { kDetached, kKilled, kHungUp, kExited, kNoDebugger };
  // Waits for a debugger to connect and serves it: until it detaches (the core
  // then runs on freely), kills the program, hangs up, or the run ends.
  // kNoDebugger when stop_listening() came first.
  End serve(Target& target);
  // From another thread: a serve() still waiting for a debugger returns, and
  // one serving a debugger that sits at its prompt closes the connection.
  void stop_listening();

 private:
  int listener_ = -1;
  int wake_ = -1;  // an eventfd: stop_listening() wakes a connection waiting for packets
  uint16_t port_ = 0;
  std::atomic<bool> listening_stopped_{false};
};

}  // namespace trekbox::simchip::gdb
