#ifndef VEKPLANE_ENTRY_SERVE_H_
#define VEKPLANE_ENTRY_SERVE_H_

// `serve` and `schedule:work`, and the signal wait they share.
//
// Both block SIGINT, SIGTERM and SIGHUP (a closed terminal) in the main
// thread before any other thread exists, so every thread inherits the mask
// and the signals are only ever taken by waitForSignal: a second signal
// during the shutdown stays pending instead of ending the process. Console
// commands keep the default (Ctrl-C ends them).

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "commands/io.h"

namespace vekplane::entry {

// A queue of capacity one for restart requests. Request never blocks; a
// request made while one is queued is dropped.
class RestartChannel {
 public:
  void Request();
  // Takes the queued request, if any.
  bool Take();

 private:
  std::mutex mu_;  // guards pending_
  bool pending_ = false;
};

// Blocks SIGINT, SIGTERM and SIGHUP for the calling thread (and the threads
// it starts afterwards).
void BlockStopSignals();

// Waits for SIGINT, SIGTERM or SIGHUP (blocked beforehand with
// BlockStopSignals), or for a restart request on `restart` when given. True
// for a restart.
bool waitForSignal(RestartChannel* restart);

// What `serve -h` says the command does.
extern const char kServeDescription[];

int serve(const std::vector<std::string>& args, commands::Writer& out, commands::Writer& err);
int scheduleWork(commands::Writer& out, commands::Writer& err);

}  // namespace vekplane::entry

#endif  // VEKPLANE_ENTRY_SERVE_H_
