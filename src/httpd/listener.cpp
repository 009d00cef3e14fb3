#include "httpd/listener.h"

#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <exception>

#include "base/text.h"
#include "httpd/connection.h"
#include "httpd/server_impl.h"

namespace vekplane::httpd::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using steady = std::chrono::steady_clock;

namespace {

// Once this many connections fewer are open than at the peak (and at most
// half as many), freed memory is handed back to the system: the allocator
// keeps it otherwise, behind what is still allocated.
constexpr int kTrimAfterDrop = 512;
// How often each event loop looks for connections past their time limit.
constexpr auto kSweepPeriod = std::chrono::milliseconds(50);
// Waits before accepting again when out of file descriptors.
constexpr auto kFirstAcceptBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptBackoff = std::chrono::milliseconds(100);

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

bool OutOfDescriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

// Splits "host:port", "[v6]:port" or ":port".
bool SplitHostPort(std::string_view addr, std::string* host, std::string* port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  *host = std::string(h);
  *port = std::string(addr.substr(colon + 1));
  return !port->empty();
}

}  // namespace

std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

void Loop::Run() {
  // Nothing may end the loop but Stop: an exception from a completion (one
  // that the connection's own handling missed) drops that completion only.
  while (true) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      srv->Log(std::string("http: I/O thread: ") + e.what());
    } catch (...) {
      srv->Log("http: I/O thread: unknown exception");
    }
  }
}

void Loop::Accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (ec) return OnAcceptError(ec);
    backoff = std::chrono::milliseconds(0);
    if (srv->open.load() >= srv->options.max_connections) {
      // Refused at once (a reset), rather than left to wait.
      error_code ignored;
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
      return Accept();
    }
    auto conn = std::make_shared<Connection>(srv, this, std::move(socket));
    conn->Start();
    Accept();
  });
}

void Loop::OnAcceptError(const error_code& ec) {
  if (ec == asio::error::operation_aborted) return;
  srv->LogAcceptError("http: accept error: " + ec.message());
  if (!OutOfDescriptors(ec)) return Accept();
  // Out of file descriptors: the connections open keep being served; accept
  // again after a while, or as soon as one of this loop's connections closes.
  backoff = backoff.count() == 0 ? kFirstAcceptBackoff : std::min(backoff * 2, std::chrono::milliseconds(kMaxAcceptBackoff));
  accept_retry.expires_after(backoff);
  accept_retry.async_wait([this](error_code) {
    if (acceptor.is_open()) Accept();
  });
}

void Loop::Sweep() {
  sweep.expires_after(kSweepPeriod);
  sweep.async_wait([this](error_code ec) {
    if (ec) return;
    steady::time_point now = steady::now();
    // Closing only cancels the connection's pending wait; none is destroyed
    // during the walk.
    for (Connection* c = head; c != nullptr; c = c->next()) c->CheckDeadline(now);
    if (this == srv->loops.front().get()) {
      int open = srv->open.load(), peak = srv->peak_open.load();
      if (peak - open >= kTrimAfterDrop && open <= peak / 2) {
        srv->peak_open.store(open);
        malloc_trim(0);
      }
    }
    Sweep();
  });
}

Error OpenListeners(Server::Impl* srv, std::string_view addr, int n, std::vector<std::unique_ptr<Loop>>* loops,
                    tcp::endpoint* bound) {
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port)) return Error("listen tcp " + std::string(addr) + ": missing port in address");
  error_code ec;
  tcp::endpoint ep;
  asio::io_context resolve_ctx;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    tcp::resolver resolver(resolve_ctx);
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return Error("listen tcp " + std::string(addr) + ": " + (ec ? ec.message() : "no address"));
    ep = results.begin()->endpoint();
  }
  Result<int64_t> p = base::ParseInt(port);
  if (!p.ok() || *p < 0 || *p > 65535) return Error("listen tcp " + std::string(addr) + ": invalid port");
  ep.port(static_cast<unsigned short>(*p));

  auto fail = [&](std::string_view what) {
    loops->clear();
    return Error("listen tcp " + std::string(addr) + ": " + std::string(what) + ": " + ec.message());
  };
  // Every loop listens on the port with SO_REUSEPORT, which would also let
  // it join another server's group on that port: a plain bind first makes
  // sure the port is free.
  auto setup = [&](tcp::acceptor& a, bool reuse_port) -> std::string_view {
    a.open(ep.protocol(), ec);
    if (ec && host.empty() && ep.protocol() == tcp::v6()) {  // no IPv6 on this host: every IPv4 interface
      ep = tcp::endpoint(tcp::v4(), ep.port());
      a.open(ep.protocol(), ec);
    }
    if (ec) return "open";
    if (ep.protocol() == tcp::v6() && host.empty()) a.set_option(asio::ip::v6_only(false), ec);
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (reuse_port) a.set_option(ReusePort(true), ec);
    a.bind(ep, ec);
    if (ec) return "bind";
    return "";
  };
  if (ep.port() != 0) {
    tcp::acceptor probe(resolve_ctx);
    if (std::string_view what = setup(probe, false); !what.empty()) return fail(what);
  }
  for (int i = 0; i < n; ++i) {
    auto l = std::make_unique<Loop>(srv);
    if (std::string_view what = setup(l->acceptor, true); !what.empty()) return fail(what);
    l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen");
    if (i == 0) ep.port(l->acceptor.local_endpoint(ec).port());
    loops->push_back(std::move(l));
  }
  *bound = loops->front()->acceptor.local_endpoint(ec);
  return Error();
}

}  // namespace vekplane::httpd::internal
