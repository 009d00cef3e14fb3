#ifndef VEKPLANE_ENTRY_SERVE_H_
#define VEKPLANE_ENTRY_SERVE_H_

// `serve` and `schedule:work`, and the signal wait they share.
//
// Both own everything they start (the App and the Kernel, the servers, the
// scheduler, the media server's supervisor) and, on the signal, stop it in
// order and join every thread within the stop deadline before they return.
//
// Both block SIGINT, SIGTERM and SIGHUP (a closed terminal) in the main
// thread before any other thread exists, so every thread inherits the mask
// and the signals are only ever taken by waitForSignal: a second signal
// during the shutdown stays pending instead of ending the process. Console
// commands keep the default (Ctrl-C ends them).

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/io.h"

namespace vekplane::entry {

// A queue of capacity one for restart requests, each due once its delay has
// passed. Request never blocks; of two requests queued at once, the one due
// first is kept.
class RestartChannel {
 public:
  void Request(std::chrono::milliseconds after = std::chrono::milliseconds(0));
  // Takes the queued request when it is due.
  bool Take();
  // How long until the queued request is due (0 when it is); none queued:
  // `otherwise`.
  std::chrono::milliseconds DueIn(std::chrono::milliseconds otherwise);

 private:
  std::mutex mu_;  // guards due_
  std::optional<std::chrono::steady_clock::time_point> due_;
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
