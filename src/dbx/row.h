#ifndef VEKPLANE_DBX_ROW_H_
#define VEKPLANE_DBX_ROW_H_

// Row is one result row: a map from column name to SQLValue. A column that is
// missing reads as null. When a result names a column twice the later one
// wins, as a map filled column by column would. The rows of one result share
// one list of column names, so a Row is cheap to build and to copy.
//
// Value semantics; safe to read from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "dbx/value.h"

namespace vekplane::dbx {

class Row {
 public:
  using Columns = std::vector<std::string>;

  Row() = default;
  // `values` has one entry per name of `columns`.
  Row(std::shared_ptr<const Columns> columns, std::vector<SQLValue> values);

  // The value of a column; a null value when the column is missing.
  const SQLValue& Get(std::string_view column) const;
  bool Has(std::string_view column) const;
  // Adds the column or replaces its value (for rows built by hand).
  Row& Set(std::string_view column, SQLValue value);
  // Column names in result order.
  const Columns& ColumnNames() const;
  size_t size() const { return values_.size(); }
  // The value of the i-th column, i < size().
  const SQLValue& At(size_t i) const { return values_[i]; }

  // For drivers reading row after row into one Row: its values, to be
  // overwritten in place (one per column name).
  std::vector<SQLValue>& MutableValues() { return values_; }

  int64_t Int64(std::string_view column) const { return AsInt64(Get(column)); }
  int64_t Int(std::string_view column) const { return AsInt64(Get(column)); }
  bool Bool(std::string_view column) const { return AsBool(Get(column)); }
  std::string String(std::string_view column) const { return AsString(Get(column)); }
  std::optional<::vekplane::Time> Time(std::string_view column) const {
    return AsTime(Get(column));
  }
  std::optional<double> Float(std::string_view column) const { return AsFloat(Get(column)); }
  // The value is null or the column is missing.
  bool IsNull(std::string_view column) const { return Get(column).is_null(); }
  // None for a null or missing column, else the converted value.
  std::optional<std::string> NullString(std::string_view column) const;
  std::optional<int64_t> NullInt(std::string_view column) const;
  std::optional<int64_t> NullInt64(std::string_view column) const { return NullInt(column); }

 private:
  const SQLValue* Find(std::string_view column) const;
  std::shared_ptr<const Columns> columns_;
  std::vector<SQLValue> values_;
};

}  // namespace vekplane::dbx

#endif  // VEKPLANE_DBX_ROW_H_
