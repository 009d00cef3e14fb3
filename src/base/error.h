#ifndef VEKPLANE_BASE_ERROR_H_
#define VEKPLANE_BASE_ERROR_H_

// Error is the one error value of the system: null when there is no error,
// otherwise an immutable message with an optional cause (the error it wraps,
// as "%w" keeps it) and an optional typed detail (HTTPError, ValidationError,
// ...) that callers query along the cause chain with As<T>(), like Go's
// errors.As. Copies share the same immutable representation, so an Error is
// cheap to pass by value and safe to read from any thread. Like Result, an
// Error returned is to be looked at: dropping one is a compile warning.
//
//   if (Error err = DoThing()) return Error::Prefix("doing thing: ", err);
//   if (const HTTPError* h = err.As<HTTPError>()) ...

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vekplane::base {

class [[nodiscard]] Error {
 public:
  // The null error: no error.
  Error() = default;
  explicit Error(std::string message);

  // An error whose full text is `message` and which wraps `cause`. The message
  // normally embeds the cause's text, as fmt.Errorf("...: %w", cause) would.
  static Error Wrap(std::string message, Error cause);
  // Wrap with the message prefix + cause.Message(): the common "what: %w" form.
  static Error Prefix(std::string_view prefix, Error cause);
  // An error carrying a typed detail that As<T>() finds.
  template <class T>
  static Error WithDetail(std::string message, T detail, Error cause = Error());

  // True when this is an error (not null): `if (err) return err;`.
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text, as Go's err.Error(); empty for the null error.
  const std::string& Message() const;
  // The wrapped error; null when there is none.
  const Error& Cause() const;

  // The first detail of type T along this error and its causes, or nullptr.
  template <class T>
  const T* As() const;
  // Whether `target` (a sentinel error value) is this error or one of its causes.
  bool Is(const Error& target) const;

 private:
  struct Rep;
  std::shared_ptr<Rep> rep_;
};

struct Error::Rep {
  std::string message;
  Error cause;
  std::any detail;
};

template <class T>
const T* Error::As() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (const T* d = std::any_cast<T>(&r->detail)) return d;
  }
  return nullptr;
}

template <class T>
Error Error::WithDetail(std::string message, T detail, Error cause) {
  Error e(std::move(message));
  e.rep_->cause = std::move(cause);
  e.rep_->detail = std::make_any<T>(std::move(detail));
  return e;
}

}  // namespace vekplane::base

// The project's vocabulary, named unqualified in every package.
namespace vekplane {
using base::Error;
}  // namespace vekplane

#endif  // VEKPLANE_BASE_ERROR_H_
