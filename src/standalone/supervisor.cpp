#include "standalone/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "support/spawn.h"

namespace vekplane::standalone {

namespace {

// The wait status as it is reported: "exit status 3", "signal: killed", or
// "<nil>" for a clean exit.
std::string StatusText(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? "<nil>" : fmt::format("exit status {}", code);
  }
  if (WIFSIGNALED(status)) {
    const char* d = sigdescr_np(WTERMSIG(status));
    std::string name = d ? d : fmt::format("signal {}", WTERMSIG(status));
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
    return "signal: " + name;
  }
  return fmt::format("wait status {}", status);
}

std::string ErrnoText(int err) {
  const char* d = strerrordesc_np(err);
  return d ? d : fmt::format("error {}", err);
}

std::string PauseText(std::chrono::milliseconds pause) {
  if (pause.count() % 1000 == 0) return fmt::format("{} s", pause.count() / 1000);
  return fmt::format("{} ms", pause.count());
}

bool ReadSmallFile(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && out->size() < 4096) out->append(buf, static_cast<size_t>(n));
  ::close(fd);
  return n == 0;
}

bool WriteSmallFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

bool IsFileNotDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

struct Pipe {
  int r = -1;
  int w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  // Close-on-exec on both ends, so that nothing else this process starts
  // holds them; only the read end is non-blocking (the flag is shared with
  // the child's end otherwise).
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    ::fcntl(r, F_SETFL, ::fcntl(r, F_GETFL) | O_NONBLOCK);
    return true;
  }
};

// Starts `path` with `args` for the supervisor: the clean start described
// in the header, and SIGTERM to the child when the calling thread (the
// loop's, which outlives every child it starts) ends with the process.
// Returns 0 or the errno of the failure.
int SpawnChild(const std::string& path, const std::vector<std::string>& args, int out_w, int err_w,
               pid_t* pid) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  return support::Spawn(argv, {.out = out_w, .err = err_w, .parent_death_signal = SIGTERM}, pid);
}

// The start time of process `pid` (field 22 of /proc/<pid>/stat, in clock
// ticks since boot): with the pid, it names one process for good, since a
// pid is reused only by a later process. Empty when there is no such process.
std::string StartTime(pid_t pid) {
  std::string stat;
  if (!ReadSmallFile(fmt::format("/proc/{}/stat", pid), &stat)) return "";
  // The command name (field 2) is in parentheses and may hold anything.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::string_view rest = std::string_view(stat).substr(close + 1);
  // Fields 3 to 22 follow: the state first, the start time twentieth.
  for (int field = 3; field <= 22; ++field) {
    size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return "";
    rest.remove_prefix(begin);
    size_t end = rest.find(' ');
    if (field == 22) return std::string(rest.substr(0, end));
    if (end == std::string_view::npos) return "";
    rest.remove_prefix(end);
  }
  return "";
}

// Whether the pidfd became readable (its process ended) within `wait`.
bool EndsWithin(int pidfd, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{pidfd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (n > 0) return true;
    if (n == 0 || (errno != EINTR)) return false;
  }
}

}  // namespace

void prefixed::Write(std::string_view chunk) {
  while (chunk.ends_with('\n')) chunk.remove_suffix(1);
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view piece = chunk.substr(0, nl);
    if (!piece.empty()) w_->Write(fmt::format("[{}] {}\n", name_, piece));
    if (nl == std::string_view::npos) break;
    chunk.remove_prefix(nl + 1);
  }
}

std::string FindMediaMtx(const std::string& base) {
  std::vector<std::string> candidates;
  std::array<char, 4096> exe{};
  ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  if (n > 0) {
    std::string self(exe.data(), static_cast<size_t>(n));
    size_t slash = self.rfind('/');
    if (slash != std::string::npos) candidates.push_back(self.substr(0, slash + 1) + "mediamtx");
  }
  candidates.push_back(base + "/bin/mediamtx");
  candidates.push_back(base + "/mediamtx");
  for (const std::string& c : candidates) {
    if (IsFileNotDir(c)) return c;
  }
  // As a shell searches: an empty entry is the working directory, and only
  // an executable file counts.
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env ? path_env : "";
  while (path_env) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string c = fmt::format("{}/mediamtx", dir.empty() ? std::string_view(".") : dir);
    if (IsFileNotDir(c) && ::access(c.c_str(), X_OK) == 0) return c;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return "";
}

Supervisor::~Supervisor() { Stop(); }

