/*
 * A benchmark starts an Nginx, which picks a port with FreePort, writes its configuration into a
 * fresh temporary folder, forks nginx in the foreground and polls CanConnect until the port
 * answers. The benchmark then points RunWrk at that port. RunWrk runs wrk through the shell and
 * reads its text report into Figures. Median and Quantile reduce the figures of repeated runs, and
 * EnvInt and CoreCount size those runs from the environment and the CPUs this process may use.
 * Stop, which the destructor also calls, ends the child and removes the folder.
 */
#ifndef VEKPLANE_BENCH_WRK_NGINX_H_
#define VEKPLANE_BENCH_WRK_NGINX_H_

// What the HTTP benchmarks share: free loopback ports, wrk runs and their
// figures, and an nginx of our own (Debian's nginx-light) answering a fixed
// status on a loopback port, with its configuration, pid file and temporary
// paths in a folder of its own.

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vekplane::bench {

// Filled by RunWrk; a latency whose label is missing from wrk's report stays 0, and non2xx stays 0
// when wrk prints no such line.
struct Figures {
  double rps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  long non2xx = 0;  // answers outside 2xx/3xx, as wrk counts them
};

// Counts only the CPUs in this process's affinity mask, so a run pinned to fewer cores sees that
// smaller number; the fallback may itself be 0.
inline int CoreCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

// Unset, empty, zero, negative or non-numeric values (atoi gives 0 for "abc") all give def; "8x"
// gives 8.
inline int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  int n = std::atoi(v);
  return n > 0 ? n : def;
}

// A free loopback port, found by binding port 0.
inline int FreePort() {
  // Binding port 0 lets the kernel choose; the socket is closed before returning, and 0 comes back
  // if bind or getsockname fails.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

inline bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// "1.23ms" -> 1.23; "850.00us" -> 0.85; "1.2s" -> 1200.
inline double ParseLatencyMs(const std::string& s) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  std::string unit(end);
  // Any other unit, or none, leaves v as parsed.
  if (unit.rfind("us", 0) == 0) return v / 1000;
  if (unit.rfind("ms", 0) == 0) return v;
  if (unit.rfind("s", 0) == 0) return v * 1000;
  return v;
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // For an even count this takes the upper middle: {1, 2, 3, 4} gives 3.
  return v[v.size() / 2];
}

// The value at quantile q (0..1) of `v`, in its own unit.
inline double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Rounds to the nearest index: with 5 values, q = 0.5 gives 2.5 -> index 2, and q = 0.99 gives
  // 4.46 -> index 4, the largest; the min keeps q > 1 inside the vector.
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct WrkRun {
  int port = 0;
  std::string path = "/";
  bool keep_alive = true;
  int seconds = 10;
  std::vector<std::string> headers;  // "Name: value", each passed as -H
  std::string script;                // a Lua file for wrk -s, or ""
  int connections = 64;
  int timeout_seconds = 0;  // wrk's own default when 0
};

// wrk -t4 -c<connections> on 127.0.0.1; nullopt (with wrk's output on
// stderr) when it fails.
inline std::optional<Figures> RunWrk(const WrkRun& run) {
  // Four wrk threads are fixed; only connections, duration and the options below vary.
  std::string cmd = "wrk -t4 -c" + std::to_string(run.connections) + " -d" + std::to_string(run.seconds) +
                    "s --latency ";
  if (run.timeout_seconds > 0) cmd += "--timeout " + std::to_string(run.timeout_seconds) + "s ";
  if (!run.keep_alive) cmd += "-H 'Connection: close' ";
  for (const std::string& h : run.headers) cmd += "-H '" + h + "' ";
  if (!run.script.empty()) cmd += "-s '" + run.script + "' ";
  // stderr is merged into the captured text so a failing run can print why.
  cmd += "'http://127.0.0.1:" + std::to_string(run.port) + run.path + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  size_t at = out.find("Requests/sec:");
  if (rc != 0 || at == std::string::npos) {
    std::fprintf(stderr, "wrk failed (is the wrk package installed?):\n%s\n", out.c_str());
    return std::nullopt;
  }
  Figures f;
  // The offset steps past "Requests/sec:"; strtod skips the spaces before the number.
  f.rps = std::strtod(out.c_str() + at + 13, nullptr);
  auto percentile = [&](const char* label) {
    // Searching from "Latency Distribution" skips any earlier "50%"; the token runs to the next
    // space or newline, so "     1.23ms\n" gives 1.23.
    size_t i = out.find(label, out.find("Latency Distribution"));
    if (i == std::string::npos) return 0.0;
    i += std::string(label).size();
    while (i < out.size() && out[i] == ' ') ++i;
    size_t e = out.find_first_of(" \n", i);
    return ParseLatencyMs(out.substr(i, e - i));
  };
  f.p50_ms = percentile("50%");
  f.p99_ms = percentile("99%");
  size_t bad = out.find("Non-2xx or 3xx responses:");
  if (bad != std::string::npos) f.non2xx = std::strtol(out.c_str() + bad + 26, nullptr, 10);
  return f;
}

