#include "support/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace vekplane::support {

namespace {

// fork and exec for what posix_spawn cannot do (the parent-death signal).
// Everything the child uses is made before the fork: between fork and exec
// it calls only async-signal-safe functions.
int ForkExec(char* const* argv, char* const* env, const SpawnOptions& o, pid_t* pid) {
  int report[2];  // the child's exec errno, when exec fails; closed by a good exec
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return e;
  }
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    ::close(devnull);
    return e;
  }
  if (child == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // SIGKILL, SIGSTOP refuse; fine
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (o.own_group) ::setpgid(0, 0);
    int e = 0;
    if (::prctl(PR_SET_PDEATHSIG, o.parent_death_signal) != 0) e = errno;
    // The parent may have ended before the signal was armed: then it will
    // never come, and a program started now would outlive it for good.
    if (e == 0 && ::getppid() != parent) ::_exit(127);
    if (e == 0 && (::dup2(devnull, 0) < 0 || ::dup2(o.out >= 0 ? o.out : devnull, 1) < 0 ||
                   ::dup2(o.err >= 0 ? o.err : devnull, 2) < 0)) {
      e = errno;
    }
    if (e == 0) {
      // Nothing past 2 but the report pipe (close-on-exec) reaches the program.
      const unsigned keep = static_cast<unsigned>(report[1]);
      if (keep > 3) ::close_range(3, keep - 1, 0);
      ::close_range(keep + 1, ~0U, 0);
      if (o.search_path) {
        ::execvpe(argv[0], argv, env);
      } else {
        ::execve(argv[0], argv, env);
      }
      e = errno;
    }
    while (::write(report[1], &e, sizeof e) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  ::close(report[1]);
  ::close(devnull);
  int e = 0;
  ssize_t n;
  while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return e != 0 ? e : ECHILD;
  }
  *pid = child;
  return 0;
}

}  // namespace

int Spawn(const std::vector<std::string>& argv, const SpawnOptions& o, pid_t* pid) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (o.env != nullptr) {
    envp.reserve(o.env->size() + 1);
    for (const std::string& e : *o.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char** env = o.env != nullptr ? envp.data() : environ;
  if (o.parent_death_signal != 0) return ForkExec(args.data(), env, o, pid);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  if (o.out >= 0) {
    posix_spawn_file_actions_adddup2(&files, o.out, 1);
  } else {
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  }
  if (o.err >= 0) {
    posix_spawn_file_actions_adddup2(&files, o.err, 2);
  } else {
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&files, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  int rc = o.search_path ? ::posix_spawnp(pid, args[0], &files, &attr, args.data(), env)
                         : ::posix_spawn(pid, args[0], &files, &attr, args.data(), env);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  return rc;
}

}  // namespace vekplane::support
