// A debugger on the emulated core for the length of one run: the server
// listens, the core waits at reset for the debugger to attach, and each stop
// at a breakpoint, after a step or on Ctrl-C holds the whole simulation (device
// time stands still) until the debugger lets it go.
//
//   chip.power_on(...);                          // with an image
//   simchip::gdb::DebugSession gdb(*chip.emulated_core(), 3333);
//   chip.run_until(...);                         // waits for `target remote :3333`
//   gdb.finished(0);                             // the debugger sees the program exit
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "gdb/emulated_target.h"
#include "gdb/server.h"

namespace trekbox::simchip::gdb {

class DebugSession {
 public:
  // Throws std::system_error when the port cannot be had.
  DebugSession(EmulatedCore& core, uint16_t port);
  // Ends the debugging: a debugger still attached is told the program exited
  // (with the last finished() code, else 0); one never attached is not waited for.
  ~DebugSession();
  DebugSession(const DebugSession&) = delete;
  DebugSession& operator=(const DebugSession&) = delete;

  uint16_t port() const { return server_.port(); }
  // The run is over, with this exit status as far as the debugger is concerned
  // (the first call counts). From any thread: a core the debugger holds, or
  // one still waiting for it at reset, goes on at once; a debugger waiting for
  // the core to stop hears the program exited, one at its prompt loses the
  // connection.
  void finished(int exit_code);
  // Whether the debugger asked to end the program (GDB's `kill`).
  bool killed() const { return target_.killed(); }

 private:
  EmulatedCore& core_;
  Server server_;
  EmulatedTarget target_;
  std::thread serving_;
  std::atomic<bool> finished_{false};
};

}  // namespace trekbox::simchip::gdb
