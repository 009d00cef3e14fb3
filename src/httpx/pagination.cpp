/*
 * Builds the paged-list envelope. URL turns a page number into an address by rewriting the query's
 * page value. LastPage bounds the pager, and linkCollection lays out Previous, a numbered window
 * with "..." separators, and Next. Paginated combines these with the items and the first and last
 * item numbers into {"data","links","meta"}, then sets any extra keys.
 */
#include "httpx/pagination.h"

#include <string>

#include "base/text.h"

namespace vekplane::httpx {

namespace {

// Page numbers come from the request unchecked; arithmetic on them wraps
// instead of overflowing.
int64_t Add(int64_t a, int64_t b) {
  // Adding as unsigned and casting back wraps modulo 2^64, so a huge CurrentPage yields a wrapped
  // number rather than a signed overflow.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t Mul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

Object Separator() {
  return Obj({"url", nullptr, "label", "...", "page", nullptr, "active", false});
}

void AppendRange(const PageInfo& info, int64_t from, int64_t to, List& out) {
  for (int64_t n = from; n <= to; ++n) {
    out.emplace_back(info.pageLink(n));
    // Stopping before ++n keeps n from stepping past INT64_MAX when to is that value.
    if (n == to) break;  // `to` may be the largest int64
  }
}

}  // namespace

int64_t PageInfo::LastPage() const {
  if (PerPage <= 0) return 1;
  // Total + PerPage - 1 could overflow; this is the same ceiling.
  int64_t last = Total / PerPage + (Total % PerPage > 0 ? 1 : 0);
  return last < 1 ? 1 : last;
}

std::string PageInfo::URL(int64_t page) const {
  if (page < 1) page = 1;
  const std::string page_piece = "page=" + std::to_string(page);
  std::string query;
  auto add = [&query](std::string_view piece) {
    if (!query.empty()) query += '&';
    query += piece;
  };
  bool had_page = false;
  // An existing page key, even one with no values, is replaced by a single page_piece at its
  // byte-order place. Any other key with no values adds nothing.
  for (const auto& [key, values] : Query) {  // std::map: byte order
    if (key == "page") {
      add(page_piece);
      had_page = true;
      continue;
    }
    for (const std::string& v : values) add(base::QueryEscape(key) + "=" + base::QueryEscape(v));
  }
  if (!had_page) add(page_piece);
  return Path + "?" + query;
}

Value PageInfo::nextURL() const {
  if (CurrentPage < LastPage()) return URL(CurrentPage + 1);
  return Value();
}

Object PageInfo::pageLink(int64_t n) const {
  return Obj({"url", URL(n), "label", std::to_string(n), "page", n, "active", n == CurrentPage});
}

List PageInfo::rangeLinks(int64_t from, int64_t to) const {
  List out;
  if (from <= to) AppendRange(*this, from, to, out);
  return out;
}

List PageInfo::linkCollection() const {
  const int64_t last = LastPage();
  const int64_t c = CurrentPage;
  List out;
  out.emplace_back(c > 1 ? Obj({"url", URL(c - 1), "label", "&laquo; Previous", "page", c - 1,
                                "active", false})
                         : Obj({"url", nullptr, "label", "&laquo; Previous", "page", nullptr,
                                "active", false}));
  auto range = [&](int64_t from, int64_t to) {
    if (from <= to) AppendRange(*this, from, to, out);
  };
  // Under 14 pages, every page is listed. Otherwise the window depends on c: c ≤ 7 shows 1–10, c
  // within 7 of the end shows the last ten, and anything else shows c−3..c+3. Pages 1, 2 and
  // last−1, last are kept at the ends, behind separators. E.g. last 20, c 8 gives 1 2 … 5–11 … 19
  // 20.
  if (last < 14) {
    range(1, last);
  } else if (c <= 7) {
    range(1, 10);
    out.emplace_back(Separator());
    range(last - 1, last);
  } else if (c > last - 7) {
    range(1, 2);
    out.emplace_back(Separator());
    range(last - 9, last);
  } else {
    range(1, 2);
    out.emplace_back(Separator());
    range(c - 3, c + 3);
    out.emplace_back(Separator());
    range(last - 1, last);
  }
  // A CurrentPage past last gets no Next, while Previous above still points to c−1.
  out.emplace_back(c < last ? Obj({"url", nextURL(), "label", "Next &raquo;", "page", c + 1,
                                   "active", false})
                            : Obj({"url", nullptr, "label", "Next &raquo;", "page", nullptr,
                                   "active", false}));
  return out;
}

Object Paginated(List items, const std::optional<Object>& extra, const PageInfo& info) {
  const int64_t last = info.LastPage();
  const int64_t c = info.CurrentPage;
  // E.g. PerPage 15 and page 3 give offset 30, so from is 31 and to is 30 + Count. With Count 0,
  // both stay null.
  const int64_t offset = Mul(info.PerPage, Add(c, -1));
  Value from, to;
  if (info.Count != 0) {
    from = Add(offset, 1);
    to = Add(offset, info.Count);
  }
  Object envelope = Obj({
      "data", std::move(items),
      "links", Obj({"first", info.URL(1), "last", info.URL(last), "prev",
                    c > 1 ? Value(info.URL(c - 1)) : Value(), "next", info.nextURL()}),
      "meta", Obj({"current_page", c, "from", from, "last_page", last, "links",
                   info.linkCollection(), "path", info.Path, "per_page", info.PerPage, "to", to,
                   "total", info.Total}),
  });
  if (extra) {
    for (const auto& m : *extra) envelope.Set(m.key, m.value);
  }
  return envelope;
}

}  // namespace vekplane::httpx
