#ifndef VEKPLANE_HTTPC_TRANSPORT_H_
#define VEKPLANE_HTTPC_TRANSPORT_H_

// Transport carries one HTTP exchange: it sends a request and reads one
// answer, following no redirects (Client does that). It is the seam tests
// replace. Implementations must be safe to call from many threads at once.
//
// The result separates two outcomes a caller must tell apart:
//   - an error: no answer at all (refused connection, name lookup, TLS, the
//     deadline passed before the answer's header section was complete);
//   - a Response: the header section of a final answer arrived. When its
//     body then stops early (the deadline, a broken connection, the size
//     cap), the bytes read so far are kept and Response::cut says why.
//
// Error texts never contain the URL, whose path or query may carry a token
// (a bot token, an access token): they name only the kind of failure.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "httpc/message.h"

namespace vekplane::httpc {

// The typed detail of a transport failure, found with Error::As.
struct TransportError {
  enum class Kind {
    kTimeout,   // the deadline passed before an answer
    kConnect,   // the connection could not be made (refused, unreachable)
    kLookup,    // the host name did not resolve
    kTLS,       // handshake or certificate failure
    kScheme,    // a scheme other than http and https, or no usable URL
    kRedirect,  // too many redirects, or a Location that cannot be followed
    kRequest,   // the request itself is unusable (a bad header field)
    kProtocol,  // anything else: reset connection, malformed answer, ...
    kCancelled, // the transport was cancelled (CancelAll): the process is stopping
  };
  Kind kind;
};

// An Error with a TransportError detail and the text `message`.
Error TransportFailure(TransportError::Kind kind, std::string message);
// Whether `err` is a transport failure of kind kTimeout.
bool IsTimeout(const Error& err);

// Takes an answer's body chunk by chunk as it arrives, in place of
// Response::body. `head` is the answer so far: its status and header fields,
// its body empty. An error stops the transfer: the answer comes back with
// Cut::kError and the error's text as its cut_reason.
using RoundTripSink = std::function<Error(const Response& head, std::string_view chunk)>;

struct RoundTripOptions {
  // When set, the exchange (connecting, sending, reading) ends at this time.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // When not 0, reading stops once the body has more bytes than this; the
  // body keeps exactly `max_body` bytes and the cut is kLimit.
  size_t max_body = 0;
  // When set, the body goes here instead of into Response::body; max_body
  // then counts the bytes handed to it.
  RoundTripSink sink = nullptr;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<Response> RoundTrip(const Request& request, const RoundTripOptions& options) = 0;
  // Ends the exchanges in progress soon (within about a second) and fails
  // every later one with kCancelled: for the process's stop, so that no
  // thread is left waiting on a slow peer. An answer whose body was
  // arriving comes back cut (Cut::kError). Cannot be undone. Does nothing
  // by default.
  virtual void CancelAll() {}
};

}  // namespace vekplane::httpc

#endif  // VEKPLANE_HTTPC_TRANSPORT_H_
