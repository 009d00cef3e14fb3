#include "standalone/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <random>
#include <set>

#include "support/spawn.h"
#include "testing/testing.h"

namespace vekplane::standalone {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Collects what reaches the writer, one entry per Write, with its time.
class Lines final : public commands::Writer {
 public:
  void Write(std::string_view chunk) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(chunk);
    times_.push_back(Clock::now());
    cv_.notify_all();
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Waits until `count` lines equal to `line` have arrived; the time of the
  // last of them, or nullopt after `timeout`.
  std::optional<Clock::time_point> WaitFor(const std::string& line, int count = 1,
                                           std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<Clock::time_point> at;
    cv_.wait_for(lock, timeout, [&] {
      int seen = 0;
      for (size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i] == line && ++seen == count) {
          at = times_[i];
          return true;
        }
      }
      return false;
    });
    return at;
  }
  int Count(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<Clock::time_point> times_;
};

// The server's own state when it starts the supervisor: SIGINT and SIGTERM
// blocked for its signal waiter, SIGPIPE ignored. Set before any supervisor
// thread exists, so every thread inherits it.
class SupervisorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
  }

  void SetUp() override { dir_ = testing::TempDir(); }

  // An executable shell script in the test's folder.
  std::string Script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), mode);
    return path;
  }

  // No child of this process is left, running or unreaped.
  static bool NoChildLeft() {
    int status;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
  }

  std::string dir_;
};

