#ifndef VEKPLANE_BASE_VALUES_H_
#define VEKPLANE_BASE_VALUES_H_

// Values is a parsed query string or URL-encoded form (Go's url.Values): each
// key with its list of values in the order sent, keys kept in the order of
// their first appearance. Not thread-safe.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vekplane::base {

class Values {
 public:
  using Entry = std::pair<std::string, std::vector<std::string>>;

  // The first value of `key`, the empty text when absent.
  std::string Get(std::string_view key) const;
  // The values of `key`, nullptr when absent.
  const std::vector<std::string>* Find(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  void Add(std::string_view key, std::string_view value);
  void Set(std::string_view key, std::string_view value);
  void Del(std::string_view key);

  // "k=v&k2=v2" with keys in byte order, both sides query-escaped (Go's
  // Values.Encode).
  std::string Encode() const;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::map<std::string, size_t, std::less<>> index_;  // key -> position in entries_
};

// Parses "a=1&b=2" (Go's url.ParseQuery): pairs split on "&", key and value
// on the first "=", both unescaped with "+" as a space. Every well-formed
// pair is added to `out`; a malformed one (a bad escape, a ";") is skipped and
// the first such error is returned, e.g. `invalid URL escape "%zz"` or
// "invalid semicolon separator in query".
Error ParseQuery(std::string_view raw, Values* out);

}  // namespace vekplane::base

#endif  // VEKPLANE_BASE_VALUES_H_
