#ifndef VEKPLANE_MODELS_ATTRS_H_
#define VEKPLANE_MODELS_ATTRS_H_

// Attrs is the ordered column list that every insert and update takes: the
// column names, unique, in the order the statement lists them, and one value
// per column. Values are whatever dbx::SQLValue holds (an int literal is an
// integer, std::optional forms are NULL when absent, times are stored in the
// UTC storage form).
//
//   models::Attrs a;
//   a.Set("name", name).Set("sort_order", 0).Set("notes", std::optional<std::string>());
//
// A value type; not safe for concurrent mutation.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dbx/value.h"

namespace vekplane::models {

class Attrs {
 public:
  Attrs() = default;

  // Replaces the value of a present column in place (its position kept), or
  // appends the column. Returns *this for chaining.
  Attrs& Set(std::string_view column, dbx::SQLValue value);
  bool Has(std::string_view column) const;
  // The value of a column; null when absent.
  dbx::SQLValue Get(std::string_view column) const;
  // A fresh copy of the column names, in order.
  std::vector<std::string> Keys() const { return cols_; }
  size_t Len() const { return cols_.size(); }

  const std::vector<std::string>& cols() const { return cols_; }
  const dbx::Args& vals() const { return vals_; }

 private:
  size_t Find(std::string_view column) const;  // Len() when absent
  std::vector<std::string> cols_;
  dbx::Args vals_;
};

}  // namespace vekplane::models

#endif  // VEKPLANE_MODELS_ATTRS_H_