// nginx as a child process answering `status` on a loopback port.
class Nginx {
 public:
  // Without custom servers, every path answers with this status (204 by default).
  explicit Nginx(int status = 204) : status_(status) {}
  ~Nginx() { Stop(); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool Start() {
    // The later candidate wins when both paths are executable.
    const char* candidates[] = {"/usr/sbin/nginx", "/usr/bin/nginx"};
    std::string bin;
    for (const char* c : candidates) {
      if (::access(c, X_OK) == 0) bin = c;
    }
    if (bin.empty()) return false;
    char tmpl[] = "/tmp/vek-bench-nginx-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    dir_ = tmpl;
    // The port is fixed before the configuration is written, so "@PORT@" in servers resolves to
    // it.
    port = FreePort();
    std::ofstream conf(dir_ + "/nginx.conf");
    conf << "worker_processes auto;\n"
         << "pid " << dir_ << "/nginx.pid;\n"
         << "error_log " << dir_ << "/error.log;\n"
         << "events { worker_connections 4096; }\n"
         << "http {\n"
         << "  access_log off;\n"
         << "  client_body_temp_path " << dir_ << "/body;\n"
         << "  proxy_temp_path " << dir_ << "/proxy;\n"
         << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n"
         << "  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
         << "  scgi_temp_path " << dir_ << "/scgi;\n"
         << "  keepalive_requests 1000000;\n"
         << Servers()
         << "}\n";
    conf.close();
    // The -p prefix keeps nginx's relative paths inside dir_, and "daemon off" keeps the master as
    // this child, so pid_ is the process Stop signals.
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string c = dir_ + "/nginx.conf";
      ::execl(bin.c_str(), bin.c_str(), "-p", dir_.c_str(), "-c", c.c_str(), "-g", "daemon off;",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Up to 100 polls of 50 ms, about five seconds; a child that has already exited ends the wait
    // early. On failure dir_ is left for Stop to remove.
    for (int i = 0; i < 100; ++i) {
      if (CanConnect(port)) return true;
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // SIGQUIT asks nginx for a graceful shutdown, and waitpid reaps it; a second call finds pid_ at
  // -1 and dir_ empty and does nothing.
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      int status;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  // 0 until Start has picked a port.
  int port = 0;
  // The http block's servers in place of the fixed answer, "@PORT@"
  // standing for `port`; set before Start.
  std::string servers;

 private:
  std::string Servers() const {
    if (servers.empty()) {
      return "  server { listen 127.0.0.1:" + std::to_string(port) + "; location / { return " +
             std::to_string(status_) + "; } }\n";
    }
    std::string out = servers;
    // Searching resumes at the replacement, whose digits cannot contain "@PORT@" again.
    for (size_t at = out.find("@PORT@"); at != std::string::npos; at = out.find("@PORT@", at)) {
      out.replace(at, 6, std::to_string(port));
    }
    return out;
  }

  int status_;
  pid_t pid_ = -1;
  std::string dir_;
};

}  // namespace vekplane::bench

#endif  // VEKPLANE_BENCH_WRK_NGINX_H_
