#include "entry/serve.h"

#include <fmt/format.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "app/app.h"
#include "commands/commands.h"
#include "commands/flags.h"
#include "entry/entry.h"
#include "kernel/kernel.h"
#include "base/text.h"
#include "gateway/gateway.h"
#include "scheduler/scheduler.h"
#include "modules/serverupdate/fetcher.h"
#include "standalone/environment.h"
#include "standalone/https.h"
#include "standalone/installers.h"
#include "standalone/mediamtx_config.h"
#include "standalone/selfupdate.h"
#include "standalone/supervisor.h"
#include "http/routes.h"
#include "httpd/server.h"

namespace vekplane::entry {

const char kServeDescription[] =
    "Run the HTTP server (and the scheduler unless --no-scheduler); with --standalone, the one-file "
    "server: gateway + app + MediaMTX supervisor on HTTP_PORT (1996)";

namespace {

std::string Env(const char* key) {
  const char* v = std::getenv(key);
  return v == nullptr ? std::string() : std::string(v);
}

// How often the signal wait looks at the restart channel.
constexpr std::chrono::milliseconds kRestartPoll{200};

// The servers drain the requests in flight within this time after the
// stop begins (the media server's own stop comes first).
constexpr std::chrono::seconds kStopDeadline{10};
// Once the outgoing requests are cancelled, the threads that were waiting on
// them are given at least this long to end, even past the deadline.
constexpr std::chrono::seconds kCancelGrace{3};

// Milliseconds left until `t`, 0 once it has passed.
std::chrono::milliseconds Until(std::chrono::steady_clock::time_point t) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()));
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A closed terminal: stopped as cleanly as Ctrl-C.
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void RestartChannel::Request(std::chrono::milliseconds after) {
  std::lock_guard<std::mutex> lock(mu_);
  auto at = std::chrono::steady_clock::now() + after;
  if (!due_ || at < *due_) due_ = at;
}

bool RestartChannel::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!due_ || *due_ > std::chrono::steady_clock::now()) return false;
  due_.reset();
  return true;
}

std::chrono::milliseconds RestartChannel::DueIn(std::chrono::milliseconds otherwise) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!due_) return otherwise;
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::ceil<std::chrono::milliseconds>(*due_ - std::chrono::steady_clock::now()));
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
    const std::chrono::milliseconds wait = std::min(restart->DueIn(kRestartPoll), kRestartPoll);
    timespec ts{0, static_cast<long>(std::chrono::nanoseconds(wait).count())};
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) return false;
  }
}

int scheduleWork(commands::Writer& out, commands::Writer& err) {
  BlockStopSignals();
  std::unique_ptr<Booted> b = boot(err);
  if (b == nullptr) return 1;
  {
    scheduler::Scheduler sched(b->Kernel.get(), &out);
    sched.Start();
    out.Write(
        "Scheduler started: stream:sync and stream:sample every 15 s, epg:import hourly, "
        "stats:prune daily\n");
    waitForSignal(nullptr);
    sched.Stop();
    // Nothing here answers anyone: the runs in progress are cut short where
    // they wait on a peer, and then awaited.
    b->App->HTTP.transport()->CancelAll();
    if (!sched.WaitIdle(kStopDeadline)) {
      err.Write("shutdown: scheduled runs still going after the stop deadline; waiting for them\n");
    }
  }
  (void)b->App->Close();
  return 0;
}

namespace {

// 1 to 65535 in decimal digits.
bool IsPortNumber(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535;
}

// "host:port" with the host in brackets when it holds a colon.
std::string JoinHostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// What a running `serve` owns, declared in the order it is built. Stop ends
// it gracefully; the destructor (an early return) ends it at once. Either
// way every thread is joined before the App and the Kernel go.
struct Serving {
  // Declared before the Kernel, whose hooks point at them.
  RestartChannel restart;
  std::mutex self_update_mu;  // two updates accepted at once must not swap the executable together

