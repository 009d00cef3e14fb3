#include "entry/serve.h"

#include <fmt/format.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "app/app.h"
#include "commands/commands.h"
#include "commands/flags.h"
#include "entry/entry.h"
#include "kernel/kernel.h"
#include "scheduler/scheduler.h"

namespace vekplane::entry {

namespace {

std::string Env(const char* key) {
  const char* v = std::getenv(key);
  return v == nullptr ? std::string() : std::string(v);
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void RestartChannel::Request() {
  std::lock_guard<std::mutex> lock(mu_);
  pending_ = true;
}

bool RestartChannel::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool waitForSignal(RestartChannel* restart) {
  sigset_t set = StopSignals();
  for (;;) {
    if (restart == nullptr) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) return false;
      continue;
    }
    // With a restart channel, look at it between short waits for a signal.
    if (restart->Take()) return true;
    timespec ts{0, 200 * 1000 * 1000};
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig == SIGINT || sig == SIGTERM) return false;
  }
}

int scheduleWork(commands::Writer& out, commands::Writer& err) {
  BlockStopSignals();
  std::unique_ptr<Booted> b = boot(err);
  if (b == nullptr) return 1;
  // Owned for the life of the process: runs may still be going after Stop.
  auto* sched = new scheduler::Scheduler(b->Kernel.get(), &out);
  sched->Start();
  out.Write(
      "Scheduler started: stream:sync and stream:sample every 15 s, epg:import hourly, "
      "stats:prune daily\n");
  waitForSignal(nullptr);
  sched->Stop();
  b->App->Close();
  std::fflush(stdout);
  // Runs in progress are not awaited; nothing is destroyed under them.
  std::_Exit(0);
}

int serve(const std::vector<std::string>& args, commands::Writer& out, commands::Writer& err) {
  commands::StringWriter messages;
  commands::FlagSet fs("serve", messages);
  bool standalone_env = Env("STANDALONE") == "1";
  std::string listen_default = Env("SERVER_LISTEN");
  if (listen_default.empty()) listen_default = ":8000";
  std::string* listen = fs.String("listen", listen_default, "address to listen on");
  bool* no_scheduler = fs.Bool("no-scheduler", false, "do not run the scheduler in this process");
  bool* skip_boot = fs.Bool("skip-boot", Env("SKIP_BOOT") == "1",
                            "skip migrations, admin creation and the first sync");
  bool* standalone = fs.Bool("standalone", standalone_env,
                             "single-file server: built-in gateway (/live, /dvr), MediaMTX "
                             "supervisor, loopback-only internal hooks");
  fs.Bool("no-mediamtx", Env("NO_MEDIAMTX") == "1",
          "standalone: do not start mediamtx (run it yourself from mediamtx.yml)");
  if (!fs.Parse(args)) {
    err.Write(messages.Text());
    return 1;
  }
  if (*standalone) {
    err.Write("serve: standalone mode is not available in this build yet\n");
    return 1;
  }
  (void)listen;
  (void)no_scheduler;
  (void)skip_boot;
  (void)out;
  err.Write("serve: the HTTP server is not available in this build yet\n");
  return 1;
}

}  // namespace vekplane::entry
