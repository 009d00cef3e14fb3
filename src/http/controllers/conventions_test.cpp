// The shared answers of the JSON APIs, through routes of the real table
// over loopback.

#include "http/controllers/conventions.h"

#include <gtest/gtest.h>

#include <string>

#include "http/controllers/testapi.h"
#include "httpx/errors.h"
#include "web/errors.h"

namespace vekplane::http::controllers {
namespace {

// Registers throwaway routes behind admin auth, reached under /api/admin/test/, so each shared
// answer is checked as a real response.
class ConventionsTest : public testapi::ApiTest {
 protected:
  void AddRoutes(Routes& rt) override {
    // Twelve numbers, five a page unless "per_page" says otherwise.
    rt.G.AdminAuth.Get("/test/list", web::Adapt([](web::Ctx& c) -> Error {
      models::Page<int64_t> page;
      page.Total = 12;
      // Without "per_page" a page holds 5, so 12 numbers span 3 pages, the last_page the envelope
      // reports.
      page.PerPage = c.R.Query().Has("per_page") ? std::stoll(c.R.Query().Get("per_page")) : 5;
      // The odd-page cases expect current_page 1 for page=0, page=-3 and page=x.
      page.CurrentPage = c.Page();
      // Only pages that exist hold items (and only then is the product small).
      if (page.CurrentPage <= page.LastPage()) {
        // For page 2 at 5 a page, i runs from 6 to 10; page 3 stops at 12, giving 11 and 12.
        for (int64_t i = (page.CurrentPage - 1) * page.PerPage + 1; i <= 12 && i <= page.CurrentPage * page.PerPage;
             ++i) {
          page.Items.push_back(i);
        }
      }
      std::optional<Object> extra;
      // The extra keys follow "meta" in the envelope, as the "extra=1" case checks.
      if (c.R.Query().Has("extra")) extra = Obj({"scopes", List{"channels", "*"}});
      return collection(c, page, [](int64_t n) { return Obj({"n", n, "name", "a/b & c"}); }, extra);
    }));
    rt.G.AdminAuth.Get("/test/plain", web::Adapt([](web::Ctx& c) -> Error {
      std::vector<int64_t> none;
      // An empty vector still gives {"data":[]}, not null.
      if (c.R.Query().Has("empty")) return plainCollection(c, none, [](int64_t n) { return Obj({"n", n}); });
      // Items keep their given order, 3 before 1, without sorting.
      return plainCollection(c, std::vector<int64_t>{3, 1}, [](int64_t n) { return Obj({"n", n}); });
    }));
    rt.G.AdminAuth.Post("/test/created", web::Adapt([](web::Ctx& c) -> Error {
      // Status 201 comes through unchanged, and "id" follows "message".
      messageWith(c, 201, "Channel created successfully", Obj({"id", 5}));
      return Error();
    }));
    rt.G.AdminAuth.Post("/test/fail/{which:[a-z]+}", web::Adapt([](web::Ctx& c) -> Error {
      // Sync and playback share this cause, while import and telegram use their own; any other
      // lowercase name, such as "webhook", falls through to deliveryFailed.
      const Error cause("dial tcp 127.0.0.1:9: connection refused");
      const std::string w = c.Param("which");
      if (w == "sync") return mediaMtxUnreachable(cause);
      if (w == "playback") return playbackUnreachable(cause);
      if (w == "import") return importFailed(Error("HTTP 500 while downloading"));
      if (w == "telegram") return telegramRefused(Error("Bad Request: chat not found"));
      return deliveryFailed("HTTP 500");
    }));
  }
};

TEST_P(ConventionsTest, PaginatedEnvelopeKeepsTheFilters) {
  testapi::Answer a = Admin("GET", "/api/admin/test/list?search=a&per_page=5&page=2");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
  const std::string base = R"(http:\/\/127.0.0.1\/api\/admin\/test\/list?)";
  auto url = [&](int page) { return "\"" + base + "page=" + std::to_string(page) + "\\u0026per_page=5\\u0026search=a\""; };
  auto item = [](int n) { return R"({"n":)" + std::to_string(n) + R"(,"name":"a\/b \u0026 c"})"; };
  // Page 2 of 12 at 5 a page gives items 6 to 10, from 6, to 10, last_page 3, prev 1 and next 3.
  // The meta path is the base without its trailing "?".
  const std::string want =
      R"({"data":[)" + item(6) + "," + item(7) + "," + item(8) + "," + item(9) + "," + item(10) +
      R"(],"links":{"first":)" + url(1) + R"(,"last":)" + url(3) + R"(,"prev":)" + url(1) +
      R"(,"next":)" + url(3) + R"(},"meta":{"current_page":2,"from":6,"last_page":3,"links":[)"
      R"({"url":)" + url(1) + R"(,"label":"\u0026laquo; Previous","page":1,"active":false},)"
      R"({"url":)" + url(1) + R"(,"label":"1","page":1,"active":false},)"
      R"({"url":)" + url(2) + R"(,"label":"2","page":2,"active":true},)"
      R"({"url":)" + url(3) + R"(,"label":"3","page":3,"active":false},)"
      R"({"url":)" + url(3) + R"(,"label":"Next \u0026raquo;","page":3,"active":false}],)"
      R"("path":")" + base.substr(0, base.size() - 1) + R"(","per_page":5,"to":10,"total":12}})";
  EXPECT_EQ(a.body, want);
}

TEST_P(ConventionsTest, OddPagesAndTheExtraKeys) {
  struct Case {
    std::string query;
    std::string has;
  };
  // Zero, negative and non-numeric pages fall back to page 1. Pages past the last one, including
  // the largest int64, give an empty data list. "extra=1" ends the body with the scopes key.
  const Case cases[] = {
      {"page=0", R"("current_page":1,)"},
      {"page=-3", R"("current_page":1,)"},
      {"page=x", R"("current_page":1,)"},
      {"page=9223372036854775807", R"({"data":[],)"},
      {"page=99", R"({"data":[],)"},
      {"extra=1", R"(},"scopes":["channels","*"]})"},
  };
  for (const Case& c : cases) {
    testapi::Answer a = Admin("GET", "/api/admin/test/list?" + c.query);
    EXPECT_EQ(a.status, 200) << c.query << "\n" << a.body;
    EXPECT_NE(a.body.find(c.has), std::string::npos) << c.query << "\n" << a.body;
  }
}

TEST_P(ConventionsTest, PlainListsAndMessagesWithKeys) {
  EXPECT_EQ(Admin("GET", "/api/admin/test/plain").body, R"({"data":[{"n":3},{"n":1}]})");
  EXPECT_EQ(Admin("GET", "/api/admin/test/plain?empty=1").body, R"({"data":[]})");
  testapi::Answer created = Admin("POST", "/api/admin/test/created");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, R"({"message":"Channel created successfully","id":5})");
}

TEST_P(ConventionsTest, OutsideFailuresAre502WithTheirPrefix) {
  struct Case {
    std::string which, message;
  };
  // Each message is its prefix followed directly by the cause's text, with no extra separator.
  const Case cases[] = {
      {"sync", "MediaMTX is not reachable: dial tcp 127.0.0.1:9: connection refused"},
      {"playback", "MediaMTX playback server is not reachable: dial tcp 127.0.0.1:9: connection refused"},
      {"import", "Import failed: HTTP 500 while downloading"},
      {"telegram", "Telegram refused the message: Bad Request: chat not found"},
      {"webhook", "Delivery failed: HTTP 500"},
  };
  for (const Case& c : cases) {
    testapi::Answer a = Admin("POST", "/api/admin/test/fail/" + c.which);
    EXPECT_EQ(a.status, 502) << c.which;
    // The error body is compared against testapi::Indented applied to the expected message.
    EXPECT_EQ(a.body, testapi::Indented(c.message)) << c.which;
  }
}

// Every test runs once for each database dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, ConventionsTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::http::controllers
