// The run as it goes: the session stepped until it ends or is interrupted;
// with pseudo-terminals their bytes carried to and from the ports, with the
// live view the glass and lamps drawn and keys taken, otherwise a progress bar
// on a terminal.
#pragma once

#include <memory>

#include "options.h"
#include "pty.h"
#include "session.h"

namespace trekbox::sim {

// The ports the options ask for as pseudo-terminals, opened (and their paths
// printed) before the run.
struct PseudoTerminals {
  explicit PseudoTerminals(const Options& options);
  std::unique_ptr<Pty> gps, host;
};

// Steps `session` (already started) to its end. SIGINT, SIGTERM and SIGHUP
// end it, and so does request_end().
void run_to_end(Session& session, const Options& options, PseudoTerminals& ptys);

// From any thread: the run ends as a signal would end it. end_requested()
// says whether that, or a signal, has happened.
void request_end();
bool end_requested();
// The signal that ended the run (SIGINT, SIGTERM, SIGHUP), or 0.
int ending_signal();

// "1m05s" from a minute on, "12.3 s" below.
std::string duration(double s);

}  // namespace trekbox::sim
