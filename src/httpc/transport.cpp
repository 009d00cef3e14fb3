/*
 * Builds transport errors that carry a typed TransportError detail, and recognizes timeouts by
 * that detail rather than by their text.
 */
#include "httpc/transport.h"

#include <utility>

namespace vekplane::httpc {

Error TransportFailure(TransportError::Kind kind, std::string message) {
  return Error::WithDetail(std::move(message), TransportError{kind});
}

bool IsTimeout(const Error& err) {
  const TransportError* t = err.As<TransportError>();
  return t != nullptr && t->kind == TransportError::Kind::kTimeout;
}

}  // namespace vekplane::httpc
