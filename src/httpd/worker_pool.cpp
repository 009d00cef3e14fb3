#include "httpd/worker_pool.h"

#include <cstdlib>

namespace vekplane::httpd::internal {

namespace {

// Stack of each worker thread, fixed rather than inherited from the process
// limits: handlers walk request values recursively (JSON bodies may nest
// 10,000 levels deep).
constexpr size_t kWorkerStack = 8 << 20;

}  // namespace

void WorkerPool::Start(int n) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStack);
  for (int i = 0; i < n; ++i) {
    pthread_t t;
    if (pthread_create(&t, &attr, &WorkerPool::Main, this) == 0) threads_.push_back(t);
  }
  pthread_attr_destroy(&attr);
  if (threads_.empty()) std::abort();  // no thread could be made: nothing would ever be served
}

void WorkerPool::Submit(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void WorkerPool::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (pthread_t t : threads_) pthread_join(t, nullptr);
  threads_.clear();
}

void* WorkerPool::Main(void* self) {
  static_cast<WorkerPool*>(self)->Run();
  return nullptr;
}

void WorkerPool::Run() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace vekplane::httpd::internal
