#ifndef VEKPLANE_HTTPX_VALIDATED_H_
#define VEKPLANE_HTTPX_VALIDATED_H_

// Validated holds the input values that passed validation, keyed by
// attribute, and the typed readers through which handlers take them out.
// A key is there when the attribute was in the input (also with a null
// value); an upload accepted by a "file", "mimes" or "image" rule is held
// beside the values under its attribute. The readers read through the loose
// conversions of input.h. A Validated belongs to one request; concurrent
// reads are safe.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "httpx/input.h"

namespace vekplane::httpx {

class Validated {
 public:
  Validated() = default;

  // Filling, used by Validate.
  void Set(std::string_view key, Value value) { values_[std::string(key)] = std::move(value); }
  void SetFile(std::string_view key, UploadedFile file) {
    files_[std::string(key)] = std::move(file);
  }

  // The value; null when there is no key (and for an upload, see File).
  Value Get(std::string_view key) const;
  // The upload accepted under `key`; nullptr when there is none.
  const UploadedFile* File(std::string_view key) const;
  // Whether the key is there, also with a null value.
  bool Has(std::string_view key) const;
  // The key is there and its value is not null.
  bool IsSet(std::string_view key) const;

  std::string String(std::string_view key) const { return ToString(Get(key)); }
  int64_t Int(std::string_view key) const { return ToInt(Get(key)); }
  bool Bool(std::string_view key) const { return ToBool(Get(key)); }
  // String(key) is the empty text.
  bool IsEmptyString(std::string_view key) const { return String(key).empty(); }
  // String(key) with white space removed at both ends.
  std::string Trimmed(std::string_view key) const;

  // The default when the value is absent (no key or null); else the
  // conversion of the value.
  std::string StringOr(std::string_view key, std::string_view def) const;
  int64_t IntOr(std::string_view key, int64_t def) const;
  bool BoolOr(std::string_view key, bool def) const;

  // ToInt of each element: none for an absent value; a list's elements in
  // order; an indexed object's values in no fixed order; any other single
  // value as a one-element list.
  std::vector<int64_t> IntSlice(std::string_view key) const;
  // The same elements through ToString.
  std::vector<std::string> StringSlice(std::string_view key) const;
  // StringSlice with repeated texts dropped, first occurrences kept in order.
  std::vector<std::string> UniqueStrings(std::string_view key) const;

  // The accepted values, uploads not included.
  const Map& Values() const { return values_; }

 private:
  // The elements IntSlice and StringSlice convert.
  std::vector<Value> Elements(std::string_view key) const;

  Map values_;
  std::map<std::string, UploadedFile, std::less<>> files_;
};

}  // namespace vekplane::httpx

#endif  // VEKPLANE_HTTPX_VALIDATED_H_
