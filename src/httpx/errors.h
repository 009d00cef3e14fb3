#ifndef VEKPLANE_HTTPX_ERRORS_H_
#define VEKPLANE_HTTPX_ERRORS_H_

// The error values that modules, middleware and controllers return and the
// HTTP layer's error renderer turns into answers. Each is a typed detail of
// vekplane::Error, found along a cause chain with As<T>():
//
//   return httpx::NewHTTPError(404, "Channel not found");
//   if (const httpx::HTTPError* h = err.As<httpx::HTTPError>()) ... h->Status
//   if (httpx::IsUnauthenticated(err)) ...
//
// All are immutable values, safe to share between threads.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace vekplane::httpx {

// An answer with a given status and message; Headers are extra header
// fields the renderer sets on the answer. Error text "HTTP %d: %s".
struct HTTPError {
  int Status = 0;
  std::string Message;
  std::map<std::string, std::string> Headers;
};
Error NewHTTPError(int status, std::string message, std::map<std::string, std::string> headers = {});
// An HTTPError without headers: Abort(429, "Too Many Attempts.").
Error Abort(int status, std::string message);

// "Unauthenticated.": a value without fields, every value equal to every
// other.
struct Unauthenticated {
  bool operator==(const Unauthenticated&) const { return true; }
};
// The one Unauthenticated error; err.Is(ErrUnauthenticated()) and
// IsUnauthenticated(err) both recognise it, also when wrapped.
const Error& ErrUnauthenticated();
bool IsUnauthenticated(const Error& err);

// A redirect to `To` with `Status`. Error text "redirect to " + To.
struct Redirect {
  std::string To;
  int Status = 302;
};
Error NewRedirect(std::string to, int status = 302);

// Validation failures: Errors maps each attribute to the list of its
// messages, attributes in the order they first failed, messages in the
// order of their failures. The error's text is Message().
class ValidationError {
 public:
  ValidationError() = default;
  // From an Object of attribute -> List of texts.
  explicit ValidationError(Object errors) : Errors(std::move(errors)) {}

  // Appends `message` to `attribute`'s list (adding the attribute last when
  // new).
  void Add(std::string_view attribute, std::string_view message);

  // The first message; with N >= 2 messages in all, followed by
  // " (and N-1 more error)" or " (and N-1 more errors)". Empty when none.
  std::string Message() const;
  // The first message of `attribute`; for the empty attribute, the first
  // message of the first attribute that has one. Empty when none.
  std::string First(std::string_view attribute) const;
  bool Has(std::string_view attribute) const { return Errors.Has(attribute); }
  bool empty() const { return Errors.empty(); }

  Object Errors;
};
// The Error carrying `v`, with v.Message() as its text.
Error NewValidationError(ValidationError v);

// The reason phrase of the HTML error page: fixed texts for 401, 403, 404,
// 422 ("Unprocessable Content"), 429 and 502; the standard phrase of HTTP for
// other codes, empty for a code without one (419).
std::string StatusText(int status);

}  // namespace vekplane::httpx

#endif  // VEKPLANE_HTTPX_ERRORS_H_
