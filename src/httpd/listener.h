#ifndef VEKPLANE_HTTPD_LISTENER_H_
#define VEKPLANE_HTTPD_LISTENER_H_

// The server's listeners: one Loop per I/O thread, each with its own
// io_context and its own listening socket on the shared port
// (SO_REUSEPORT), accepting connections that then live and die on its
// thread; it refuses connections past the server's limit, backs off while
// out of file descriptors, closes connections past their time limits and
// hands freed memory back after a drop in connections. OpenListeners binds
// them. Internal to httpd. A Loop's members are touched on its own thread
// only, once it runs (the server posts to its io_context to reach it).

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "httpd/server.h"

namespace vekplane::httpd::internal {

class Connection;

struct Loop {
  explicit Loop(Server::Impl* s) : srv(s) {}
  // Connections destroyed with the io_context must not touch the timers,
  // which are gone by then.
  ~Loop() { backoff = std::chrono::milliseconds(0); }
  void Accept();
  void OnAcceptError(const boost::system::error_code& ec);
  void Sweep();
  void Run();

  Server::Impl* srv;
  // The loop's connections, an intrusive list touched on the loop's thread
  // only; declared before the io_context, whose destruction may destroy
  // connections still held by queued handlers.
  Connection* head = nullptr;
  std::chrono::milliseconds backoff{0};
  boost::asio::io_context ioc{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  boost::asio::steady_timer accept_retry{ioc};
  boost::asio::steady_timer sweep{ioc};
  std::thread thread;
};

// Binds `n` loops of `srv` to `addr` (as Server::Listen describes it),
// each listening, none running yet; `bound` is the address they got.
Error OpenListeners(Server::Impl* srv, std::string_view addr, int n, std::vector<std::unique_ptr<Loop>>* loops,
                    boost::asio::ip::tcp::endpoint* bound);

// "127.0.0.1:8080", "[::1]:8080" (an IPv4-mapped address as IPv4).
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace vekplane::httpd::internal

#endif  // VEKPLANE_HTTPD_LISTENER_H_