TEST(PrefixedTest, EveryNonEmptyLineOfAChunkIsOneLine) {
  struct Case {
    std::string chunk;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a\n\nb\n", {"[mediamtx] a\n", "[mediamtx] b\n"}},
      {"half a line", {"[mediamtx] half a line\n"}},
      {"crlf\r\n", {"[mediamtx] crlf\r\n"}},
      {"x\n\n\n", {"[mediamtx] x\n"}},
      {"\n\n", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    Lines out;
    prefixed p(&out, "mediamtx");
    p.Write(c.chunk);
    EXPECT_EQ(out.All(), c.want) << "chunk " << ::testing::PrintToString(c.chunk);
  }
}

TEST_F(SupervisorTest, FindMediaMtxTakesTheFirstCandidate) {
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  struct Case {
    const char* name;
    std::function<void(const std::string& base, const std::string& bin)> make;
    std::string want;  // relative to base; "PATH" for the search path's file
  };
  auto file = [](const std::string& p, mode_t mode) {
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
  };
  const Case cases[] = {
      {"bin before base",
       [&](const std::string& base, const std::string&) {
         ::mkdir((base + "/bin").c_str(), 0755);
         file(base + "/bin/mediamtx", 0755);
         file(base + "/mediamtx", 0755);
       },
       "/bin/mediamtx"},
      {"base without execute permission",
       [&](const std::string& base, const std::string&) { file(base + "/mediamtx", 0644); },
       "/mediamtx"},
      {"directory skipped for PATH",
       [&](const std::string& base, const std::string& bin) {
         ::mkdir((base + "/mediamtx").c_str(), 0755);
         file(bin + "/mediamtx", 0755);
       },
       "PATH"},
      {"PATH needs execute permission",
       [&](const std::string&, const std::string& bin) { file(bin + "/mediamtx", 0644); }, ""},
      {"nothing anywhere", [](const std::string&, const std::string&) {}, ""},
  };
  for (const Case& c : cases) {
    std::string base = testing::TempDir();
    std::string bin = testing::TempDir();
    c.make(base, bin);
    ::setenv("PATH", ("/nonexistent::" + bin).c_str(), 1);
    std::string want = c.want == "PATH" ? bin + "/mediamtx" : c.want.empty() ? "" : base + c.want;
    EXPECT_EQ(FindMediaMtx(base), want) << c.name;
  }
  ::setenv("PATH", saved.c_str(), 1);
}

TEST_F(SupervisorTest, ExitingChildIsRestartedWithOneLineEachRound) {
  Lines out;
  Supervisor s("t", Script("exit3", "echo up; exit 3"), {}, &out);
  s.RestartPause = 20ms;
  s.Start();
  const std::string exited = "[t] exited (exit status 3), restarting in 20 ms\n";
  ASSERT_TRUE(out.WaitFor(exited, 3));
  s.Stop();
  std::vector<std::string> lines = out.All();
  ASSERT_GE(lines.size(), 6u);
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    EXPECT_EQ(lines[i], "[t] up\n") << i;
    EXPECT_EQ(lines[i + 1], exited) << i;
  }
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(SupervisorTest, StopInterruptsAndKillsOnlyAChildThatIgnoresIt) {
  struct Case {
    const char* name;
    std::string body;
    std::chrono::milliseconds kill_after;
    bool killed;
  };
  const Case cases[] = {
      {"trapped", "trap 'echo bye; exit 0' INT; echo up; while :; do sleep 0.02; done", 30s, false},
      {"ignored", "trap '' INT; echo up; while :; do sleep 0.02; done", 300ms, true},
  };
  for (const Case& c : cases) {
    Lines out;
    Supervisor s("t", Script(c.name, c.body), {}, &out);
    s.KillAfter = c.kill_after;
    s.Start();
    ASSERT_TRUE(out.WaitFor("[t] up\n")) << c.name;
    Clock::time_point begin = Clock::now();
    s.Stop();
    auto took = Clock::now() - begin;
    if (c.killed) {
      EXPECT_GE(took, c.kill_after) << c.name;
      EXPECT_EQ(out.All(), std::vector<std::string>{"[t] up\n"}) << c.name;
    } else {
      EXPECT_LT(took, c.kill_after) << c.name;
      EXPECT_EQ(out.All(), (std::vector<std::string>{"[t] up\n", "[t] bye\n"})) << c.name;
    }
    EXPECT_TRUE(NoChildLeft()) << c.name;
  }
}

// The one case on the real pauses: 3 s before a restart, 5 s before a kill.
TEST_F(SupervisorTest, RealPausesRestartAfterThreeSecondsAndKillAfterFive) {
  Lines out;
  std::string marker = dir_ + "/ran-once";
  Supervisor s("mediamtx",
               Script("once", "trap '' INT; echo up; if [ ! -e \"$1\" ]; then : > \"$1\"; exit 3; fi\n"
                              "while :; do sleep 0.05; done"),
               {marker}, &out);
  s.Start();
  std::optional<Clock::time_point> exited =
      out.WaitFor("[mediamtx] exited (exit status 3), restarting in 3 s\n");
  ASSERT_TRUE(exited);
  std::optional<Clock::time_point> again = out.WaitFor("[mediamtx] up\n", 2, 15s);
  ASSERT_TRUE(again);
  EXPECT_GE(*again - *exited, 3s);
  Clock::time_point begin = Clock::now();
  s.Stop();
  EXPECT_GE(Clock::now() - begin, 5s);
  EXPECT_EQ(out.All().size(), 3u);
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(SupervisorTest, ChildThatCannotStartIsReportedOnceAndNotRetried) {
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {dir_ + "/missing", "No such file or directory"},
      {Script("plain", "echo never", 0644), "Permission denied"},
  };
  for (const Case& c : cases) {
    Lines out;
    Supervisor s("t", c.path, {}, &out);
    s.RestartPause = 10ms;
    s.Start();
    ASSERT_TRUE(out.WaitFor("[t] cannot start: " + c.path + ": " + c.error + "\n")) << c.path;
    std::this_thread::sleep_for(200ms);
    s.Stop();
    EXPECT_EQ(out.All().size(), 1u) << c.path;
  }
}

TEST_F(SupervisorTest, StopBeforeStartOrInThePauseStartsNothingMore) {
  std::string marker = dir_ + "/started";
  std::string script = Script("mark", "echo up; : >> \"$1\"; exit 3");
  {
    Lines out;
    Supervisor s("t", script, {marker}, &out);
    s.Stop();
    s.Start();
    std::this_thread::sleep_for(200ms);
    s.Stop();
    EXPECT_TRUE(out.All().empty());
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
  }
  {
    Lines out;
    Supervisor s("t", script, {marker}, &out);
    s.RestartPause = 60s;
    s.Start();
    ASSERT_TRUE(out.WaitFor("[t] exited (exit status 3), restarting in 60 s\n"));
    Clock::time_point begin = Clock::now();
    s.Stop();
    EXPECT_LT(Clock::now() - begin, 5s);
    EXPECT_EQ(out.Count("[t] up\n"), 1);
  }
}

TEST_F(SupervisorTest, ChildStartsWithoutInheritedDescriptorsOrSignalState) {
  // Descriptors without close-on-exec, as Asio's sockets are.
  int leaked = ::open("/dev/null", O_RDONLY);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  auto run = [](std::string path, std::vector<std::string> args) {
    Lines out;
    Supervisor s("t", std::move(path), std::move(args), &out);
    s.RestartPause = 60s;
    s.Start();
    EXPECT_TRUE(out.WaitFor("[t] exited (<nil>), restarting in 60 s\n"));
    s.Stop();
    return out.All();
  };
  // The shell lists its own descriptors (it opens none for "-c").
  std::set<std::string> fds;
  std::string stdin_target;
  for (const std::string& line : run("/bin/sh", {"-c", "ls -l /proc/$$/fd"})) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    size_t name = line.rfind(' ', arrow - 1) + 1;
    std::string fd = line.substr(name, arrow - name);
    fds.insert(fd);
    if (fd == "0") stdin_target = line.substr(arrow + 4);
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(stdin_target, "/dev/null\n");
  // A shell clears its signal mask itself, so grep reads the state it was
  // started with.
  std::vector<std::string> sig = run("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  ASSERT_EQ(sig.size(), 3u) << ::testing::PrintToString(sig);
  EXPECT_EQ(sig[0], "[t] SigBlk:\t0000000000000000\n");
  // glibc's posix_spawn leaves its own two internal signals (32 and 33,
  // unknown to every other program) ignored; nothing else may be.
  ASSERT_TRUE(sig[1].starts_with("[t] SigIgn:\t")) << sig[1];
  EXPECT_EQ(std::stoull(sig[1].substr(12), nullptr, 16) & ~0x180000000ULL, 0u) << sig[1];
  ::close(leaked);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST_F(SupervisorTest, StopRacingStartNeverLeavesAChild) {
  std::mt19937 rng(7);
  Lines out;
  for (int i = 0; i < 150; ++i) {
    Supervisor s("t", "/bin/sleep", {"60"}, &out);
    Clock::time_point begin = Clock::now();
    if (i % 2 == 0) {
      s.Start();
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
      s.Stop();
    } else {
      std::thread starter([&] { s.Start(); });
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
      s.Stop();
      starter.join();
      s.Stop();  // a Start that came after the first Stop left nothing to stop
    }
    // A child that Stop missed would run on, and Stop (waiting for the
    // loop) would return only when it ends by itself.
    ASSERT_LT(Clock::now() - begin, 10s) << "round " << i;
    ASSERT_TRUE(NoChildLeft()) << "round " << i;
  }
  EXPECT_TRUE(out.All().empty()) << ::testing::PrintToString(out.All());
}


// Field 22 of /proc/<pid>/stat (the start time), read the simple way: the
// processes here have plain command names.
std::string StartTimeOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string field;
  for (int i = 1; i <= 22 && in >> field; ++i) {
  }
  return field;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A child that an earlier run left running is stopped before the first
// child starts, and only when the record still names that very process; the
// running child is recorded, and the record goes when it ends.
TEST_F(SupervisorTest, AChildLeftByAnEarlierRunIsStoppedFirst) {
  const std::string pid_file = vekplane::testing::TempDir() + "/mediamtx.pid";
  pid_t left = -1;
  ASSERT_EQ(support::Spawn({"/bin/sleep", "60"}, {}, &left), 0);
  std::ofstream(pid_file) << left << " " << StartTimeOf(left) << "\n";

  Lines out;
  Supervisor s("mediamtx", "/bin/sh", {"-c", "echo started; exec sleep 60"}, &out);
  s.PidFile = pid_file;
  s.Start();
  ASSERT_TRUE(out.WaitFor("[mediamtx] started\n"));
  int status = 0;
  ASSERT_EQ(::waitpid(left, &status, 0), left);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_EQ(out.All().front(), "[mediamtx] stopping pid " + std::to_string(left) + ", left running by an earlier start\n");

  std::istringstream record(Slurp(pid_file));
  pid_t child = 0;
  std::string start;
  ASSERT_TRUE(record >> child >> start) << Slurp(pid_file);
  EXPECT_EQ(start, StartTimeOf(child));
  s.Stop();
  EXPECT_FALSE(std::filesystem::exists(pid_file));

  // A record whose start time differs names a process that merely got the
  // pid again (here: this test): nothing is signalled.
  std::ofstream(pid_file) << ::getpid() << " 1\n";
  Lines again;
  Supervisor t("mediamtx", "/bin/sh", {"-c", "echo started; exec sleep 60"}, &again);
  t.PidFile = pid_file;
  t.Start();
  ASSERT_TRUE(again.WaitFor("[mediamtx] started\n"));
  t.Stop();
  EXPECT_EQ(again.Count("[mediamtx] started\n"), 1);
  EXPECT_EQ(again.All().size(), 1u) << ::testing::PrintToString(again.All());
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGINT));
}

}  // namespace
}  // namespace vekplane::standalone
