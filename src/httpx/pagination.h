#ifndef VEKPLANE_HTTPX_PAGINATION_H_
#define VEKPLANE_HTTPX_PAGINATION_H_

// The envelope of every paged list the HTTP APIs answer: {"data", "links",
// "meta"}, where "links" holds the addresses of the first, last, previous
// and next pages and "meta" the numbers of the page and a numbered window of
// page links for a pager. Callers write it with APIEscaping and status 200.
// Plain values and pure functions; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/value.h"

namespace vekplane::httpx {

struct PageInfo {
  int64_t Total = 0;        // items of the whole list
  int64_t PerPage = 0;      // items per page
  int64_t CurrentPage = 0;  // the page answered, used unchanged (not clamped)
  int64_t Count = 0;        // items on this page
  std::string Path;         // absolute address of the list, without query
  // The request's query values, each key with its values in their order.
  std::map<std::string, std::vector<std::string>> Query;

  // Total / PerPage rounded up, and at least 1 (1 when PerPage is below 1).
  int64_t LastPage() const;
  // Path "?" the query with "page" set to `page` (1 when below 1): keys in
  // byte order, each value escaped as a query component, "page=N" in the
  // place of the query's own "page" values or else last.
  std::string URL(int64_t page) const;
  // URL of the next page while the current page is below the last; else null.
  Value nextURL() const;
  // {"url", "label", "page", "active"} of page n.
  Object pageLink(int64_t n) const;
  // pageLink entries of the pages from..to inclusive; empty when from > to.
  List rangeLinks(int64_t from, int64_t to) const;
  // Previous, the numbered window (with "..." separators when the last page
  // is 14 or more), next.
  List linkCollection() const;
};

// The envelope of `items`; each key of `extra`, in its order, is then set on
// it (a new key after "meta"; "data", "links" or "meta" replaced in place).
Object Paginated(List items, const std::optional<Object>& extra, const PageInfo& info);

}  // namespace vekplane::httpx

#endif  // VEKPLANE_HTTPX_PAGINATION_H_
