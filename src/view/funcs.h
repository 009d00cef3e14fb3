#ifndef VEKPLANE_VIEW_FUNCS_H_
#define VEKPLANE_VIEW_FUNCS_H_

// The functions templates may call: the 14 page functions (e, json, raw,
// route, url, is, csrf, vite, dict, old, errorsAny, errorsFirst, inList, eq)
// and the language's own and, or, not and ne. The table is fixed, so the
// parser knows every name; what differs between renders (root URL, CSRF
// token) reaches the functions through the RenderContext of the render, never
// through shared state. All functions are safe to call from any thread.

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/value.h"
#include "view/manifest.h"

namespace vekplane::view {

// What one render binds: borrowed for the duration of the render.
struct RenderContext {
  std::string_view root;                // the request's root URL
  std::string_view csrf;                // the session's CSRF token
  const Manifest* manifest = nullptr;   // the asset manifest; null for none
};

struct Func {
  enum class Kind { kCall, kAnd, kOr };
  std::string_view name;
  int min_args;
  int max_args;  // -1: any number
  Kind kind = Kind::kCall;
  // Null for and/or, which the executor evaluates lazily.
  Result<Value> (*call)(const RenderContext& ctx, std::span<const Value* const> args) = nullptr;
};

// The function named `name`; nullptr when there is none.
const Func* FindFunc(std::string_view name);

// Go's truth of a value: false, 0, 0.0, "", null and empty lists, maps and
// Objects are false; everything else is true.
bool IsTrue(const Value& v);

}  // namespace vekplane::view

#endif  // VEKPLANE_VIEW_FUNCS_H_
