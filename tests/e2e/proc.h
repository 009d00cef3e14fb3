#ifndef VEKPLANE_E2E_PROC_H_
#define VEKPLANE_E2E_PROC_H_

// Runs the built vekplane executable as a child process for whole-program
// tests: a clean environment (only what the test gives, plus PATH), a
// working folder, standard input closed, both outputs captured. A child
// that outlives `timeout` is killed and reported with code -1.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vekplane::e2e {

struct Outcome {
  int code = -1;  // the exit code; -1 when killed or ended by a signal
  std::string out, err;
};

// A TCP port that nothing listens on at this moment, on any interface
// (testing::PickPort). For a program that must be told its port before it
// listens, or an address that must name no listener; a server that can
// bind port 0 does that itself (Child::WaitForListening).
int FreePort();

// The whole content of a file; "" when it cannot be read.
std::string ReadFile(const std::string& path);

Outcome RunVek(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& cwd, std::chrono::seconds timeout = std::chrono::seconds(30));

// A running vekplane process whose outputs are collected as they come
// (`binary`: a copy of the executable to run instead of the built one).
// The destructor kills a child that is still running.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const std::string& cwd, const std::string& binary = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // Waits until standard output holds `text` (true) or `timeout` passes.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the server's "listening on HOST:PORT" line and answers PORT,
  // or 0 when no such line came within `timeout`: started with port 0, the
  // server names the port the system gave it.
  int WaitForListening(std::chrono::milliseconds timeout);
  std::string Out();
  std::string Err();
  void Signal(int sig);
  // Waits for the exit: the code, or -1 after `timeout` (then killed).
  int Wait(std::chrono::seconds timeout);

 private:
  struct State;
  std::shared_ptr<State> state_;
  int pid_ = -1;
  bool reaped_ = false;
};

}  // namespace vekplane::e2e

#endif  // VEKPLANE_E2E_PROC_H_
