/*
 * Implements the fixed table of functions that templates can call, and the truth test used on
 * values. Each page function receives the render's RenderContext and a span of borrowed argument
 * pointers, and returns a Value or an Error. The functions index their arguments up to the table's
 * min_args without checking the span's size, so the counts in kFuncs and the code must agree. Most
 * functions compare or print arguments through stringify, so an integer 1 and the text "1" count
 * as the same. FindFunc scans the table in order, and "and"/"or" carry no function pointer.
 */
#include "view/funcs.h"

#include <array>
#include <optional>
#include <vector>

#include "view/format.h"
#include "view/routes.h"

namespace vekplane::view {

namespace {

using Args = std::span<const Value* const>;

// True only for a present map or Object; a null pointer, as Find gives for an absent member,
// yields false.
bool IsMembers(const Value* v) { return v != nullptr && (v->is_map() || v->is_object()); }

// Alternating keys and values; a repeated key keeps its last value and an odd
// trailing argument is ignored.
Map Pairs(Args a) {
  Map m;
  // Keys are the stringify text of each even argument, so {{dict 1 "one"}} gives the key "1";
  // values are stored as they are.
  for (size_t i = 0; i + 1 < a.size(); i += 2) m.insert_or_assign(stringify(*a[i]), *a[i + 1]);
  return m;
}

// Escapes the text form, so a null argument yields "" and a number its digits.
Result<Value> FnE(const RenderContext&, Args a) { return Value(Escape(*a[0])); }

Result<Value> FnJSON(const RenderContext&, Args a) { return Value(JSON(*a[0])); }

// The text form with no escaping, returned as a plain string Value.
Result<Value> FnRaw(const RenderContext&, Args a) { return Value(stringify(*a[0])); }

Result<Value> FnRoute(const RenderContext& ctx, Args a) {
  // a[0] is the route name and every later argument feeds Pairs, so `route "web.channel" "id" 5
  // "tab" "logs"` passes {id:5, tab:logs}.
  return Value(Route(ctx.root, stringify(*a[0]), Pairs(a.subspan(1))));
}

Result<Value> FnURL(const RenderContext& ctx, Args a) {
  return Value(Absolute(ctx.root, stringify(*a[0])));
}

Result<Value> FnIs(const RenderContext&, Args a) {
  return Value(Is(stringify(*a[0]), stringify(*a[1])));
}

// The token is escaped before it goes inside the double-quoted value attribute, so a token holding
// " or < cannot end the attribute.
Result<Value> FnCSRF(const RenderContext& ctx, Args) {
  return Value("<input type=\"hidden\" name=\"_token\" value=\"" + Escape(Value(ctx.csrf)) +
               "\" autocomplete=\"off\">");
}

Result<Value> FnVite(const RenderContext& ctx, Args a) {
  // Without a manifest the function prints nothing rather than failing.
  if (ctx.manifest == nullptr) return Value("");
  std::vector<std::string> entries;
  entries.reserve(a.size());
  // Entry names keep their argument order; viteTags drops unknown ones and repeats.
  for (const Value* v : a) entries.push_back(stringify(*v));
  return Value(viteTags(*ctx.manifest, ctx.root, entries));
}

Result<Value> FnDict(const RenderContext&, Args a) {
  Value dict(Pairs(a));
  return dict;
}

// a[0] is the page data and a[1] the field name. A stored value wins unless it is null, so 0 and
// "" stand. Otherwise the optional third argument is returned as it is, or "" when there is none;
// arguments past the third are ignored.
Result<Value> FnOld(const RenderContext&, Args a) {
  const Value* old = a[0]->Find("old");
  if (IsMembers(old)) {
    const Value* v = old->Find(stringify(*a[1]));
    if (v != nullptr && !v->is_null()) return *v;
  }
  if (a.size() > 2) return *a[2];
  return Value("");
}

Result<Value> FnErrorsAny(const RenderContext&, Args a) {
  const Value* errors = a[0]->Find("errors");
  // Counts members, not messages: an errors map whose lists are all empty still gives true. Any
  // other type or a missing member gives false.
  if (const Map* m = errors != nullptr ? errors->if_map() : nullptr) return Value(!m->empty());
  if (const Object* o = errors != nullptr ? errors->if_object() : nullptr) return Value(!o->empty());
  return Value(false);
}

// The bare call and the ".*" form search only the fields listed in errorsOrder, in that order,
// skipping fields whose list is absent or empty. A plain field name is looked up directly in
// errors. Named arguments are tried in turn and the first message found wins. With order [empty,
// profiles.2.name, name], the bare call yields the first message of profiles.2.name.
Result<Value> FnErrorsFirst(const RenderContext&, Args a) {
  const Value& data = *a[0];
  const Value* errors = data.Find("errors");
  if (!IsMembers(errors)) errors = nullptr;
  const Value* order_value = data.Find("errorsOrder");
  // A static empty list gives the reference a target when errorsOrder is missing or not a list;
  // both order-based searches then find nothing.
  static const List kNoOrder;
  const List& order = order_value != nullptr && order_value->is_list() ? *order_value->if_list() : kNoOrder;

  auto first_of = [&](std::string_view field) -> std::optional<std::string> {
    if (errors == nullptr) return std::nullopt;
    const Value* messages = errors->Find(field);
    const List* list = messages != nullptr ? messages->if_list() : nullptr;
    if (list == nullptr || list->empty()) return std::nullopt;
    return stringify(list->front());
  };
  // The first field of the order that begins with `prefix` and has messages.
  auto first_in_order = [&](std::string_view prefix) -> std::optional<std::string> {
    for (const Value& f : order) {
      const std::string field = stringify(f);
      if (!field.starts_with(prefix)) continue;
      if (auto m = first_of(field)) return m;
    }
    return std::nullopt;
  };

  if (a.size() == 1) return Value(first_in_order("").value_or(""));
  for (const Value* name : a.subspan(1)) {
    const std::string field = stringify(*name);
    std::optional<std::string> m;
    if (field.ends_with(".*")) {
      // The dot is kept: "profiles.*" searches with the prefix "profiles.", so "prof.*" (prefix
      // "prof.") matches neither profiles.0 nor profiles.2.name.
      m = first_in_order(field.substr(0, field.size() - 1));
    } else {
      m = first_of(field);
    }
    if (m) return Value(std::move(*m));
  }
  return Value("");
}

// a[0] is the wanted value and a[1] the list. Elements match by text form, so 2 finds "2" and
// "3.5" finds the double 3.5. A second argument that is not a list gives false.
Result<Value> FnInList(const RenderContext&, Args a) {
  const List* list = a[1]->if_list();
  if (list == nullptr) return Value(false);
  const std::string want = stringify(*a[0]);
  for (const Value& item : *list) {
    if (stringify(item) == want) return Value(true);
  }
  return Value(false);
}

// Compares text forms only: eq 1 "1" is true, and a null argument equals "".
Result<Value> FnEq(const RenderContext&, Args a) {
  return Value(stringify(*a[0]) == stringify(*a[1]));
}

Result<Value> FnNot(const RenderContext&, Args a) { return Value(!IsTrue(*a[0])); }

// The language's own comparison: values of one basic kind compare by value,
// null equals only null, and anything else is an error.
Result<Value> FnNe(const RenderContext&, Args a) {
  const Value& x = *a[0];
  const Value& y = *a[1];
  // Null against null is not unequal; null against anything else is.
  if (x.is_null() || y.is_null()) return Value(x.is_null() != y.is_null());
  auto basic = [](const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kBool: return 1;
      case Value::Kind::kInt: return 2;
      case Value::Kind::kDouble: return 3;
      case Value::Kind::kString:
      // A JSON number and a string share a class and compare by their text.
      case Value::Kind::kNumber: return 4;
      default: return 0;
    }
  };
  const int kx = basic(x);
  const int ky = basic(y);
  // Mixed classes fail instead of comparing text, so an int against a double is an error here
  // while eq compares them as text. Lists, maps and Objects fall into class 0 and fail below even
  // when both sides are of that kind.
  if (kx != ky) return Error("incompatible types for comparison");
  switch (kx) {
    case 1: return Value(*x.if_bool() != *y.if_bool());
    case 2: return Value(*x.if_int() != *y.if_int());
    case 3: return Value(*x.if_double() != *y.if_double());
    case 4: return Value(stringify(x) != stringify(y));
    default: return Error("non-comparable type");
  }
}

// Marks max_args as unbounded in the table below, which lists the page functions first and then
// and, or, not and ne.
constexpr int kAny = -1;

// The page functions in their registration order, then the language's own.
constexpr std::array<Func, 18> kFuncs{{
    {"e", 1, 1, Func::Kind::kCall, FnE},
    {"json", 1, 1, Func::Kind::kCall, FnJSON},
    {"raw", 1, 1, Func::Kind::kCall, FnRaw},
    {"route", 1, kAny, Func::Kind::kCall, FnRoute},
    {"url", 1, 1, Func::Kind::kCall, FnURL},
    {"is", 2, 2, Func::Kind::kCall, FnIs},
    {"csrf", 0, 0, Func::Kind::kCall, FnCSRF},
    {"vite", 0, kAny, Func::Kind::kCall, FnVite},
    {"dict", 0, kAny, Func::Kind::kCall, FnDict},
    {"old", 2, kAny, Func::Kind::kCall, FnOld},
    {"errorsAny", 1, 1, Func::Kind::kCall, FnErrorsAny},
    {"errorsFirst", 1, kAny, Func::Kind::kCall, FnErrorsFirst},
    {"inList", 2, 2, Func::Kind::kCall, FnInList},
    {"eq", 2, 2, Func::Kind::kCall, FnEq},
    {"and", 1, kAny, Func::Kind::kAnd, nullptr},
    {"or", 1, kAny, Func::Kind::kOr, nullptr},
    {"not", 1, 1, Func::Kind::kCall, FnNot},
    {"ne", 2, 2, Func::Kind::kCall, FnNe},
}};

}  // namespace

// A linear scan that returns a pointer into the static table, valid for the program's lifetime.
const Func* FindFunc(std::string_view name) {
  for (const Func& f : kFuncs) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// A JSON number is true whenever its literal text is non-empty, so it is judged by its text, not
// its numeric value.
bool IsTrue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return false;
    case Value::Kind::kBool: return *v.if_bool();
    case Value::Kind::kInt: return *v.if_int() != 0;
    case Value::Kind::kDouble: return *v.if_double() != 0;
    case Value::Kind::kString: return !v.if_string()->empty();
    case Value::Kind::kNumber: return !v.if_number()->text.empty();
    case Value::Kind::kList: return !v.if_list()->empty();
    case Value::Kind::kMap: return !v.if_map()->empty();
    case Value::Kind::kObject: return !v.if_object()->empty();
  }
  // Reached only for a kind outside the listed enumerators.
  return false;
}

}  // namespace vekplane::view
