#ifndef VEKPLANE_MODELS_EAGER_H_
#define VEKPLANE_MODELS_EAGER_H_

// Eager loading: a relation of many records is filled with one query per
// relation, never one per record. Owners and records are any range of
// records (a std::vector<Channel>, a std::span<Channel>, ...); the callables
// say how to reach the relation of one record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "dbx/row.h"
#include "models/models.h"
#include "models/where.h"

namespace vekplane::models {

// Through a link table. With no owners nothing runs. Otherwise every owner
// is first reset(owner) (its list emptied and marked loaded, so an owner
// without links ends loaded and empty, also when the query fails); then one
// query, head + placeholders(n) + tail, runs with the owner ids in order,
// and each row is handed to append(owner, row) for every owner whose id the
// `alias` column holds (rows naming no owner are skipped).
//   id:     int64_t(const Owner&)
//   reset:  void(Owner&)
//   append: void(Owner&, const dbx::Row&)
template <class Owners, class IdOf, class Reset, class Append>
Error loadPivot(const Q& q, Owners& owners, std::string_view head, std::string_view tail,
                std::string_view alias, IdOf id, Reset reset, Append append) {
  if (owners.begin() == owners.end()) return Error();
  dbx::Args ids;
  std::unordered_multimap<int64_t, size_t> byID;
  std::vector<decltype(&*owners.begin())> list;
  for (auto& o : owners) {
    reset(o);
    ids.emplace_back(id(o));
    byID.emplace(id(o), list.size());
    list.push_back(&o);
  }
  std::string sql = std::string(head) + placeholders(ids.size()) + std::string(tail);
  VEK_TRY(std::vector<dbx::Row> rows, q.Rows(sql, ids));
  for (const dbx::Row& r : rows) {
    auto [lo, hi] = byID.equal_range(r.Int64(alias));
    for (auto it = lo; it != hi; ++it) append(*list[it->second], r);
  }
  return Error();
}

// Through a reference column. Every record is first assign(rec, nullptr)
// (marked loaded, no related row); the present references are collected in
// record order; with none nothing runs; otherwise one
// "SELECT * FROM table WHERE id IN (...)" and each record with a reference
// gets assign(rec, &row), or nullptr when that row is gone.
//   ref:    std::optional<int64_t>(const Rec&)
//   assign: void(Rec&, const dbx::Row*)
template <class Recs, class RefOf, class Assign>
Error loadRefs(const Q& q, Recs& recs, std::string_view table, RefOf ref, Assign assign) {
  dbx::Args ids;
  for (auto& r : recs) {
    assign(r, nullptr);
    if (std::optional<int64_t> v = ref(r)) ids.emplace_back(*v);
  }
  if (ids.empty()) return Error();
  std::string sql =
      "SELECT * FROM " + std::string(table) + " WHERE id IN (" + placeholders(ids.size()) + ")";
  VEK_TRY(std::vector<dbx::Row> rows, q.Rows(sql, ids));
  std::unordered_map<int64_t, const dbx::Row*> byID;
  for (const dbx::Row& row : rows) byID[row.Int64("id")] = &row;
  for (auto& r : recs) {
    std::optional<int64_t> v = ref(r);
    if (!v) continue;
    auto it = byID.find(*v);
    assign(r, it == byID.end() ? nullptr : it->second);
  }
  return Error();
}

}  // namespace vekplane::models

#endif  // VEKPLANE_MODELS_EAGER_H_