  std::unique_ptr<Booted> booted;
  std::jthread boot_sync;  // the delayed first synchronisation
  std::unique_ptr<gateway::Gateway> gateway;
  std::unique_ptr<standalone::Supervisor> supervisor;
  std::unique_ptr<httpd::Server> server;
  std::optional<standalone::HTTPSServers> https;
  std::unique_ptr<scheduler::Scheduler> scheduler;
  std::unique_ptr<modules::serverupdate::AnnouncementPoller> poller;

  Serving() = default;
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  ~Serving() { Release(); }

  // No new work: the scheduler's engine, the delayed sync's wait, the
  // announcement poller; then the media server (its last hook calls find the
  // server up). Returns when the media server has ended.
  void StopStarting() {
    if (scheduler != nullptr) scheduler->Stop();
    boot_sync.request_stop();
    if (poller != nullptr) poller->Stop();
    if (supervisor != nullptr) supervisor->Stop();
  }

  // The graceful stop: StopStarting, then the servers drain the requests in
  // flight within the deadline (one for all of them: what the first one uses
  // is gone for the others); then what still waits on a peer is cancelled
  // and every thread is joined.
  void Stop(commands::Writer& err) {
    StopStarting();
    const auto stop_by = std::chrono::steady_clock::now() + kStopDeadline;
    auto drain = [&](httpd::Server* s) {
      if (s == nullptr) return;
      if (Error e = s->Shutdown(Until(stop_by))) err.Write(fmt::format("shutdown: {}\n", e.Message()));
    };
    drain(server.get());
    if (https) {
      drain(https->TLS.get());
      drain(https->Redirect.get());
    }
    CancelOutgoing();
    if (scheduler != nullptr &&
        !scheduler->WaitIdle(Until(std::max(stop_by, std::chrono::steady_clock::now() + kCancelGrace)))) {
      err.Write("shutdown: scheduled runs still going after the stop deadline; waiting for them\n");
    }
    Release();
  }

  // Outgoing HTTP requests in progress end, later ones fail: the handlers,
  // runs and pollers still waiting on a peer return.
  void CancelOutgoing() {
    if (booted != nullptr) booted->App->HTTP.transport()->CancelAll();
  }

  // Joins every thread, newest owner first, then closes the database and
  // lets the Kernel and the App go.
  void Release() {
    if (booted == nullptr) return;
    StopStarting();
    CancelOutgoing();
    poller.reset();
    scheduler.reset();  // joins the runs
    https.reset();      // its servers' threads and the certificate manager's
    server.reset();     // closes what is left open, joins the I/O and worker threads
    supervisor.reset();
    gateway.reset();
    if (boot_sync.joinable()) boot_sync.join();
    (void)booted->App->Close();
    booted.reset();
  }
};

}  // namespace

