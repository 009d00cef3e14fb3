#ifndef VEKPLANE_HTTPD_SERVER_IMPL_H_
#define VEKPLANE_HTTPD_SERVER_IMPL_H_

// Server::Impl, the state one server shares between its I/O threads, its
// workers and its owner: the options (fixed once Listen has resolved them),
// the handler, the count of open connections, the worker pool and the
// loops. Internal to httpd. The counters and flags are atomic and the rest
// guarded by `mu` as marked, so every method may be called from any
// thread; the loops themselves are reached by posting to them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/listener.h"
#include "httpd/server.h"
#include "httpd/worker_pool.h"

namespace vekplane::httpd {

struct Server::Impl {
  using steady = std::chrono::steady_clock;

  Impl(ServerOptions o, Handler h) : options(std::move(o)), handler(std::move(h)) {}

  void Log(std::string_view msg) {
    if (options.error_log) options.error_log(msg);
  }
  // Logs an accept failure unless one was logged less than a second ago.
  void LogAcceptError(std::string_view msg);
  // Runs `fn` on every open connection, on the connection's loop.
  void ForEachConnection(const std::function<void(internal::Connection&)>& fn);
  // Runs `fn` on every loop's thread and waits for it.
  void OnEveryLoop(const std::function<void(internal::Loop&)>& fn);
  // Waits until no connection is open or `until` passes; true when none is.
  bool WaitConnections(std::optional<steady::time_point> until);
  void CloseAcceptors();
  void StopThreads();
  void ConnectionGone() {
    if (open.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> lock(mu);
      cv.notify_all();
    }
  }

  ServerOptions options;  // resolved by Listen, then fixed
  const Handler handler;
  // Declared before the loops so they outlive every connection, which
  // deregisters here when it is destroyed.
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> open{0};
  std::atomic<int> peak_open{0};  // since memory was last trimmed
  bool listening = false;        // guarded by mu
  bool stopped = false;          // guarded by mu
  bool threads_stopped = false;  // guarded by mu
  std::string addr;              // set by Listen
  int port = 0;                  // set by Listen
  std::atomic<int64_t> last_accept_log{0};
  std::atomic<bool> shutting_down{false};
  internal::WorkerPool pool;
  std::vector<std::unique_ptr<internal::Loop>> loops;
};

}  // namespace vekplane::httpd

#endif  // VEKPLANE_HTTPD_SERVER_IMPL_H_
