#ifndef VEKPLANE_HTTPC_CLIENT_H_
#define VEKPLANE_HTTPC_CLIENT_H_

// Client is the system's one outgoing HTTP client: a small value holding a
// shared Transport and a time limit. The application keeps one with no time
// limit; every user copies it and sets its own, so all of them share the
// transport (and its connections).
//
//   httpc::Client c = app.HTTP.WithTimeout(std::chrono::seconds(8));
//   httpc::Request req;
//   req.method = "POST"; req.url = url; req.body = body;
//   Result<httpc::Response> r = c.Do(req, {.max_body = 64 << 10});
//   if (!r.ok()) ...  // no answer: r.error() names the failure, never the URL
//   if (r->truncated()) ...  // an answer whose body ended early
//
// Do follows redirects as Go's http.Client does by default: 301, 302, 303,
// 307 and 308 with a Location are followed, at most 10 times (an 11th
// redirect is an error, "stopped after 10 redirects"); 301, 302 and 303 turn
// any method but GET and HEAD into GET and drop the body; 307 and 308 repeat
// the method and the body. Authorization and Cookie fields are not carried
// to another host. Only http and https URLs are requested, at the start and
// after every redirect. The time limit covers the whole exchange: connecting,
// every redirect, the answer's header and its body. When it passes before the
// final answer's header section is complete (inside a redirect chain too),
// Do returns a timeout error; when it passes while the body is arriving, Do
// returns the answer with the bytes read so far and Cut::kTimeout.
//
// With DoOptions::sink the body is not kept in memory: it goes to the sink
// as it arrives (a download straight to a file).
//
// Copies are independent; Do is safe to call from many threads at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "httpc/message.h"
#include "httpc/transport.h"

namespace vekplane::httpc {

struct DoOptions {
  // When not 0, at most this many body bytes are read; a longer body is a
  // normal answer with Cut::kLimit.
  size_t max_body = 0;
  // When set, the final answer's body is handed here chunk by chunk as it
  // arrives, with the answer's status and header fields as `head` (its body
  // empty), and Response::body stays empty; the bodies of the redirects
  // followed on the way are dropped. The time limit and the redirects work
  // as without it, and an answer whose body ended early says so in its cut
  // as usual (Cut::kLimit once more than max_body bytes would be handed
  // over). An error from the sink stops the transfer: the answer comes back
  // with Cut::kError and the sink's error text as cut_reason.
  std::function<Error(const Response& head, std::string_view chunk)> sink = nullptr;
};

class Client {
 public:
  static constexpr int kMaxRedirects = 10;

  // A client over the process's shared CurlTransport, without a time limit.
  Client();
  explicit Client(std::shared_ptr<Transport> transport);

  // 0 means no limit.
  std::chrono::milliseconds timeout() const { return timeout_; }
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  // A copy with the given time limit.
  Client WithTimeout(std::chrono::milliseconds timeout) const;

  const std::shared_ptr<Transport>& transport() const { return transport_; }

  Result<Response> Do(const Request& request, const DoOptions& options = {}) const;

 private:
  std::shared_ptr<Transport> transport_;
  std::chrono::milliseconds timeout_{0};
};

}  // namespace vekplane::httpc

#endif  // VEKPLANE_HTTPC_CLIENT_H_
