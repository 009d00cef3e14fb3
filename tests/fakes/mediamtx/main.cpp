// fake-mediamtx: the MediaMTX stand-in as a program, for trying the system
// by hand or from scripts.
//
//   fake-mediamtx --listen 127.0.0.1:9997 [--mode echo|mediamtx]
//   fake-mediamtx /base/mediamtx.yml
//
// The first form prints "fake-mediamtx listening on 127.0.0.1:PORT (MODE)"
// with the port it bound (so port 0 picks a free one) and serves the
// /_control/ routes that let browser tests drive it from another process.
//
// The second form is run as MediaMTX is, with its configuration file as the
// one argument. It listens where the file says (apiAddress, hlsAddress,
// playbackAddress; an address without a host on 127.0.0.1), serves HLS to
// the file's hlsCDNSecret, and calls the file's authHTTPAddress once, as
// MediaMTX calls its authentication hook (a loopback publish), retrying
// until the hook's server answers; it prints
//
//   "auth hook URL answered STATUS" and the body when there is one
//
// or "auth hook URL failed: ERROR" when no answer came within 60 s.
//
// Serves until SIGINT or SIGTERM (unless SIGTERM was ignored when it
// started); prints "stopping on SIGINT" (or SIGTERM) and exits 0. Output lines are flushed at once: the supervisor reads them
// through a pipe.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/mediamtx/fake_mediamtx.h"
#include "httpc/client.h"

namespace {

using vekplane::fakes::FakeMediaMtx;

void Say(const char* format, ...) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
}

// The value of a top-level "key: value" line: a double-quoted value loses
// its quotes and backslash escapes.
std::string Unquote(std::string v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return v;
  std::string out;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    char c = v[i];
    if (c != '\\' || i + 2 >= v.size()) {
      out += c;
      continue;
    }
    char e = v[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x': {
        std::string hex = v.substr(i + 1, 2);
        out += static_cast<char>(std::strtol(hex.c_str(), nullptr, 16));
        i += hex.size();
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          size_t n = 1;
          while (n < 3 && i + n + 1 < v.size() && v[i + n] >= '0' && v[i + n] <= '7') ++n;
          out += static_cast<char>(std::strtol(v.substr(i, n).c_str(), nullptr, 8));
          i += n - 1;
        } else {
          out += e;
        }
    }
  }
  return out;
}

std::map<std::string, std::string> ReadTopLevel(const std::string& path, bool* ok) {
  std::map<std::string, std::string> keys;
  std::ifstream in(path);
  *ok = static_cast<bool>(in);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == ' ' || line[0] == '#' || line[0] == '-') continue;
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    keys.emplace(line.substr(0, colon), Unquote(line.substr(colon + 2)));
  }
  return keys;
}

// MediaMTX's defaults listen on every interface; the stand-in stays on
// loopback.
std::string Loopback(std::string addr) { return addr.starts_with(":") ? "127.0.0.1" + addr : addr; }

void CallHook(const std::string& url, const std::atomic<bool>& stop) {
  vekplane::httpc::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/json");
  req.body =
      R"({"user":"","password":"","token":"","ip":"127.0.0.1","action":"publish",)"
      R"("path":"live/fake","protocol":"rtmp","id":"00000000-0000-0000-0000-000000000000","query":""})";
  vekplane::httpc::Client client = vekplane::httpc::Client().WithTimeout(std::chrono::seconds(5));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string last;
  while (!stop) {
    vekplane::Result<vekplane::httpc::Response> r = client.Do(req);
    if (r.ok()) {
      Say("auth hook %s answered %d%s%s\n", url.c_str(), r->status, r->body.empty() ? "" : " ",
          r->body.c_str());
      return;
    }
    last = r.error().Message();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!stop) Say("auth hook %s failed: %s\n", url.c_str(), last.c_str());
}

int RunFromConfig(const std::string& yml, const sigset_t& stop_signals) {
  bool readable = false;
  std::map<std::string, std::string> keys = ReadTopLevel(yml, &readable);
  if (!readable) {
    Say("fake-mediamtx: cannot read %s\n", yml.c_str());
    return 1;
  }
  auto get = [&](const std::string& k, const std::string& fallback) {
    auto it = keys.find(k);
    return it == keys.end() ? fallback : it->second;
  };
  std::vector<std::string> addrs;
  for (const auto& [key, fallback] : std::vector<std::pair<std::string, std::string>>{
           {"apiAddress", ":9997"}, {"hlsAddress", ":8888"}, {"playbackAddress", ":9996"}}) {
    std::string a = Loopback(get(key, fallback));
    if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
  }
  std::vector<std::unique_ptr<FakeMediaMtx>> fakes;
  for (const std::string& a : addrs) {
    auto fake = FakeMediaMtx::Start(a);
    if (!fake.ok()) {
      Say("fake-mediamtx: listen %s: %s\n", a.c_str(), fake.error().Message().c_str());
      return 1;
    }
    (*fake)->SetMode(FakeMediaMtx::Mode::kLikeMediaMtx);
    if (keys.contains("hlsCDNSecret")) (*fake)->SetHLSSecret(keys["hlsCDNSecret"]);
    fakes.push_back(std::move(*fake));
  }
  std::string joined;
  for (const std::string& a : addrs) joined += (joined.empty() ? "" : ", ") + a;
  Say("fake-mediamtx listening on %s (from %s)\n", joined.c_str(), yml.c_str());

  std::atomic<bool> stop{false};
  std::thread hook;
  if (std::string url = get("authHTTPAddress", ""); !url.empty() && get("authMethod", "") == "http") {
    hook = std::thread([url, &stop] { CallHook(url, stop); });
  } else {
    Say("no auth hook in %s\n", yml.c_str());
  }
  int sig = 0;
  sigwait(&stop_signals, &sig);
  Say("stopping on %s\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
  stop = true;
  if (hook.joinable()) hook.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before the server's threads start, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  // SIGTERM ignored at the start (trap '' TERM, as a wrapper script may set
  // it) stays ignored: tests use that for a media server that does not end
  // when its parent dies.
  struct sigaction term {};
  if (sigaction(SIGTERM, nullptr, &term) != 0 || term.sa_handler != SIG_IGN) sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  if (argc == 2 && argv[1][0] != '-') return RunFromConfig(argv[1], stop);

  std::string listen = "127.0.0.1:9997";
  std::string mode = "mediamtx";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--listen" || arg == "--mode") && i + 1 < argc) {
      (arg == "--listen" ? listen : mode) = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s --listen HOST:PORT [--mode echo|mediamtx] | %s FILE.yml\n", argv[0],
                   argv[0]);
      return 2;
    }
  }
  if (mode != "echo" && mode != "mediamtx") {
    std::fprintf(stderr, "fake-mediamtx: unknown mode %s\n", mode.c_str());
    return 2;
  }
  auto fake = FakeMediaMtx::Start(listen);
  if (!fake.ok()) {
    std::fprintf(stderr, "fake-mediamtx: %s\n", fake.error().Message().c_str());
    return 1;
  }
  (*fake)->SetMode(mode == "echo" ? FakeMediaMtx::Mode::kEcho : FakeMediaMtx::Mode::kLikeMediaMtx);
  (*fake)->EnableControl();
  // The bound port, not the asked one: with port 0 the caller learns it here.
  std::printf("fake-mediamtx listening on 127.0.0.1:%d (%s)\n", (*fake)->Port(), mode.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