int serve(const std::vector<std::string>& args, commands::Writer& out, commands::Writer& err) {
  commands::StringWriter messages;
  commands::FlagSet fs("serve", messages);
  bool standalone_env = Env("STANDALONE") == "1";
  std::string listen_default = Env("SERVER_LISTEN");
  if (listen_default.empty()) {
    if (isStandalone(args)) {
      std::string port = Env("HTTP_PORT");
      listen_default = ":" + (port.empty() ? std::string("1996") : port);
    } else {
      listen_default = ":8000";
    }
  }
  std::string* listen = fs.String("listen", listen_default, "address to listen on");
  bool* no_scheduler = fs.Bool("no-scheduler", false, "do not run the scheduler in this process");
  bool* skip_boot = fs.Bool("skip-boot", Env("SKIP_BOOT") == "1",
                            "skip migrations, admin creation and the first sync");
  bool* standalone = fs.Bool("standalone", standalone_env,
                             "single-file server: built-in gateway (/live, /dvr), MediaMTX "
                             "supervisor, loopback-only internal hooks");
  bool* no_mediamtx = fs.Bool("no-mediamtx", Env("NO_MEDIAMTX") == "1",
                              "standalone: do not start mediamtx (run it yourself from mediamtx.yml)");
  if (!fs.Parse(args)) {
    if (fs.HelpRequested()) {
      fs.PrintHelp(out, kServeDescription);
      return 0;
    }
    err.Write(messages.Text());
    return 1;
  }
  const std::string base = basePath();

  // The secrets live under the base directory's own storage folder: they are
  // needed before the configuration (and its storage setting) is read.
  std::string gateway_secret;
  if (*standalone) {
    const std::string storage = base::JoinPath({base, "storage"});
    Error key_failure;
    standalone::ensureSecret(storage, "APP_KEY", "app.key", "base64:",
                             standalone::SecretEncoding::kStdPadded, "", &key_failure);
    // A key that lives for one run would leave everything stored under it
    // (webhook secrets, the Telegram token) unreadable after the next start.
    if (key_failure) {
      err.Write(fmt::format("{}\n", key_failure.Message()));
      return 1;
    }
    gateway_secret = standalone::ensureSecret(storage, "HLS_CDN_SECRET", "gateway.secret", "",
                                              standalone::SecretEncoding::kURLUnpadded,
                                              standalone::kGatewaySecretPattern);
  }

  // Sets FFMPEG_BINARY, which the configuration read at boot takes up.
  if (*standalone && !*no_mediamtx) (void)standalone::ResolveFfmpeg(base, out);

  // Before any thread exists: every thread inherits the blocked signals, so
  // only waitForSignal takes them and a second one cannot end the stop.
  BlockStopSignals();
  Serving run;
  run.booted = boot(err);
  if (run.booted == nullptr) return 1;
  app::App& app = *run.booted->App;
  kernel::Kernel* k = run.booted->Kernel.get();
  if (*standalone) {
    k->RequestRestart = [&restart = run.restart](std::chrono::milliseconds after) { restart.Request(after); };
    k->ServerUpdates->RequestRestart = k->RequestRestart;
    k->ServerUpdates->SelfUpdate = [&out, &mu = run.self_update_mu](const std::string& url,
                                                                     const std::string& checksum) {
      std::lock_guard<std::mutex> lock(mu);
      standalone::UpdateOutcome u = standalone::SelfUpdate(url, checksum, &out);
      return std::make_pair(std::move(u.log), std::move(u.error));
    };
  }

  if (!*skip_boot) run.boot_sync = commands::Boot(*k, out);

  std::shared_ptr<http::Routes> routes = http::Build(k);
  httpd::Handler handler = http::HandlerOf(routes);

  if (*standalone) {
    // Decided before mediamtx.yml is written, so that the media server's hook
    // names the port actually listened on.
    std::string host, port;
    bool split = SplitHostPort(*listen, &host, &port);
    if (split && port != "1996" && !standalone::PortAvailable(port)) {
      err.Write(fmt::format(
          "port {} is used by another program: listening on {} instead (fix it under Settings → "
          "Server address)\n",
          port, "1996"));
      port = "1996";
      *listen = JoinHostPort(host, port);
    }
    // An address the server cannot listen on would leave mediamtx.yml with
    // a hook that names no port; it ends the start before anything is
    // written or started.
    if (!split || !IsPortNumber(port)) {
      err.Write(fmt::format("server error: listen tcp {}: {}\n", *listen,
                            split ? "invalid port" : "missing port in address"));
      return 1;
    }
    run.gateway = std::make_unique<gateway::Gateway>(k, handler, gateway_secret, http::InlineHandlerOf(routes),
                                                     http::BodyLimitsOf(routes));
    const std::string recordings = app.Config.Stream.Resources.Disks["recordings"];
    Result<std::string> yml = standalone::WriteMediaMtxConfig(base, port, gateway_secret, recordings);
    if (!yml.ok()) {
      err.Write(fmt::format("mediamtx.yml: {}\n", yml.error().Message()));
      return 1;
    }
    if (!*no_mediamtx) {
      std::string binary = standalone::FindMediaMtx(base);
      if (binary.empty() && Env("MEDIAMTX_AUTO_INSTALL") != "0") {
        Result<std::string> installed = standalone::InstallMediaMtx(base, out);
        if (installed.ok()) {
          binary = std::move(installed).value();
        } else {
          err.Write(fmt::format("mediamtx:install: {}\n", installed.error().Message()));
        }
      }
      if (binary.empty()) {
        out.Write(fmt::format(
            "mediamtx binary not found (next to vekplane, in ./bin or on PATH): run `vekplane "
            "mediamtx:install` or start it yourself with {}\n",
            *yml));
      } else {
        run.supervisor = std::make_unique<standalone::Supervisor>("mediamtx", binary, std::vector<std::string>{*yml},
                                                                  &out);
        run.supervisor->PidFile = base::JoinPath({app.Config.StoragePath, "app", "mediamtx.pid"});
      }
    }
    handler = run.gateway->Handler();
  }

  httpd::ServerOptions opts;
  // The marked routes (the hook decisions) answer on the I/O threads when
  // they need no blocking work; behind the gateway, after its routing (the
  // internal tree for loopback peers only).
  opts.inline_handler = run.gateway != nullptr ? run.gateway->Inline() : http::InlineHandlerOf(routes);
  // Each route's body limit applies before its body is read.
  opts.body_limits = run.gateway != nullptr ? run.gateway->BodyLimits() : http::BodyLimitsOf(routes);
  opts.read_header_timeout = std::chrono::seconds(30);
  // The server's idle and per-read/write limits stay: without them idle
  // keep-alive connections would pile up until no descriptor is left.
  opts.error_log = [&err](std::string_view msg) { err.Write(std::string(msg) + "\n"); };
  run.server = std::make_unique<httpd::Server>(opts, handler);

  if (*standalone && Env("HTTPS_ENABLED") == "1") {
    std::string domain = standalone::HTTPSDomain(app.Config.Stream.PublicURL);
    if (domain.empty()) {
      err.Write("HTTPS is enabled but the public URL is not a domain name; serving plain HTTP only\n");
    } else {
      Result<standalone::HTTPSServers> started = standalone::StartHTTPS(
          domain, base::JoinPath({base, "storage"}), handler,
          [&err](std::string_view e) { err.Write(fmt::format("https server error: {}\n", e)); }, opts.inline_handler,
          opts.body_limits);
      if (!started.ok()) {
        err.Write(fmt::format(
            "HTTPS could not start ({}): ports 80 and 443 must be free and the process needs permission to bind "
            "them; serving plain HTTP only\n",
            started.error().Message()));
      } else {
        run.https = std::move(*started);
        out.Write(fmt::format("vek relay {} serving https://{} (certificate from Let's Encrypt)\n",
                              app.Config.Version, domain));
      }
    }
  }

  if (!*no_scheduler) {
    run.scheduler = std::make_unique<scheduler::Scheduler>(k, &out);
    run.scheduler->Start();
  }

  // The port is bound before the media server starts: a server that cannot
  // listen leaves no child behind, and the child's first hook call finds
  // the server up.
  if (Error e = run.server->Listen(*listen)) {
    err.Write(fmt::format("server error: {}\n", e.Message()));
    return 1;
  }
  if (run.supervisor != nullptr) run.supervisor->Start();
  // Port 0 asks the system for a free port: the line names the one it gave.
  if (std::string host, port; SplitHostPort(*listen, &host, &port) && port == "0") {
    *listen = JoinHostPort(host, std::to_string(run.server->Port()));
  }
  out.Write(fmt::format("vek relay {} listening on {}\n", app.Config.Version, *listen));

  // Not a scheduler job: the scheduler's list is fixed, and this runs also
  // where the scheduler is not wanted.
  if (!app.Config.ServerUpdatesURL.empty()) {
    run.poller = std::make_unique<modules::serverupdate::AnnouncementPoller>(k->ServerUpdates.get(), app.HTTP,
                                                                             app.Config.ServerUpdatesURL);
    run.poller->Start();
  }

  bool restarting = waitForSignal(&run.restart);
  run.Stop(err);
  if (restarting) {
    out.Write("restarting with the saved server settings…\n");
    std::fflush(stdout);
    Error e = standalone::Relaunch(SavedEnvironment());
    err.Write(fmt::format("relaunch failed: {}\n", e.Message()));
    return 1;
  }
  return 0;
}

}  // namespace vekplane::entry