void Supervisor::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  // After Stop there is nothing to start, and no thread to leave unjoined.
  if (started_ || stop_) return;
  started_ = true;
  loop_ = std::thread([this] { Loop(); });
}

void Supervisor::Stop() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_all();
    if (child_ > 0) {
      // The loop reaps the child only under mu_, so while we hold it the pid
      // cannot have been reused by another process.
      pid_t pid = child_;
      uint64_t round = round_;
      ::kill(pid, SIGINT);
      bool ended = cv_.wait_for(lock, KillAfter, [&] { return round_ != round; });
      if (!ended) ::kill(pid, SIGKILL);
    }
  }
  std::lock_guard<std::mutex> join(join_mu_);
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    t = std::move(loop_);
  }
  if (t.joinable()) t.join();
}

void Supervisor::Loop() {
  StopLeftOver();
  while (RunOnce()) {
  }
}

void Supervisor::StopLeftOver() {
  if (PidFile.empty()) return;
  std::string recorded;
  if (!ReadSmallFile(PidFile, &recorded)) return;
  ::unlink(PidFile.c_str());
  long long pid = 0;
  char start[32] = {};
  if (std::sscanf(recorded.c_str(), "%lld %31s", &pid, start) != 2 || pid <= 1 || pid > INT32_MAX) return;
  // Opened before the start time is compared: a match then means that the
  // pidfd holds that very process, whatever happens to the pid afterwards.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd < 0) return;
  if (StartTime(static_cast<pid_t>(pid)) == start) {
    Out->Write(fmt::format("[{}] stopping pid {}, left running by an earlier start\n", Name, pid));
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGINT, nullptr, 0);
    if (!EndsWithin(pidfd, KillAfter)) {
      ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
      (void)EndsWithin(pidfd, std::chrono::seconds(5));
    }
  }
  ::close(pidfd);
}

bool Supervisor::RunOnce() {
  Pipe out, err;
  bool piped = out.Open() && err.Open();
  pid_t pid = -1;
  int rc = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return false;
    // Started under the mutex: a Stop either came first and nothing starts,
    // or it finds this child and interrupts it.
    rc = piped ? SpawnChild(Path, Args, out.w, err.w, &pid) : errno;
    if (rc == 0) child_ = pid;
  }
  if (rc == 0 && !PidFile.empty()) {
    // Best effort: without the record a left-over child is only not found.
    (void)WriteSmallFile(PidFile, fmt::format("{} {}\n", pid, StartTime(pid)));
  }
  if (rc != 0) {
    Out->Write(fmt::format("[{}] cannot start: {}: {}\n", Name, Path, ErrnoText(rc)));
    return false;
  }
  ::close(out.w);
  ::close(err.w);
  out.w = err.w = -1;

  prefixed out_lines(Out, Name), err_lines(Out, Name);
  prefixed* sinks[2] = {&out_lines, &err_lines};
  // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks the C linkage.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd fds[3] = {{out.r, POLLIN, 0}, {err.r, POLLIN, 0}, {pidfd, POLLIN, 0}};
  std::array<char, 16384> buf;
  auto read_some = [&](int i) {
    ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
    if (n > 0) {
      sinks[i]->Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      fds[i].fd = -1;  // at its end; poll skips it from now on
    }
    return n > 0;
  };
  for (;;) {
    // Without a pidfd (an old kernel) the child's end is looked for every
    // 100 ms instead.
    if (::poll(fds, 3, pidfd >= 0 ? -1 : 100) < 0) {
      // EINTR, or out of memory for a moment: the child still has to be
      // seen ending before it is reaped under the mutex.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) read_some(i);
    }
    if (pidfd >= 0) {
      if (fds[2].revents & POLLIN) break;
    } else {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        break;
      }
    }
  }
  // The child has ended, so all it wrote is in the pipes; a descendant still
  // holding them is not waited for (bounded, so one writing on cannot hold
  // the loop).
  for (int i = 0; i < 2; ++i) {
    for (int reads = 0; fds[i].fd >= 0 && reads < 64 && read_some(i); ++reads) {
    }
  }
  if (pidfd >= 0) ::close(pidfd);

  int status = 0;
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!PidFile.empty()) ::unlink(PidFile.c_str());
    child_ = -1;
    ++round_;
    stopped = stop_;
    cv_.notify_all();
  }
  if (stopped) return false;
  Out->Write(fmt::format("[{}] exited ({}), restarting in {}\n", Name, StatusText(status),
                         PauseText(RestartPause)));
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, RestartPause, [&] { return stop_; });
  return true;
}

}  // namespace vekplane::standalone
