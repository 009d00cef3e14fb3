#ifndef VEKPLANE_E2E_PROC_H_
#define VEKPLANE_E2E_PROC_H_

// Runs the built vekplane executable as a child process for whole-program
// tests: a clean environment (only what the test gives, plus PATH), a
// working folder, standard input closed, both outputs captured. A child
// that outlives `timeout` is killed and reported with code -1.

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vekplane::e2e {

struct Outcome {
  int code = -1;  // the exit code; -1 when killed or ended by a signal
  std::string out, err;
};

Outcome RunVek(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& cwd, std::chrono::seconds timeout = std::chrono::seconds(30));

}  // namespace vekplane::e2e

#endif  // VEKPLANE_E2E_PROC_H_
