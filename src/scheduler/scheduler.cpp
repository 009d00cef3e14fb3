/*
 * Runs the engine thread and one thread per job run. Loop computes each job's next tick from the
 * clock, fires the due ones and sleeps on the clock until the earliest. Fire guards each job with
 * its running flag and records each run thread in the shared Runs list, which Reap later joins.
 * prefixed stamps each line of a run's output before passing it on.
 */
#include "scheduler/scheduler.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <exception>

namespace vekplane::scheduler {

void prefixed::Write(std::string_view chunk) {
  while (chunk.ends_with('\n')) chunk.remove_suffix(1);
  if (chunk.empty()) return;
  std::time_t now = std::chrono::system_clock::to_time_t(clock_->Now());
  std::tm tm{};
  // Stamps use UTC even though schedules are read in local time.
  gmtime_r(&now, &tm);
  std::string stamp = fmt::format("{:%Y-%m-%d %H:%M:%S}", tm);
  size_t start = 0;
  while (start <= chunk.size()) {
    size_t nl = chunk.find('\n', start);
    std::string_view line =
        chunk.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Each stamped line is one Write on the shared writer, so an empty interior line, as in
    // "a\n\nb", is simply skipped.
    if (!line.empty()) w_->Write(fmt::format("{} [{}] {}\n", stamp, name_, line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

Scheduler::Scheduler(kernel::Kernel* k, commands::Writer* out, Clock* clock, Finder find)
    : k_(k), out_(out), clock_(clock), find_(std::move(find)) {}

Scheduler::~Scheduler() {
  // Stop comes first so the engine can add no runs while Reap(true) waits for all of them and
  // joins them.
  Stop();
  Reap(true);
}

void Scheduler::Reap(bool all) {
  std::list<Run> done;
  {
    std::unique_lock<std::mutex> lock(runs_->mu);
    if (all) runs_->cv.wait(lock, [this] { return runs_->active == 0; });
    for (auto it = runs_->list.begin(); it != runs_->list.end();) {
      auto next = std::next(it);
      // Only ended runs are moved out; the others keep their list node, whose address their thread
      // still writes through.
      if (it->ended) done.splice(done.end(), runs_->list, it);
      it = next;
    }
  }
  // Each has ended its work: joining only waits for its return.
  for (Run& r : done) r.thread.join();
}

void Scheduler::Add(std::string spec, std::string name, std::vector<std::string> args) {
  Result<Schedule> s = ParseSchedule(spec);
  // A bad spec writes one line and leaves the job out; the other jobs still run.
  if (!s.ok()) {
    out_->Write(fmt::format("scheduler: {} {}: {}\n", name, spec, s.error().Message()));
    return;
  }
  jobs_.push_back(Job{std::move(name), std::move(args), *s, std::nullopt,
                      std::make_shared<JobState>()});
}

void Scheduler::Start() {
  // A second Start while the engine runs does nothing; after Stop, Start clears and re-registers
  // the jobs.
  if (engine_.joinable()) return;
  jobs_.clear();
  Add("*/15 * * * * *", "stream:sync", {"--quiet-unchanged"});
  Add("*/15 * * * * *", "stream:sample", {});
  Add("0 0 0 * * *", "stats:prune", {});
  Add("0 0 * * * *", "epg:import", {});
  engine_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void Scheduler::Stop() {
  if (!engine_.joinable()) return;
  engine_.request_stop();
  engine_.join();
}

bool Scheduler::WaitRunning(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(runs_->mu);
  return runs_->cv.wait_for(lock, timeout, [this, n] { return runs_->active <= n; });
}

void Scheduler::Loop(std::stop_token stop) {
  TimePoint last = clock_->Now();
  // Ticks are strictly after the start time, so a tick at that very second does not fire.
  for (Job& j : jobs_) j.next = j.schedule.Next(last);
  while (!stop.stop_requested()) {
    TimePoint now = clock_->Now();
    if (now < last) {
      // The clock went back: ticks computed before the step may lie far
      // ahead of the new time.
      for (Job& j : jobs_) j.next = j.schedule.Next(now);
    }
    last = now;
    std::optional<TimePoint> earliest;
    for (Job& j : jobs_) {
      if (j.next && *j.next <= now) {
        // A tick 5 s or more late is dropped but still rescheduled: due at 12:00:15, it runs if
        // seen at 12:00:19 and not if seen at 12:00:20.
        if (now - *j.next < kMaxLateness) Fire(j);
        // Recomputed from now, not from the missed tick, so skipped ticks are not replayed one by
        // one.
        j.next = j.schedule.Next(now);
      }
      if (j.next && (!earliest || *j.next < *earliest)) earliest = j.next;
    }
    // With no job scheduled, it sleeps toward an hour ahead; the clock may return sooner, and the
    // loop reads the time again.
    clock_->Sleep(now, earliest.value_or(now + std::chrono::hours(1)), stop);
  }
}

void Scheduler::Fire(Job& job) {
  {
    std::lock_guard<std::mutex> lock(job.state->mu);
    // The flag belongs to this job alone, so one job's long run never blocks another job's tick.
    if (job.state->running) return;
    job.state->running = true;
  }
  // Joining ended runs at each firing keeps the list from growing with every tick.
  Reap(false);
  std::lock_guard<std::mutex> lock(runs_->mu);
  ++runs_->active;
  Run& run = runs_->list.emplace_back();
  // Started under the mutex: the run marks itself ended under it, so the
  // thread is in place by then.
  run.thread = std::thread([k = k_, out = out_, clock = clock_, find = find_, name = job.name, args = job.args,
                            state = job.state, runs = runs_.get(), &run] {
    // The run uses only values copied when it fired and the Runs pointer, which stays valid
    // because the destructor waits for every run before the scheduler goes.
    prefixed w(out, name, clock);
    try {
      // A name the finder does not know produces no output, but the run still counts as active
      // until its end below.
      if (std::optional<commands::Command> c = find(name)) {
        commands::StringReader empty("");
        c->Run(*k, args, w, empty);
      }
    } catch (const std::exception& e) {
      w.Write(fmt::format("{} failed: {}\n", name, e.what()));
    } catch (...) {
      w.Write(fmt::format("{} failed: unknown error\n", name));
    }
    {
      // running is cleared before active drops, so by the time WaitIdle returns, the job can fire
      // again.
      std::lock_guard<std::mutex> lock(state->mu);
      state->running = false;
    }
    std::lock_guard<std::mutex> lock(runs->mu);
    --runs->active;
    run.ended = true;
    runs->cv.notify_all();
  });
}

}  // namespace vekplane::scheduler
