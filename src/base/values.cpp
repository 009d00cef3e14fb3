/*
 * Values keeps its entries in a vector in first-appearance order, plus a map from key to position
 * in that vector; every mutation keeps the two in step. Encode sorts pointers to the entries by
 * key and leaves the storage order alone. ParseQuery splits raw text into pairs and passes each
 * well-formed pair to Add, keeping only the first error.
 */
#include "base/values.h"

#include <algorithm>

#include "base/text.h"

namespace vekplane::base {

std::string Values::Get(std::string_view key) const {
  const std::vector<std::string>* v = Find(key);
  // Returns the empty text both for a missing key and for a key with no values.
  return v == nullptr || v->empty() ? std::string() : v->front();
}

// The pointer refers into entries_, so adding a new key, which may grow the vector, or calling Del
// can invalidate it.
const std::vector<std::string>* Values::Find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

void Values::Add(std::string_view key, std::string_view value) {
  auto it = index_.find(key);
  if (it == index_.end()) {
    // entries_.size() before the push is the position the new entry is about to take.
    index_.emplace(std::string(key), entries_.size());
    entries_.emplace_back(std::string(key), std::vector<std::string>{std::string(value)});
  } else {
    entries_[it->second].second.emplace_back(value);
  }
}

void Values::Set(std::string_view key, std::string_view value) {
  auto it = index_.find(key);
  if (it == index_.end()) {
    Add(key, value);
  } else {
    // Replaces every earlier value with the one given, and the key keeps its position.
    entries_[it->second].second = {std::string(value)};
  }
}

void Values::Del(std::string_view key) {
  auto it = index_.find(key);
  if (it == index_.end()) return;
  size_t pos = it->second;
  index_.erase(it);
  // Erasing moves every later entry down by one, so each index above pos is decremented below.
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
  for (auto& [k, i] : index_) {
    if (i > pos) --i;
  }
}

std::string Values::Encode() const {
  std::vector<const Entry*> sorted;
  sorted.reserve(entries_.size());
  for (const Entry& e : entries_) sorted.push_back(&e);
  // Keys are unique, so the sort has no ties; the values of one key stay in the order they were
  // sent.
  std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->first < b->first; });
  std::string out;
  for (const Entry* e : sorted) {
    std::string key = base::QueryEscape(e->first);
    for (const std::string& v : e->second) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += base::QueryEscape(v);
    }
  }
  return out;
}

Error ParseQuery(std::string_view raw, Values* out) {
  Error first;
  while (!raw.empty()) {
    std::string_view pair = raw;
    size_t amp = raw.find('&');
    if (amp == std::string_view::npos) {
      raw = {};
    } else {
      pair = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    }
    // Checked before splitting on "=", so a pair such as "s;t=1" is rejected whole.
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = Error("invalid semicolon separator in query");
      continue;
    }
    // Empty pairs, as in "a=1&&b=2", are skipped without an error.
    if (pair.empty()) continue;
    std::string_view key = pair, value;
    // Only the first "=" splits, so "a=b=c" gives key "a" and value "b=c".
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    // The key is unescaped first, so a pair bad on both sides reports the key's error.
    Result<std::string> k = base::Unescape(key, /*plus_space=*/true);
    if (!k.ok()) {
      if (!first) first = k.error();
      continue;
    }
    Result<std::string> v = base::Unescape(value, /*plus_space=*/true);
    if (!v.ok()) {
      if (!first) first = v.error();
      continue;
    }
    out->Add(*k, *v);
  }
  return first;
}

}  // namespace vekplane::base
