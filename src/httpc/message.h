#ifndef VEKPLANE_HTTPC_MESSAGE_H_
#define VEKPLANE_HTTPC_MESSAGE_H_

// The values of one outgoing HTTP exchange: Request and Response. Plain
// values; not thread-safe to mutate.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/header.h"

namespace vekplane::httpc {

// The header fields of a request or an answer: the server's ordered,
// case-insensitive multi-map.
using Header = base::Header;

struct Request {
  std::string method = "GET";
  // An absolute http or https URL.
  std::string url;
  Header headers;
  // Sent when not empty; POST, PUT and PATCH also send an empty one (with
  // Content-Length 0).
  std::string body;
};

// Why a response body ended before the peer finished sending it.
enum class Cut {
  kNone,     // the whole body was read
  kLimit,    // the reader stopped at the size cap the caller asked for
  kTimeout,  // the client's time ran out while the body was arriving
  kError,    // the connection failed while the body was arriving
};

struct Response {
  int status = 0;
  Header headers;
  // The bytes received, complete unless `cut` says otherwise.
  std::string body;
  Cut cut = Cut::kNone;
  // The reason the body ended early ("request timed out", ...); empty when
  // the body is complete.
  std::string cut_reason;

  bool truncated() const { return cut != Cut::kNone; }
};

}  // namespace vekplane::httpc

#endif  // VEKPLANE_HTTPC_MESSAGE_H_
