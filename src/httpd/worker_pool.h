#ifndef VEKPLANE_HTTPD_WORKER_POOL_H_
#define VEKPLANE_HTTPD_WORKER_POOL_H_

// WorkerPool is the server's fixed pool of threads that run its Handler: jobs
// run in the order they were submitted, each on a thread with a stack of its
// own fixed size. Internal to httpd. Submit is thread-safe; Start and Stop
// are called once each, by the server's owner.

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace vekplane::httpd::internal {

class WorkerPool {
 public:
  // Starts `n` threads (at least one, or the process aborts: nothing would
  // ever be served).
  void Start(int n);
  void Submit(std::function<void()> job);
  // Runs the jobs already queued, then joins the threads.
  void Stop();
  int size() const { return static_cast<int>(threads_.size()); }

 private:
  static void* Main(void* self);
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stop_ = false;                       // guarded by mu_
  std::vector<pthread_t> threads_;
};

}  // namespace vekplane::httpd::internal

#endif  // VEKPLANE_HTTPD_WORKER_POOL_H_
