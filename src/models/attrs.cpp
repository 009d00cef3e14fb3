/*
 * Keeps column names and values in two parallel vectors that only Set writes, so index i of cols_
 * always pairs with index i of vals_. Lookups scan the names linearly, and Find returns Len() to
 * mean absent, which Set, Has and Get each test with "< size".
 */
#include "models/attrs.h"

namespace vekplane::models {

size_t Attrs::Find(std::string_view column) const {
  for (size_t i = 0; i < cols_.size(); ++i) {
    if (cols_[i] == column) return i;
  }
  return cols_.size();
}

Attrs& Attrs::Set(std::string_view column, dbx::SQLValue value) {
  size_t i = Find(column);
  if (i < cols_.size()) {
    vals_[i] = std::move(value);
  } else {
    if (cols_.empty()) {
      // Room for a typical row and its two timestamps in one allocation.
      cols_.reserve(8);
      vals_.reserve(8);
    }
    cols_.emplace_back(column);
    vals_.push_back(std::move(value));
  }
  return *this;
}

bool Attrs::Has(std::string_view column) const { return Find(column) < cols_.size(); }

dbx::SQLValue Attrs::Get(std::string_view column) const {
  size_t i = Find(column);
  return i < cols_.size() ? vals_[i] : dbx::SQLValue();
}

}  // namespace vekplane::models
