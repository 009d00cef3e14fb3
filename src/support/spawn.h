#ifndef VEKPLANE_SUPPORT_SPAWN_H_
#define VEKPLANE_SUPPORT_SPAWN_H_

// Starting an outside program the way every child of the server must start:
// standard input from /dev/null, no descriptor past 2 (the server's sockets
// are not close-on-exec), an empty signal mask and default dispositions (the
// server blocks SIGINT and SIGTERM; a child inheriting that would ignore
// every polite stop).
//
//   pid_t pid = 0;
//   if (int e = support::Spawn({"/bin/sh", "-c", cmd}, {.out = w, .own_group = true}, &pid)) ...
//
// The caller waits for the child. Any thread.

#include <sys/types.h>

#include <string>
#include <vector>

namespace vekplane::support {

struct SpawnOptions {
  int out = -1;  // the child's standard output; -1: /dev/null
  int err = -1;  // the child's standard error; -1: /dev/null
  // The child's whole environment ("KEY=value"); null: this process's.
  const std::vector<std::string>* env = nullptr;
  // A process group of its own, so that killing -pid ends what it started.
  bool own_group = false;
  // argv[0] is looked up on PATH when it holds no "/".
  bool search_path = false;
  // Non-zero: the child is sent this signal when the thread that called
  // Spawn ends, which is how the process's end reaches it when the process
  // is killed outright (SIGKILL, the OOM killer) and cleans nothing up. A
  // parent that is gone before the child set this up makes the child exit
  // at once, without running the program.
  int parent_death_signal = 0;
};

// 0 with the child's pid, or the errno of the failed start.
int Spawn(const std::vector<std::string>& argv, const SpawnOptions& options, pid_t* pid);

}  // namespace vekplane::support

#endif  // VEKPLANE_SUPPORT_SPAWN_H_
