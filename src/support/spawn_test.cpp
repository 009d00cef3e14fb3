#include "support/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace vekplane::support {
namespace {

using namespace std::chrono_literals;

// The child's wait status once it has ended within `deadline`; -1 otherwise
// (the child is then killed and reaped).
int EndOf(pid_t pid, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// The parent-death signal reaches the child when the thread that started it
// ends; a plain spawn's child lives on.
TEST(Spawn, ParentDeathSignalEndsTheChildWithItsThread) {
  for (int signal : {SIGTERM, 0}) {
    SCOPED_TRACE(signal);
    pid_t pid = -1;
    int rc = -1;
    std::thread starter([&] { rc = Spawn({"/bin/sleep", "30"}, {.parent_death_signal = signal}, &pid); });
    starter.join();
    ASSERT_EQ(rc, 0);
    if (signal == 0) {
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "ended without a parent-death signal";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      continue;
    }
    int status = EndOf(pid, 30s);
    ASSERT_NE(status, -1) << "the child outlived the thread that started it";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
  }
}

// The fork path starts the child as the plain one does: outputs where asked,
// descriptors past 2 closed, signals unblocked; a failed exec is its errno.
TEST(Spawn, ParentDeathSignalChildStartsClean) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  int extra = ::open("/dev/null", O_RDONLY);  // not close-on-exec: must not reach the child
  ASSERT_GE(extra, 3);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  pid_t pid = -1;
  const std::string script = "ls /proc/self/fd | wc -l; grep SigBlk /proc/self/status";
  int rc = Spawn({"/bin/sh", "-c", script}, {.out = out[1], .parent_death_signal = SIGTERM}, &pid);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(out[1]);
  ::close(extra);
  ASSERT_EQ(rc, 0);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = EndOf(pid, 30s);
  ASSERT_TRUE(WIFEXITED(status));
  // 0, 1, 2 and the one ls opens to read the folder.
  EXPECT_EQ(text.substr(0, text.find('\n')), "4") << text;
  EXPECT_NE(text.find("SigBlk:\t0000000000000000"), std::string::npos) << text;

  EXPECT_EQ(Spawn({"/nonexistent/program"}, {.parent_death_signal = SIGTERM}, &pid), ENOENT);
}

}  // namespace
}  // namespace vekplane::support
