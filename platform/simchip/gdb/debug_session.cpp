/*
 * Serves the debugger on a separate thread while the core's stop handler holds the simulation at
 * each stop; the target joins both sides.
 */
#include "gdb/debug_session.h"

namespace trekbox::simchip::gdb {

DebugSession::DebugSession(EmulatedCore& core, uint16_t port) : core_(core), server_(port), target_(core) {
  target_.halt_at_start();
  core_.set_stop_handler([this](EmulatedCore::Stop why) { target_.hold(why); });
  serving_ = std::thread([this] { server_.serve(target_.control()); });
}

void DebugSession::finished(int exit_code) {
  if (finished_.exchange(true)) return;
  target_.finished(exit_code);
  server_.stop_listening();
}

DebugSession::~DebugSession() {
  // Has no effect after an earlier finished(), so that call's exit code stands.
  finished(0);
  core_.set_stop_handler(nullptr);
  server_.stop_listening();
  serving_.join();
}

}  // namespace trekbox::simchip::gdb
