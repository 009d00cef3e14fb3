/*
 * Dispatches the command line to the built-in commands (serve, health, schedule:work and the two
 * installers) or to the command table. Before that it saves the process environment, fills it from
 * `.env` and, for standalone runs, from the stored server settings and then the defaults. A
 * command from the table gets its help check first and is booted only if that check does not
 * answer. boot loads the configuration and builds the App and then the Kernel; the caller closes
 * the App once Run returns. The saved environment is what a relaunch is given.
 */
#include "entry/entry.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>

#include "app/app.h"
#include "base/text.h"
#include "commands/commands.h"
#include "commands/flags.h"
#include "config/config.h"
#include "config/switches.h"
#include "entry/dotenv/dotenv.h"
#include "entry/serve.h"
#include "httpc/client.h"
#include "kernel/kernel.h"
#include "modules/supportaccess/identity.h"
#include "standalone/environment.h"
#include "standalone/installers.h"

// The process environment as NAME=value strings, walked by SaveEnvironment.
extern char** environ;

namespace vekplane::entry {

namespace {

// A function-local static, built on first use; Main fills it once, before `.env` changes anything.
std::vector<std::string>& Saved() {
  static std::vector<std::string> saved;
  return saved;
}

std::string Env(const char* key) {
  const char* v = std::getenv(key);
  return v == nullptr ? std::string() : std::string(v);
}

void SaveEnvironment() {
  Saved().clear();
  // Copies each string, so later setenv calls from LoadDotEnv or the standalone defaults leave the
  // saved list as it was.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) Saved().emplace_back(*e);
}

// The usage text's rows after serve's two, which are not in the command
// table; their help is written here (serve writes its own, with its
// options). They take no options: "-h" or "--help" among the leading
// arguments asks for it.
struct BuiltInRow {
  const char* name;
  const char* description;
  const char* operands;  // of the help's usage line
  const char* more;      // a sentence the help adds to the description
};
// Listed in the order the usage text shows them, after serve's two rows.
constexpr BuiltInRow kBuiltInRows[] = {
    {"mediamtx:install", "Download the MediaMTX 1.21.2 release into ./bin (standalone mode does this on first start)",
     "", ""},
    {"ffmpeg:install", "Download a static ffmpeg (b6.1.1) into ./bin (standalone mode does this on first start)", "",
     ""},
    {"schedule:work", "Run only the scheduler", "", ""},
    {"health", "Exit 0 when the local server answers /up (container healthcheck)", "[address]",
     "; the address defaults to HEALTH_URL, else http://127.0.0.1:8000/up"},
};

// Returns true only for a command in kBuiltInRows whose arguments ask for help; otherwise Main
// goes on to run it. The FlagSet defines no flags and writes its messages into a throwaway writer,
// so it only lends its help layout.
bool BuiltInHelp(const std::string& command, const std::vector<std::string>& args, commands::Writer& out) {
  for (const BuiltInRow& r : kBuiltInRows) {
    if (command != r.name) continue;
    if (!commands::AsksForHelp(args)) return false;
    commands::StringWriter none;
    commands::FlagSet(r.name, none).PrintHelp(out, std::string(r.description) + r.more, r.operands);
    return true;
  }
  return false;
}

}  // namespace

const std::vector<std::string>& SavedEnvironment() { return Saved(); }

Booted::~Booted() = default;

void usage(commands::Writer& out) {
  out.Write("vekplane — vek relay control plane\n");
  out.Write("\n");
  out.Write("Usage: vekplane <command> [options]\n");
  out.Write("\n");
  auto row = [&out](std::string_view name, std::string_view description) {
    // Names are padded to 22 columns so the descriptions line up; a longer name pushes its
    // description to the right.
    out.Write(fmt::format("  {:<22} {}\n", name, description));
  };
  row("serve", "Run the HTTP server (and the scheduler unless --no-scheduler)");
  row("serve --standalone",
      "One-file server: gateway + app + MediaMTX supervisor on HTTP_PORT (1996)");
  for (const BuiltInRow& r : kBuiltInRows) row(r.name, r.description);
  for (const commands::Command& c : commands::Table()) row(c.Name, c.Description);
}

std::string basePath() {
  std::string base = Env("APP_BASE_PATH");
  if (!base.empty()) return base;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) != nullptr) return buf;
  return ".";
}

bool isStandalone(const std::vector<std::string>& args) {
  if (Env("STANDALONE") == "1") return true;
  for (const std::string& a : args) {
    // Exact matches only: "--standalone=true" and "--Standalone" do not count.
    if (a == "--standalone" || a == "-standalone") return true;
  }
  return false;
}

// Examples: "[::1]:8081" gives host "::1" and port "8081"; ":80" gives an empty host; "::1:80"
// fails because an unbracketed host may not hold a colon; "[::1]" fails because no ":" follows
// "]".
bool SplitHostPort(std::string_view addr, std::string* host, std::string* port) {
  if (addr.starts_with("[")) {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    std::string_view h = addr.substr(1, close - 1);
    std::string_view p = addr.substr(close + 2);
    if (p.find_first_of("[]:") != std::string_view::npos) return false;
    *host = std::string(h);
    *port = std::string(p);
    return true;
  }
  // The last colon splits, so any colon left in the host part makes the check below fail.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  if (h.find_first_of("[]:") != std::string_view::npos) return false;
  std::string_view p = addr.substr(colon + 1);
  if (p.find_first_of("[]") != std::string_view::npos) return false;
  *host = std::string(h);
  *port = std::string(p);
  return true;
}

