/*
 * Implements the per-request session operations over the private data map without touching any
 * store. Flash keeps its bookkeeping in the same map under "_flash", as lists of key names under
 * "new" and "old", which flashList reads and setFlashList rebuilds. ageFlashData, reachable by the
 * friend Manager, erases the keys listed as old and moves the new list into old. Regenerate
 * records only the first identifier in destroyed and clears loaded, because the fresh identifier
 * names no stored session.
 */
#include "session/session.h"

#include <algorithm>
#include <utility>

#include "session/store.h"
#include "support/random.h"

namespace vekplane::session {

Value Session::Get(std::string_view key, Value def) const {
  auto it = data.find(key);
  return it == data.end() ? def : it->second;
}

std::string Session::GetString(std::string_view key) const {
  auto it = data.find(key);
  if (it == data.end()) return "";
  const std::string* s = it->second.if_string();
  // A present value that is not text, such as a number, also gives "" rather than a printed form.
  return s ? *s : "";
}

std::optional<int64_t> Session::GetID(std::string_view key) const { return IDOf(data, key); }

bool Session::Has(std::string_view key) const {
  auto it = data.find(key);
  return it != data.end() && !it->second.is_null();
}

void Session::Put(std::string_view key, Value value) {
  data.insert_or_assign(std::string(key), std::move(value));
}

void Session::Forget(std::string_view key) {
  auto it = data.find(key);
  if (it != data.end()) data.erase(it);
}

Map Session::All() const { return JSONCopy(data); }

Value Session::Pull(std::string_view key, Value def) {
  // Get copies the value before Forget erases the entry, so the returned value outlives the
  // removal.
  Value v = Get(key, std::move(def));
  Forget(key);
  return v;
}

void Session::Flash(std::string_view key, Value value) {
  Put(key, std::move(value));
  // Listing the key under new and dropping it from old lets a key flashed again survive one more
  // aging round instead of being erased at the next one.
  pushFlash("new", key);
  removeFlash("old", key);
}

std::string Session::Token() const { return GetString("_token"); }

void Session::RegenerateToken() { Put("_token", support::Random(kIDLength)); }

void Session::Regenerate() {
  // Only the first call records the identifier; later calls replace ID but leave destroyed naming
  // the identifier the request started with.
  if (destroyed.empty()) destroyed = ID;
  ID = support::Random(kIDLength);
  loaded = false;  // the new identifier is this request's own
  RegenerateToken();
}

void Session::Invalidate() {
  data = Map();
  RegenerateToken();
  Regenerate();
}

std::vector<std::string> Session::flashList(std::string_view kind) const {
  std::vector<std::string> out;
  auto it = data.find("_flash");
  if (it == data.end()) return out;
  const Value* member = it->second.is_map() ? it->second.Find(kind) : nullptr;
  const List* list = member ? member->if_list() : nullptr;
  if (list == nullptr) return out;
  for (const Value& v : *list) {
    if (const std::string* s = v.if_string()) out.push_back(*s);
  }
  return out;
}

void Session::setFlashList(std::string_view kind, const std::vector<std::string>& list) {
  Map flash;
  auto it = data.find("_flash");
  // Other members of an existing "_flash" object are kept; a "_flash" that is not an object is
  // replaced by a fresh map.
  if (it != data.end() && it->second.is_map()) flash = std::move(*it->second.if_map());
  flash.insert_or_assign(std::string(kind), Value(List(list.begin(), list.end())));
  Put("_flash", std::move(flash));
}

void Session::pushFlash(std::string_view kind, std::string_view key) {
  std::vector<std::string> list = flashList(kind);
  // A key already listed leaves the list untouched, so repeated flashes of one key list it once.
  if (std::find(list.begin(), list.end(), key) != list.end()) return;
  list.emplace_back(key);
  setFlashList(kind, list);
}

void Session::removeFlash(std::string_view kind, std::string_view key) {
  std::vector<std::string> list = flashList(kind);
  std::erase(list, key);
  setFlashList(kind, list);
}

void Session::ageFlashData() {
  // With new [a] and old [b], b is erased first, then old becomes [a] and new becomes [].
  for (const std::string& key : flashList("old")) Forget(key);
  setFlashList("old", flashList("new"));
  setFlashList("new", {});
}

}  // namespace vekplane::session
