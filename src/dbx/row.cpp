/*
 * Row lookups and edits over a column-name list held through a shared_ptr, so rows of one result
 * can share it, next to this row's own values, one per name. Find scans from the back so that, of
 * two equal names, the later wins; Get, Has and the typed readers build on it. Set replaces the
 * matching value or copies the name list before appending, leaving other rows' lists untouched.
 */
#include "dbx/row.h"

namespace vekplane::dbx {

namespace {
// Get returns a reference, so a missing column needs a null with static storage that outlives
// every caller.
const SQLValue kNull;
const Row::Columns kNoColumns;
}  // namespace

Row::Row(std::shared_ptr<const Columns> columns, std::vector<SQLValue> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

const SQLValue* Row::Find(std::string_view column) const {
  // A default-constructed Row has no name list and finds nothing.
  if (!columns_) return nullptr;
  // From the back: the later of two equal names wins.
  for (size_t i = values_.size(); i-- > 0;) {
    // Example: names {"id", "name", "id"} make Find("id") return the value at index 2.
    if ((*columns_)[i] == column) return &values_[i];
  }
  return nullptr;
}

const SQLValue& Row::Get(std::string_view column) const {
  const SQLValue* v = Find(column);
  return v ? *v : kNull;
}

bool Row::Has(std::string_view column) const { return Find(column) != nullptr; }

Row& Row::Set(std::string_view column, SQLValue value) {
  // Searches from the back like Find, so Set replaces the same value that Get reads.
  for (size_t i = values_.size(); i-- > 0;) {
    if ((*columns_)[i] == column) {
      values_[i] = std::move(value);
      return *this;
    }
  }
  // The column list may be shared with other rows: copy before growing it.
  auto cols = columns_ ? std::make_shared<Columns>(*columns_) : std::make_shared<Columns>();
  cols->emplace_back(column);
  // Only this row moves to the grown copy; rows sharing the old list keep it as it was.
  columns_ = std::move(cols);
  values_.push_back(std::move(value));
  return *this;
}

const Row::Columns& Row::ColumnNames() const { return columns_ ? *columns_ : kNoColumns; }

std::optional<std::string> Row::NullString(std::string_view column) const {
  const SQLValue& v = Get(column);
  if (v.is_null()) return std::nullopt;
  return AsString(v);
}

std::optional<int64_t> Row::NullInt(std::string_view column) const {
  const SQLValue& v = Get(column);
  if (v.is_null()) return std::nullopt;
  return AsInt64(v);
}

}  // namespace vekplane::dbx
