#ifndef VEKPLANE_STANDALONE_SUPERVISOR_H_
#define VEKPLANE_STANDALONE_SUPERVISOR_H_

// Supervisor keeps the media server running as a child process: when the
// child ends it is started again after a pause; Stop interrupts it (SIGINT)
// and kills it (SIGKILL) when it has not ended in time. The child's standard
// output and standard error reach `Out` line by line, each line prefixed with
// "[Name] "; the supervisor's own lines go there too:
//
//   "[mediamtx] exited (exit status 3), restarting in 3 s"
//   "[mediamtx] cannot start: /base/bin/mediamtx: Permission denied"
//
// A child that cannot be started at all is reported once and never retried.
//
// The child cannot outlive the server: it is sent SIGTERM when the server's
// process ends without stopping it (SIGKILL, the OOM killer). With `PidFile`
// set, the running child is also recorded there (its pid and start time), and
// the first start stops a child that an earlier run left running (one that
// ignored that signal) before starting its own, so that it does not find
// the ports taken:
//
//   "[mediamtx] stopping pid 4242, left running by an earlier start"
//
// The child starts clean whatever the server's own state: standard input
// from /dev/null, no descriptor past 2, an empty signal mask and the default
// disposition for every signal (the server blocks SIGINT and SIGTERM for its
// signal waiter; inherited, that would make every Stop a kill).
//
//   standalone::Supervisor s("mediamtx", path, {yml}, &out);
//   s.Start();
//   ...
//   s.Stop();  // returns once the child has ended or been killed
//
// Thread-safety: Start and Stop may be called from any thread, Stop also
// concurrently and more than once; a Stop that races a Start never leaves a
// child running. `Out` is written from the supervisor's own thread and must
// outlive Stop. Set the fields before Start and leave them alone afterwards.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "commands/io.h"  // the Writer interface only (header-only)

namespace vekplane::standalone {

// Writes every non-empty line of a chunk to `w` as "[name] line\n", one
// Write per line. Trailing newlines are dropped, lines are not carried over
// from one chunk to the next, and a carriage return stays in its line.
class prefixed final : public commands::Writer {
 public:
  prefixed(commands::Writer* w, std::string name) : w_(w), name_(std::move(name)) {}
  void Write(std::string_view chunk) override;

 private:
  commands::Writer* w_;
  std::string name_;
};

// The media server's executable, first hit wins: "mediamtx" beside the
// running executable, base/bin/mediamtx, base/mediamtx (each counting when it
// exists and is not a directory), then "mediamtx" on PATH as a shell finds
// it. Empty when there is none.
std::string FindMediaMtx(const std::string& base);

class Supervisor {
 public:
  std::string Name;
  std::string Path;
  std::vector<std::string> Args;
  commands::Writer* Out = nullptr;
  // Between a child's end and the next start.
  std::chrono::milliseconds RestartPause{std::chrono::seconds(3)};
  // How long Stop lets an interrupted child take before killing it.
  std::chrono::milliseconds KillAfter{std::chrono::seconds(5)};
  // Where the running child is recorded ("<pid> <start time>\n"); empty:
  // nowhere. Its folder must exist.
  std::string PidFile;

  Supervisor() = default;
  Supervisor(std::string name, std::string path, std::vector<std::string> args,
             commands::Writer* out)
      : Name(std::move(name)), Path(std::move(path)), Args(std::move(args)), Out(out) {}
  ~Supervisor();  // Stop
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts the supervision loop on a thread of its own and returns at once.
  // A second Start does nothing; after Stop the loop ends before starting a
  // child.
  void Start();
  // Stops the loop and the child; returns when the child has ended (or was
  // killed) and the loop is gone.
  void Stop();

 private:
  void Loop();
  // Stops the child recorded in PidFile when it still runs (the same
  // process: pid and start time match), interrupting and then killing it as
  // Stop does.
  void StopLeftOver();
  // Runs one child to its end; false when it could not be started.
  bool RunOnce();

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;  // the child ended, or stop was asked
  bool stop_ = false;
  pid_t child_ = -1;     // the current child until it has been reaped
  uint64_t round_ = 0;   // bumped when a child is reaped
  bool started_ = false;

  std::mutex join_mu_;  // serialises joining the loop thread
  std::thread loop_;    // written by Start under mu_, joined under join_mu_
};

}  // namespace vekplane::standalone

#endif  // VEKPLANE_STANDALONE_SUPERVISOR_H_
