// Server's own part: its life (Listen, Wait, Shutdown, the destructor) over
// the loops (listener.h), connections (connection.h) and workers
// (worker_pool.h) that do the serving.

#include "httpd/server.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <future>
#include <thread>

#include "httpd/connection.h"
#include "httpd/listener.h"
#include "httpd/server_impl.h"

namespace vekplane::httpd {

namespace asio = boost::asio;
using internal::Connection;
using internal::Loop;
using steady = std::chrono::steady_clock;

namespace {

int CpuCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

void RaiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

void Server::Impl::LogAcceptError(std::string_view msg) {
  if (!options.error_log) return;
  int64_t now = steady::now().time_since_epoch().count();
  int64_t last = last_accept_log.load(std::memory_order_relaxed);
  int64_t second = std::chrono::duration_cast<steady::duration>(std::chrono::seconds(1)).count();
  if (last != 0 && now - last < second) return;
  if (!last_accept_log.compare_exchange_strong(last, now)) return;
  options.error_log(msg);
}

void Server::Impl::OnEveryLoop(const std::function<void(Loop&)>& fn) {
  std::vector<std::future<void>> done;
  for (auto& l : loops) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    asio::post(l->ioc, [p, fn, loop = l.get()] {
      fn(*loop);
      p->set_value();
    });
  }
  for (auto& f : done) f.wait();
}

void Server::Impl::ForEachConnection(const std::function<void(Connection&)>& fn) {
  OnEveryLoop([&](Loop& l) {
    // `fn` may close a connection but not destroy it: destruction waits for
    // its cancelled wait to complete.
    for (Connection* c = l.head; c != nullptr; c = c->next()) fn(*c);
  });
}

bool Server::Impl::WaitConnections(std::optional<steady::time_point> until) {
  std::unique_lock<std::mutex> lock(mu);
  if (!until) {
    cv.wait(lock, [this] { return open.load() == 0; });
    return true;
  }
  return cv.wait_until(lock, *until, [this] { return open.load() == 0; });
}

void Server::Impl::CloseAcceptors() {
  OnEveryLoop([](Loop& l) {
    boost::system::error_code ec;
    l.acceptor.close(ec);
    l.accept_retry.cancel();
  });
}

void Server::Impl::StopThreads() {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (threads_stopped) return;
    threads_stopped = true;
  }
  for (auto& l : loops) {
    l->work.reset();
    l->ioc.stop();
  }
  for (auto& l : loops) {
    if (l->thread.joinable()) l->thread.join();
  }
  pool.Stop();
}

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() {
  bool started;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    started = impl_->listening;
  }
  if (!started) return;
  impl_->shutting_down = true;
  impl_->CloseAcceptors();
  impl_->ForEachConnection([](Connection& c) { c.Close(); });
  // Handlers still running keep their connection open until they return.
  impl_->WaitConnections(std::nullopt);
  impl_->StopThreads();
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopped = true;
  }
  impl_->cv.notify_all();
}

Error Server::Listen(std::string_view addr) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->listening) return Error("http: server already listening");
  }
  RaiseOpenFileLimit();
  ServerOptions& o = impl_->options;
  if (o.io_threads <= 0) o.io_threads = CpuCount();
  o.workers = std::max(1, o.workers);
  if (o.max_connections <= 0) o.max_connections = INT32_MAX;

  boost::asio::ip::tcp::endpoint bound;
  VEK_RETURN_IF_ERROR(internal::OpenListeners(impl_.get(), addr, o.io_threads, &impl_->loops, &bound));
  impl_->port = bound.port();
  impl_->addr = internal::FormatEndpoint(bound);

  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->listening = true;
  }
  impl_->pool.Start(o.workers);
  for (auto& l : impl_->loops) {
    l->work.emplace(l->ioc.get_executor());
    Loop* loop = l.get();
    asio::post(loop->ioc, [loop] {
      loop->Accept();
      loop->Sweep();
    });
    l->thread = std::thread([loop] { loop->Run(); });
  }
  return Error();
}

int Server::Port() const { return impl_->port; }
std::string Server::Addr() const { return impl_->addr; }
int Server::IOThreads() const { return static_cast<int>(impl_->loops.size()); }
int Server::Workers() const { return impl_->pool.size(); }

void Server::Wait() {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return impl_->stopped; });
}

Error Server::ListenAndServe(std::string_view addr) {
  VEK_RETURN_IF_ERROR(Listen(addr));
  Wait();
  return Error();
}

Error Server::Shutdown(std::chrono::milliseconds deadline) {
  auto until = steady::now() + deadline;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->listening) return Error();
  }
  impl_->shutting_down = true;
  impl_->CloseAcceptors();
  impl_->ForEachConnection([](Connection& c) { c.CloseIfIdle(); });
  Error result;
  if (!impl_->WaitConnections(until)) {
    int left = impl_->open.load();
    result = Error("http: shutdown deadline exceeded with " + std::to_string(left) + " connections open");
    impl_->ForEachConnection([](Connection& c) { c.Close(); });
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopped = true;
  }
  impl_->cv.notify_all();
  return result;
}

}  // namespace vekplane::httpd
