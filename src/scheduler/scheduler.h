#ifndef VEKPLANE_SCHEDULER_SCHEDULER_H_
#define VEKPLANE_SCHEDULER_SCHEDULER_H_

// Scheduler runs the periodic console commands on their cron schedules (in
// local time) and writes their output line by line, each line stamped with
// the UTC time and the job's name:
//
//   stream:sync    "*/15 * * * * *"  --quiet-unchanged
//   stream:sample  "*/15 * * * * *"
//   stats:prune    "0 0 0 * * *"     (local midnight)
//   epg:import     "0 0 * * * *"     (minute 0 of every hour)
//
// Every run gets a thread of its own, owned by the scheduler (the threads of
// ended runs are joined as new ones start). A job never overlaps itself: a tick
// that finds the job's previous run still going is skipped. Ticks follow
// the wall clock; when it steps, the schedule is recomputed from the new
// time: a tick reached more than a few seconds late (the clock jumped over
// it) is dropped rather than replayed, and a step backwards does not leave
// a job waiting for a tick computed before the step.
//
//   scheduler::Scheduler s(kernel, &out);
//   s.Start();
//   ...
//   s.Stop();           // no new runs; runs in progress go on
//   s.WaitIdle(limit);  // the runs in progress, within a time limit
//   // the destructor stops and joins every run thread
//
// Thread-safety: Start and Stop from one thread. `k`, `out`, the clock and
// the command finder must outlive the scheduler: its destructor waits for
// the runs still going (a caller in a hurry first makes their blocking
// calls end, as `serve` does by cancelling the outgoing HTTP requests).

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "commands/io.h"
#include "scheduler/clock.h"
#include "scheduler/cron.h"

namespace vekplane::kernel {
class Kernel;
}

namespace vekplane::scheduler {

// Writes each line of a chunk to `w` as one write:
// "YYYY-MM-DD HH:MM:SS [name] line\n" (UTC). Empty lines are dropped.
class prefixed final : public commands::Writer {
 public:
  prefixed(commands::Writer* w, std::string name, Clock* clock = RealClock())
      : w_(w), name_(std::move(name)), clock_(clock) {}
  void Write(std::string_view chunk) override;

 private:
  commands::Writer* w_;
  std::string name_;
  Clock* clock_;
};

using Finder = std::function<std::optional<commands::Command>(std::string_view)>;

// A tick this late or later is dropped: the clock jumped over it.
inline constexpr std::chrono::seconds kMaxLateness{5};

class Scheduler {
 public:
  Scheduler(kernel::Kernel* k, commands::Writer* out, Clock* clock = RealClock(),
            Finder find = commands::Find);
  ~Scheduler();  // Stop, then joins every run
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers the four jobs and starts the engine; returns at once.
  void Start();
  void Stop();

  // Blocks until no run is in progress or `timeout` passes; true when idle.
  // For tests, which own what the runs use.
  bool WaitIdle(std::chrono::milliseconds timeout) { return WaitRunning(0, timeout); }
  // The same, down to at most `n` runs in progress (those a test holds).
  bool WaitRunning(int n, std::chrono::milliseconds timeout);

 private:
  struct JobState {
    std::mutex mu;  // guards running
    bool running = false;
  };
  struct Job {
    std::string name;
    std::vector<std::string> args;
    Schedule schedule;
    std::optional<TimePoint> next;
    std::shared_ptr<JobState> state;
  };
  // One run's thread; `ended` is set by the run as its last act.
  struct Run {
    std::thread thread;
    bool ended = false;  // guarded by Runs::mu
  };
  // The runs; their threads are joined by the scheduler.
  struct Runs {
    std::mutex mu;  // guards active and list
    std::condition_variable cv;
    int active = 0;
    std::list<Run> list;
  };

  void Add(std::string spec, std::string name, std::vector<std::string> args);
  void Loop(std::stop_token stop);
  void Fire(Job& job);
  // Joins the threads of the runs that have ended; all of them with `all`
  // (waiting for the runs still going).
  void Reap(bool all);

  kernel::Kernel* k_;
  commands::Writer* out_;
  Clock* clock_;
  Finder find_;
  std::vector<Job> jobs_;  // written by Start before the engine runs, then by the engine only
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
  std::jthread engine_;
};

}  // namespace vekplane::scheduler

#endif  // VEKPLANE_SCHEDULER_SCHEDULER_H_
