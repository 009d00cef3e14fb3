/*
 * Starts the built executable as a child process with both outputs on pipes, and gathers what it
 * writes in one of two ways. RunVek drains both pipes on the calling thread until end of file or a
 * deadline, then reaps the process. Child hands the read ends to a background thread that appends
 * into a State shared under a mutex, while the test thread polls copies through Out, Err,
 * WaitForOutput and WaitForListening. Wait, or else the destructor, reaps the pid and then joins
 * the reader; reaped_ keeps Signal from reaching a pid that has already been reaped.
 */
#include "e2e/proc.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <mutex>
#include <regex>
#include <thread>

#include "testing/ports.h"

namespace vekplane::e2e {

int FreePort() { return testing::PickPort(); }

// Binary mode keeps the bytes exact for comparisons against served content; a file that cannot be
// opened yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
namespace {

// Starts the built executable with args and env (PATH added when missing) in
// cwd, standard input from /dev/null, its output and errors into the read
// ends left in out and err. Returns the child's pid, or -1 with nothing left
// open.
pid_t spawnVek(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::string& cwd, int& out_fd, int& err_fd, const std::string& binary = "") {
  // An empty `binary` runs the build output; the update test passes a copy here instead.
  const std::string exe = binary.empty() ? std::string(VEKPLANE_BIN) : binary;
  int out[2], err[2];
  // O_CLOEXEC keeps each pipe end out of later spawned children, where a stray write end would
  // hold back end of file. The dup2 copies onto 1 and 2 do not carry the flag, so only this
  // child's outputs stay open across the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // The child changes into cwd before its exec, so relative paths in the program resolve there.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

  std::vector<std::string> argv_s = {exe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of argv_s, which must stay alive until posix_spawn returns.
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  // Only PATH is taken from the test's own environment; nothing else is inherited.
  if (!env.contains("PATH")) env_s.push_back(std::string("PATH=") + std::getenv("PATH"));
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  // The parent closes its write ends straight after spawning, so a read returns 0 once the child
  // and anything that inherited its outputs have closed them.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return -1;
  }
  out_fd = out[0];
  err_fd = err[0];
  return pid;
}

}  // namespace


Outcome RunVek(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& cwd, std::chrono::seconds timeout) {
  Outcome o;
  int out_fd = -1, err_fd = -1;
  pid_t pid = spawnVek(args, env, cwd, out_fd, err_fd);
  // A failed spawn gives code -1 with both outputs empty.
  if (pid < 0) return o;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  // Counts the pipes that have not yet reached end of file; the loop ends only when both have.
  int open = 2;
  bool killed = false;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // On the deadline the child is killed, and `killed` keeps the code at -1 even if it had
    // managed a normal exit.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // A poll error such as an interrupted call retries with the time left. Entries whose fd is -1
    // are ignored by poll.
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is included so that a closed pipe still gets one read, which returns 0 and retires
      // it.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Only pipes left open by a timeout are still open here.
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!killed && WIFEXITED(status)) o.code = WEXITSTATUS(status);
  return o;
}

// Shared between the Child and its reader thread, which holds its own reference captured as `st`.
struct Child::State {
  std::mutex mu;  // guards out, err, done
  std::string out, err;
  bool done = false;
  std::thread reader;
};

Child::Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const std::string& cwd, const std::string& binary)
    : state_(std::make_shared<State>()) {
  int out_fd = -1, err_fd = -1;
  pid_t pid = spawnVek(args, env, cwd, out_fd, err_fd, binary);
  // On a failed spawn pid_ stays -1 and no reader starts, so started() is false and Wait returns
  // -1.
  if (pid < 0) return;
  pid_ = pid;
  // The reader owns both read ends and is the only code that closes them.
  state_->reader = std::thread([st = state_, o = out_fd, e = err_fd] {
    pollfd fds[2] = {{o, POLLIN, 0}, {e, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      // The one-second timeout only paces the loop; output is taken as soon as poll reports it.
      if (::poll(fds, 2, 1000) < 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          std::lock_guard<std::mutex> lock(st->mu);
          (i == 0 ? st->out : st->err).append(buf, static_cast<size_t>(n));
        } else {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
    std::lock_guard<std::mutex> lock(st->mu);
    st->done = true;
  });
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (state_->reader.joinable()) state_->reader.join();
}

// Polls a fresh copy of standard output every 20 ms. The check after the deadline means even a
// zero timeout looks once.
bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Out().find(text) != std::string::npos;
}

int Child::WaitForListening(std::chrono::milliseconds timeout) {
  static const std::regex line(R"(listening on \S*:(\d+)\n)");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::smatch m;
    const std::string out = Out();
    // regex_search takes the earliest match, so after a relaunch this still answers the first
    // port.
    if (std::regex_search(out, m, line)) return std::stoi(m[1].str());
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Child::Out() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->out;
}

std::string Child::Err() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

void Child::Signal(int sig) {
  // Once the pid is reaped it may belong to another process, so no signal is sent.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

int Child::Wait(std::chrono::seconds timeout) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // A non-blocking reap checked every 20 ms until the deadline.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    // On timeout the child is killed and reaped, and -1 is returned; the reader is left for the
    // destructor to join.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reaped_ = true;
  // Joining after the reap lets the reader drain the pipes first, so Out and Err are complete once
  // Wait returns.
  if (state_->reader.joinable()) state_->reader.join();
  // A child ended by a signal reports -1, the same as a timeout.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vekplane::e2e
