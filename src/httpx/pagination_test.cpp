/*
 * Tests the envelope and pager through the JSON encoding and through direct lookups. Window
 * renders a link collection as a compact label line so that whole pagers compare as one string.
 */
#include "httpx/pagination.h"

#include <gtest/gtest.h>

#include <limits>

#include "httpx/json.h"

namespace vekplane::httpx {
namespace {

// All addresses share one Path, so expected URLs can be built from info.Path.
PageInfo Info(int64_t total, int64_t per_page, int64_t page, int64_t count) {
  PageInfo info;
  info.Total = total;
  info.PerPage = per_page;
  info.CurrentPage = page;
  info.Count = count;
  info.Path = "http://h/api/admin/channels";
  return info;
}

// The window as labels, the active page in brackets: "< 1 [2] 3 ... >".
std::string Window(const PageInfo& info) {
  std::string out;
  for (const Value& v : info.linkCollection()) {
    // These dereferences rely on each entry being an object with a string label and a bool active,
    // as the link entries are built.
    const Object& link = *v.if_object();
    std::string label = *link.Get("label")->if_string();
    if (label == "&laquo; Previous") label = "<";
    if (label == "Next &raquo;") label = ">";
    if (*link.Get("active")->if_bool()) label = "[" + label + "]";
    if (!out.empty()) out += ' ';
    out += label;
  }
  return out;
}

TEST(PaginationTest, EmptyListEnvelope) {
  // An empty list still reports page 1 of 1, with from and to null and its single page link
  // active.
  PageInfo info = Info(0, 15, 1, 0);
  info.Path = "http://h/api/x";
  EXPECT_EQ(Encode(Paginated({}, std::nullopt, info), APIEscaping),
            R"({"data":[],"links":{"first":"http:\/\/h\/api\/x?page=1",)"
            R"("last":"http:\/\/h\/api\/x?page=1","prev":null,"next":null},)"
            R"("meta":{"current_page":1,"from":null,"last_page":1,"links":[)"
            R"({"url":null,"label":"\u0026laquo; Previous","page":null,"active":false},)"
            R"({"url":"http:\/\/h\/api\/x?page=1","label":"1","page":1,"active":true},)"
            R"({"url":null,"label":"Next \u0026raquo;","page":null,"active":false}],)"
            R"("path":"http:\/\/h\/api\/x","per_page":15,"to":null,"total":0}})");
}

TEST(PaginationTest, LinkWindows) {
  // With 200 items at 10 per page the last page is 20, so pages 7, 8, 13 and 14 sit at the edges
  // of the three window layouts.
  const std::pair<int64_t, std::string> last20[] = {
      {1, "< [1] 2 3 4 5 6 7 8 9 10 ... 19 20 >"},
      {7, "< 1 2 3 4 5 6 [7] 8 9 10 ... 19 20 >"},
      {8, "< 1 2 ... 5 6 7 [8] 9 10 11 ... 19 20 >"},
      {13, "< 1 2 ... 10 11 12 [13] 14 15 16 ... 19 20 >"},
      {14, "< 1 2 ... 11 12 13 [14] 15 16 17 18 19 20 >"},
      {20, "< 1 2 ... 11 12 13 14 15 16 17 18 19 [20] >"},
  };
  for (const auto& [page, want] : last20) EXPECT_EQ(Window(Info(200, 10, page, 10)), want) << page;
  // 13 pages stay below the 14-page threshold, so every page is shown without separators.
  EXPECT_EQ(Window(Info(130, 10, 7, 10)), "< 1 2 3 4 5 6 [7] 8 9 10 11 12 13 >");
  EXPECT_EQ(Window(Info(130, 10, 13, 10)), "< 1 2 3 4 5 6 7 8 9 10 11 12 [13] >");
  EXPECT_EQ(Window(Info(0, 15, 1, 0)), "< [1] >");
}

TEST(PaginationTest, PreviousAndNextEntries) {
  PageInfo info = Info(200, 10, 8, 10);
  List links = info.linkCollection();
  const Object& prev = *links.front().if_object();
  EXPECT_EQ(*prev.Get("url"), Value(info.Path + "?page=7"));
  EXPECT_EQ(*prev.Get("page"), Value(7));
  const Object& next = *links.back().if_object();
  EXPECT_EQ(*next.Get("url"), Value(info.Path + "?page=9"));
  EXPECT_EQ(*next.Get("page"), Value(9));
  // For page 8 the entries are Previous, 1, 2, and then the first separator at index 3.
  const Object& separator = *links[3].if_object();
  EXPECT_EQ(separator, Obj({"url", nullptr, "label", "...", "page", nullptr, "active", false}));
  EXPECT_EQ(info.pageLink(5), Obj({"url", info.Path + "?page=5", "label", "5", "page", 5,
                                   "active", false}));
  // When from > to, the result is no links rather than a reversed range.
  EXPECT_TRUE(info.rangeLinks(3, 2).empty());
  EXPECT_EQ(info.rangeLinks(2, 3).size(), 2u);
}

TEST(PaginationTest, BeyondTheLastPage) {
  // 40 items at 15 per page give a last page of 3, so page 5 is past the end. Previous and the
  // window remain, Next is null, and no window entry is active.
  PageInfo info = Info(40, 15, 5, 0);
  Object env = Paginated({}, std::nullopt, info);
  const Object& links = *env.Get("links")->if_object();
  EXPECT_EQ(*links.Get("prev"), Value(info.Path + "?page=4"));
  EXPECT_EQ(*links.Get("next"), Value());
  EXPECT_EQ(*links.Get("last"), Value(info.Path + "?page=3"));
  const Object& meta = *env.Get("meta")->if_object();
  EXPECT_EQ(*meta.Get("from"), Value());
  EXPECT_EQ(*meta.Get("to"), Value());
  EXPECT_EQ(*meta.Get("last_page"), Value(3));
  EXPECT_EQ(*meta.Get("current_page"), Value(5));
  EXPECT_EQ(Window(info), "< 1 2 3 >");  // no page active
}

TEST(PaginationTest, Counts) {
  Object env = Paginated({1, 2, 3, 4, 5}, std::nullopt, Info(35, 15, 3, 5));
  const Object& meta = *env.Get("meta")->if_object();
  EXPECT_EQ(*meta.Get("last_page"), Value(3));
  // Page 3 at 15 per page starts at offset 30, so its 5 items run from 31 to 35.
  EXPECT_EQ(*meta.Get("from"), Value(31));
  EXPECT_EQ(*meta.Get("to"), Value(35));
  EXPECT_EQ(meta.Keys(), (std::vector<std::string>{"current_page", "from", "last_page", "links",
                                                   "path", "per_page", "to", "total"}));
  EXPECT_EQ(env.Get("data")->if_list()->size(), 5u);
  // Each tuple is total, per page and expected last page. A non-positive PerPage or a non-positive
  // Total gives 1. INT64_MAX with PerPage 1 checks that the ceiling does not overflow.
  const std::tuple<int64_t, int64_t, int64_t> last_pages[] = {
      {35, 0, 1}, {35, -4, 1}, {0, 15, 1}, {-5, 15, 1}, {15, 15, 1}, {16, 15, 2},
      {std::numeric_limits<int64_t>::max(), 1, std::numeric_limits<int64_t>::max()},
  };
  for (const auto& [total, per_page, want] : last_pages) {
    EXPECT_EQ(Info(total, per_page, 1, 0).LastPage(), want) << total << "/" << per_page;
  }
}

TEST(PaginationTest, PageAddresses) {
  PageInfo info = Info(100, 10, 3, 10);
  info.Path = "/p";
  EXPECT_EQ(info.URL(4), "/p?page=4");
  EXPECT_EQ(info.URL(0), "/p?page=1");
  info.Query = {{"per_page", {"10"}}, {"search", {"a b"}}, {"page", {"3"}}};
  // Keys come in byte order, page=4 takes the place of the old page value, and the space in the
  // search value is escaped as +.
  EXPECT_EQ(info.URL(4), "/p?page=4&per_page=10&search=a+b");
  info.Query = {{"page", {"2", "9"}}, {"a", {"1"}}};
  // Two page values collapse into one page=3.
  EXPECT_EQ(info.URL(3), "/p?a=1&page=3");
  info.Query = {{"zz", {"1"}}, {"page", {}}, {"a&b", {"x/y", "\xC3\xA9~"}}, {"none", {}}};
  // A page key with no values still fixes where page=2 goes, while "none" with no values adds
  // nothing. Keys and values are escaped as query components, and ~ is kept.
  EXPECT_EQ(info.URL(2), "/p?a%26b=x%2Fy&a%26b=%C3%A9~&page=2&zz=1");
  info.Query = {{"Z", {"1"}}, {"a", {"2"}}};
  // Byte order puts uppercase Z before a.
  EXPECT_EQ(info.URL(2), "/p?Z=1&a=2&page=2");
}

TEST(PaginationTest, ExtraKeys) {
  PageInfo info = Info(1, 15, 1, 1);
  // summary is a new key, so it is appended after meta. meta keeps its place but takes the new
  // value.
  Object env = Paginated({1}, Obj({"summary", 7, "meta", "replaced"}), info);
  EXPECT_EQ(env.Keys(), (std::vector<std::string>{"data", "links", "meta", "summary"}));
  EXPECT_EQ(*env.Get("meta"), Value("replaced"));
  EXPECT_EQ(*env.Get("summary"), Value(7));
}

}  // namespace
}  // namespace vekplane::httpx
