/*
 * Implements the readers of Validated over two maps: values_ for accepted input values and files_
 * for accepted uploads. Presence checks consult both maps. The typed readers go through Get and
 * the loose conversions, so an upload key reads like a null value.
 */
#include "httpx/validated.h"

#include <set>

#include "base/text.h"

namespace vekplane::httpx {

Value Validated::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? Value() : it->second;
}

// The pointer refers into files_, so it lasts only while this Validated exists.
const UploadedFile* Validated::File(std::string_view key) const {
  auto it = files_.find(key);
  return it == files_.end() ? nullptr : &it->second;
}

bool Validated::Has(std::string_view key) const {
  return values_.find(key) != values_.end() || files_.find(key) != files_.end();
}

bool Validated::IsSet(std::string_view key) const {
  auto it = values_.find(key);
  // A key found in values_ decides the answer by itself. files_ is consulted only when values_ has
  // no entry for the key.
  if (it != values_.end()) return !it->second.is_null();
  return files_.find(key) != files_.end();
}

std::string Validated::Trimmed(std::string_view key) const {
  return std::string(base::TrimSpace(String(key)));
}

// An upload reads as an empty text and 0, like any value the conversions do
// not know; only a missing or null value takes the default.
std::string Validated::StringOr(std::string_view key, std::string_view def) const {
  return IsSet(key) ? String(key) : std::string(def);
}

int64_t Validated::IntOr(std::string_view key, int64_t def) const {
  return IsSet(key) ? Int(key) : def;
}

bool Validated::BoolOr(std::string_view key, bool def) const {
  return IsSet(key) ? Bool(key) : def;
}

std::vector<Value> Validated::Elements(std::string_view key) const {
  // An absent or null value gives no elements rather than one null element.
  if (!IsSet(key)) return {};
  Value v = Get(key);
  if (const List* l = v.if_list()) return *l;
  std::vector<Value> out;
  if (const Map* m = v.if_map()) {
    // Map entries come in the map's own iteration order, and members of an Object come in their
    // stored order.
    for (const auto& [k, e] : *m) out.push_back(e);
  } else if (const Object* o = v.if_object()) {
    for (const base::ObjectMember& m : *o) out.push_back(m.value);
  } else {
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<int64_t> Validated::IntSlice(std::string_view key) const {
  std::vector<int64_t> out;
  for (const Value& e : Elements(key)) out.push_back(ToInt(e));
  return out;
}

std::vector<std::string> Validated::StringSlice(std::string_view key) const {
  std::vector<std::string> out;
  for (const Value& e : Elements(key)) out.push_back(ToString(e));
  return out;
}

std::vector<std::string> Validated::UniqueStrings(std::string_view key) const {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (std::string& s : StringSlice(key)) {
    // insert reports false for a text already seen, so only first occurrences are kept. E.g. a b a
    // "" c "" gives a b "" c.
    if (seen.insert(s).second) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace vekplane::httpx