std::string standalonePort(const std::vector<std::string>& args) {
  std::string host, port;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--listen" || a == "-listen") {
      // An address without a port, such as "8080", is passed over and the search goes on through
      // the later arguments and then the environment.
      if (i + 1 < args.size() && SplitHostPort(args[i + 1], &host, &port)) return port;
      continue;
    }
    for (std::string_view prefix : {"--listen=", "-listen="}) {
      if (a.starts_with(prefix) && SplitHostPort(a.substr(prefix.size()), &host, &port)) {
        return port;
      }
    }
  }
  std::string listen = Env("SERVER_LISTEN");
  // SERVER_LISTEN ":3000" yields "3000".
  if (!listen.empty() && SplitHostPort(listen, &host, &port)) return port;
  std::string http_port = Env("HTTP_PORT");
  return http_port.empty() ? "1996" : http_port;
}

int health(const std::vector<std::string>& args, commands::Writer& out, commands::Writer& err) {
  // The argument wins, then HEALTH_URL, then this default.
  std::string url = "http://127.0.0.1:8000/up";
  if (!args.empty()) {
    url = args[0];
  } else if (std::string h = Env("HEALTH_URL"); !h.empty()) {
    url = h;
  }
  httpc::Client client = httpc::Client().WithTimeout(std::chrono::seconds(5));
  httpc::Request req;
  req.url = url;
  // The body is capped at 64 << 10 = 65,536 bytes; the client gives up after 5 seconds.
  Result<httpc::Response> r = client.Do(req, {.max_body = 64 << 10});
  if (!r.ok()) {
    err.Write(fmt::format("unhealthy: {}\n", r.error().Message()));
    return 1;
  }
  // Any other status, 204 included, counts as unhealthy.
  if (r->status != 200) {
    err.Write("unhealthy:\n");
    return 1;
  }
  out.Write("ok\n");
  return 0;
}

std::unique_ptr<Booted> boot(commands::Writer& err) {
  // Reads the environment as Main left it, after `.env` and the standalone settings.
  config::Config cfg = config::Load(config::EnvLookup(), basePath());
  Result<std::unique_ptr<app::App>> a = app::New(std::move(cfg));
  if (!a.ok()) {
    err.Write(fmt::format("boot failed: {}\n", a.error().Message()));
    return nullptr;
  }
  Result<std::string> id = modules::supportaccess::EnsureInstallationID((*a)->Config);
  if (!id.ok()) {
    err.Write(fmt::format("boot failed: {}\n", id.error().Message()));
    return nullptr;
  }
  auto b = std::make_unique<Booted>();
  b->App = std::move(a).value();
  // The Kernel gets a raw pointer to the App; since Booted declares App first, its members are
  // destroyed in reverse order and the Kernel goes before the App.
  b->Kernel = kernel::New(b->App.get(), *id);
  return b;
}

int Main(int argc, char** argv) {
  commands::FileWriter out(stdout);
  commands::FileWriter err(stderr);
  standalone::CaptureProcess();
  if (argc < 2) {
    usage(out);
    return 1;
  }
  // Saved before LoadDotEnv, so the copy holds only what the process was started with.
  SaveEnvironment();
  LoadDotEnv(".env");
  std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  // Before every command, so that all of them see the standalone server's
  // environment; neither step overrides a variable that is set.
  if (isStandalone(args)) {
    // Loaded before Defaults: since neither replaces a set variable, the stored settings win over
    // the defaults.
    standalone::LoadStoredServerSettings(basePath());
    standalone::Defaults(basePath(), standalonePort(args));
  }

  // With no command Main exits 1 after the usage text; asking for it exits 0.
  if (command == "-h" || command == "--help" || command == "help" || command == "list") {
    usage(out);
    return 0;
  }
  if (BuiltInHelp(command, args, out)) return 0;
  // Written for every command that runs, after the help requests have been answered.
  for (const std::string& line : config::SwitchWarnings(config::EnvLookup())) err.Write(line + "\n");
  if (command == "serve") return serve(args, out, err);
  if (command == "health") return health(args, out, err);
  if (command == "schedule:work") return scheduleWork(out, err);
  if (command == "ffmpeg:install" || command == "mediamtx:install") {
    // No boot: the installers never open the database.
    Result<std::string> installed = command == "ffmpeg:install" ? standalone::InstallFfmpeg(basePath(), out)
                                                                : standalone::InstallMediaMtx(basePath(), out);
    if (!installed.ok()) {
      err.Write(installed.error().Message() + "\n");
      return 1;
    }
    return 0;
  }
  if (std::optional<commands::Command> c = commands::Find(command)) {
    // Before boot: asking for help opens no database and writes no file.
    if (commands::Help(*c, args, out)) return 0;
    // The exit code is Run's; an error from Close is dropped.
    std::unique_ptr<Booted> b = boot(err);
    if (b == nullptr) return 1;
    commands::FdReader in(STDIN_FILENO);
    int code = c->Run(*b->Kernel, args, out, in);
    (void)b->App->Close();
    return code;
  }
  // The message goes to the error output and the usage to the normal output; the exit code is 1.
  err.Write(fmt::format("Unknown command {}.\n\n", base::Quote(command)));
  usage(out);
  return 1;
}

}  // namespace vekplane::entry
