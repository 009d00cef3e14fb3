#ifndef VEKPLANE_BASE_RESULT_H_
#define VEKPLANE_BASE_RESULT_H_

// Result<T> holds either a value of T or a non-null Error.
//
//   Result<int64_t> r = ParseInt(text);
//   if (!r.ok()) return r.error();
//   use(*r);
//
// VEK_TRY(lhs, expr) and VEK_RETURN_IF_ERROR(expr) shorten the common forms in
// functions that themselves return Error or a Result.

#include <cassert>
#include <utility>
#include <variant>

#include "base/error.h"

namespace vekplane::base {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {  // NOLINT
    assert(std::get<1>(v_) && "Result built from a null Error");
  }
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<1>(v_);
  }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

#define VEK_CONCAT_INNER_(a, b) a##b
#define VEK_CONCAT_(a, b) VEK_CONCAT_INNER_(a, b)

// Declares or assigns `lhs` from a Result expression, returning its error.
#define VEK_TRY(lhs, expr) VEK_TRY_IMPL_(VEK_CONCAT_(vek_try_, __LINE__), lhs, expr)
#define VEK_TRY_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                  \
  if (!tmp.ok()) return tmp.error();  \
  lhs = std::move(tmp).value()

// Returns the Error of `expr` when it is not null.
#define VEK_RETURN_IF_ERROR(expr)                             \
  do {                                                        \
    if (::vekplane::Error vek_err_ = (expr)) return vek_err_; \
  } while (0)

}  // namespace vekplane::base

// The project's vocabulary, named unqualified in every package.
namespace vekplane {
using base::Result;
}  // namespace vekplane

#endif  // VEKPLANE_BASE_RESULT_H_
