#include "entry/serve.h"

#include <fmt/format.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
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
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) return false;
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
  (void)b->App->Close();  // the process ends next, as in the other serve modes
  std::fflush(stdout);
  // Runs in progress are not awaited; nothing is destroyed under them.
  std::_Exit(0);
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
  std::unique_ptr<Booted> b = boot(err);
  if (b == nullptr) return 1;
  kernel::Kernel* k = b->Kernel.get();
  // From here the App and the Kernel live until the process ends: threads
  // that are not awaited (a running job, the delayed sync) still use them.
  Booted* owned = b.release();
  // Outlives every thread that may call the kernel's restart hook.
  auto* restart = new RestartChannel();
  if (*standalone) {
    k->RequestRestart = [restart] { restart->Request(); };
    k->ServerUpdates->RequestRestart = k->RequestRestart;
    // Two updates accepted at once must not swap the executable together.
    auto* self_update_mu = new std::mutex();
    k->ServerUpdates->SelfUpdate = [&out, self_update_mu](const std::string& url, const std::string& checksum) {
      std::lock_guard<std::mutex> lock(*self_update_mu);
      standalone::UpdateOutcome u = standalone::SelfUpdate(url, checksum, &out);
      return std::make_pair(std::move(u.log), std::move(u.error));
    };
  }

  if (!*skip_boot) commands::Boot(*k, out).detach();

  std::shared_ptr<http::Routes> routes = http::Build(k);
  httpd::Handler handler = http::HandlerOf(routes);

  gateway::Gateway* gw = nullptr;
  standalone::Supervisor* supervisor = nullptr;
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
      (void)owned->App->Close();
      return 1;
    }
    gw = new gateway::Gateway(k, handler, gateway_secret, http::InlineHandlerOf(routes), http::BodyLimitsOf(routes));
    const std::string recordings = owned->App->Config.Stream.Resources.Disks["recordings"];
    Result<std::string> yml =
        standalone::WriteMediaMtxConfig(base, port, gateway_secret, recordings);
    if (!yml.ok()) {
      err.Write(fmt::format("mediamtx.yml: {}\n", yml.error().Message()));
      (void)owned->App->Close();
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
        supervisor = new standalone::Supervisor("mediamtx", binary, {*yml}, &out);
        supervisor->PidFile = base::JoinPath({owned->App->Config.StoragePath, "app", "mediamtx.pid"});
      }
    }
    handler = gw->Handler();
  }

  httpd::ServerOptions opts;
  // The marked routes (the hook decisions) answer on the I/O threads when
  // they need no blocking work; behind the gateway, after its routing (the
  // internal tree for loopback peers only).
  opts.inline_handler = gw != nullptr ? gw->Inline() : http::InlineHandlerOf(routes);
  // Each route's body limit applies before its body is read.
  opts.body_limits = gw != nullptr ? gw->BodyLimits() : http::BodyLimitsOf(routes);
  opts.read_header_timeout = std::chrono::seconds(30);
  // The server's idle and per-read/write limits stay: without them idle
  // keep-alive connections would pile up until no descriptor is left.
  opts.error_log = [&err](std::string_view msg) { err.Write(std::string(msg) + "\n"); };
  auto* srv = new httpd::Server(opts, handler);

  standalone::HTTPSServers* https = nullptr;
  if (*standalone && Env("HTTPS_ENABLED") == "1") {
    std::string domain = standalone::HTTPSDomain(owned->App->Config.Stream.PublicURL);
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
        https = new standalone::HTTPSServers(std::move(*started));
        out.Write(fmt::format("vek relay {} serving https://{} (certificate from Let's Encrypt)\n",
                              owned->App->Config.Version, domain));
      }
    }
  }

  scheduler::Scheduler* sched = nullptr;
  if (!*no_scheduler) {
    sched = new scheduler::Scheduler(k, &out);
    sched->Start();
  }

  // The port is bound before the media server starts: a server that cannot
  // listen leaves no child behind, and the child's first hook call finds
  // the server up.
  if (Error e = srv->Listen(*listen)) {
    err.Write(fmt::format("server error: {}\n", e.Message()));
    std::fflush(stdout);
    std::_Exit(1);
  }
  if (supervisor != nullptr) supervisor->Start();
  // Port 0 asks the system for a free port: the line names the one it gave.
  if (std::string host, port; SplitHostPort(*listen, &host, &port) && port == "0") {
    *listen = JoinHostPort(host, std::to_string(srv->Port()));
  }
  out.Write(fmt::format("vek relay {} listening on {}\n", owned->App->Config.Version, *listen));

  // Not a scheduler job: the scheduler's list is fixed, and this runs also
  // where the scheduler is not wanted.
  modules::serverupdate::AnnouncementPoller* poller = nullptr;
  if (!owned->App->Config.ServerUpdatesURL.empty()) {
    poller = new modules::serverupdate::AnnouncementPoller(k->ServerUpdates.get(), owned->App->HTTP,
                                                           owned->App->Config.ServerUpdatesURL);
    poller->Start();
  }

  bool restarting = waitForSignal(restart);

  if (sched != nullptr) sched->Stop();
  // A fetch in progress is not awaited, as a running job is not.
  if (poller != nullptr) poller->Stop();
  if (supervisor != nullptr) supervisor->Stop();
  // One deadline for every server: what the first one uses is gone for the
  // others.
  const auto stop_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto left = [stop_by] {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      stop_by - std::chrono::steady_clock::now()));
  };
  (void)srv->Shutdown(left());
  if (https != nullptr) {
    (void)https->TLS->Shutdown(left());
    (void)https->Redirect->Shutdown(left());
  }
  (void)owned->App->Close();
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
