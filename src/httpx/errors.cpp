/*
 * Builds the typed error values that handlers return. Each constructor formats a human-readable
 * text and attaches the typed value as the Error's detail, so callers can recover it with As<T>()
 * even after the error is wrapped. ValidationError gathers messages per attribute in an Object and
 * derives its summary text from the first message and the total count. StatusText chooses the
 * reason phrase for error pages.
 */
#include "httpx/errors.h"

#include <fmt/format.h>

#include "httpd/status.h"

namespace vekplane::httpx {

Error NewHTTPError(int status, std::string message, std::map<std::string, std::string> headers) {
  // The detail keeps the bare message; only the Error's text carries the "HTTP 404: " prefix.
  std::string text = fmt::format("HTTP {}: {}", status, message);
  return Error::WithDetail(std::move(text), HTTPError{status, std::move(message), std::move(headers)});
}

Error Abort(int status, std::string message) { return NewHTTPError(status, std::move(message)); }

const Error& ErrUnauthenticated() {
  // A function-local static: the language initialises it once, even under concurrent first calls,
  // and every caller receives the same Error.
  static const Error kErr = Error::WithDetail("Unauthenticated.", Unauthenticated{});
  return kErr;
}

// Matches by detail type, not by text, so an Error built from the string "Unauthenticated." alone
// is not recognised.
bool IsUnauthenticated(const Error& err) { return err.As<Unauthenticated>() != nullptr; }

Error NewRedirect(std::string to, int status) {
  std::string text = "redirect to " + to;
  return Error::WithDetail(std::move(text), Redirect{std::move(to), status});
}

void ValidationError::Add(std::string_view attribute, std::string_view message) {
  // An existing attribute whose value is a list gets the message appended. Otherwise, including
  // when the stored value is not a list, Set stores a fresh one-element list.
  if (Value* v = Errors.GetMutable(attribute)) {
    if (List* l = v->if_list()) {
      l->emplace_back(std::string(message));
      return;
    }
  }
  Errors.Set(attribute, List{Value(std::string(message))});
}

namespace {

const std::string* FirstOf(const Value& v) {
  const List* l = v.if_list();
  if (l == nullptr) return nullptr;
  for (const Value& m : *l) {
    if (const std::string* s = m.if_string()) return s;
  }
  return nullptr;
}

}  // namespace

std::string ValidationError::Message() const {
  const std::string* first = nullptr;
  size_t total = 0;
  for (const base::ObjectMember& m : Errors) {
    // first is the first string of the first attribute that has one. total counts the list entries
    // of every attribute, strings or not.
    if (first == nullptr) first = FirstOf(m.value);
    if (const List* l = m.value.if_list()) total += l->size();
  }
  if (first == nullptr) return std::string();
  // Example: two messages for name and one for email give total 3 and more 2, so the text is "The
  // name field is required. (and 2 more errors)". With total 2 the word stays singular.
  if (total < 2) return *first;
  size_t more = total - 1;
  return fmt::format("{} (and {} more error{})", *first, more, more > 1 ? "s" : "");
}

std::string ValidationError::First(std::string_view attribute) const {
  if (!attribute.empty()) {
    const Value* v = Errors.Get(attribute);
    const std::string* s = v == nullptr ? nullptr : FirstOf(*v);
    return s == nullptr ? std::string() : *s;
  }
  for (const base::ObjectMember& m : Errors) {
    if (const std::string* s = FirstOf(m.value)) return *s;
  }
  return std::string();
}

Error NewValidationError(ValidationError v) {
  std::string text = v.Message();
  return Error::WithDetail(std::move(text), std::move(v));
}

std::string StatusText(int status) {
  switch (status) {
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 502: return "Bad Gateway";
    default: return std::string(httpd::StatusText(status));
  }
}

}  // namespace vekplane::httpx
