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
#include "http/routes.h"
#include "httpd/server.h"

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

  // Before any thread exists: every thread inherits the blocked signals, so
  // only waitForSignal takes them and a second one cannot end the stop.
  BlockStopSignals();
  std::unique_ptr<Booted> b = boot(err);
  if (b == nullptr) return 1;
  kernel::Kernel* k = b->Kernel.get();
  // From here the App and the Kernel live until the process ends: threads
  // that are not awaited (a running job, the delayed sync) still use them.
  Booted* owned = b.release();
  RestartChannel restart;

  if (!*skip_boot) commands::Boot(*k, out).detach();

  std::shared_ptr<http::Routes> routes = http::Build(k);
  httpd::Handler handler = http::HandlerOf(routes);
  httpd::ServerOptions opts;
  // The marked routes (the hook decisions) answer on the I/O threads when
  // they need no blocking work.
  opts.inline_handler = http::InlineHandlerOf(routes);
  opts.read_header_timeout = std::chrono::seconds(30);
  // The server's idle and per-read/write limits stay: without them idle
  // keep-alive connections would pile up until no descriptor is left.
  opts.error_log = [&err](std::string_view msg) { err.Write(std::string(msg) + "\n"); };
  auto* srv = new httpd::Server(opts, handler);

  scheduler::Scheduler* sched = nullptr;
  if (!*no_scheduler) {
    sched = new scheduler::Scheduler(k, &out);
    sched->Start();
  }

  if (Error e = srv->Listen(*listen)) {
    err.Write(fmt::format("server error: {}\n", e.Message()));
    std::fflush(stdout);
    std::_Exit(1);
  }
  out.Write(fmt::format("vek relay {} listening on {}\n", owned->App->Config.Version, *listen));

  waitForSignal(&restart);

  if (sched != nullptr) sched->Stop();
  (void)srv->Shutdown(std::chrono::seconds(10));
  (void)owned->App->Close();
  return 0;
}

}  // namespace vekplane::entry
