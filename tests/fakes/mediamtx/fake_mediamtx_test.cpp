#include "fakes/mediamtx/fake_mediamtx.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json_read.h"
#include "httpc/client.h"

namespace vekplane::fakes {
namespace {

using namespace std::chrono_literals;

class FakeMediaMtxTest : public ::testing::Test {
 protected:
  struct Got {
    int status = 0;
    std::string body;
    Value json;
  };

  Got Call(std::string method, std::string path, std::string body = "") {
    httpc::Request req;
    req.method = std::move(method);
    req.url = fake_.URL() + path;
    req.body = std::move(body);
    Result<httpc::Response> r = httpc::Client().WithTimeout(5s).Do(req);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (!r.ok()) return {};
    Got g{r->status, r->body, Value()};
    if (Result<Value> v = base::ReadJSON(r->body); v.ok()) g.json = *v;
    return g;
  }

  std::string ErrorOf(const Got& g) {
    const Value* e = g.json.Find("error");
    return e && e->is_string() ? *e->if_string() : "<none>";
  }

  FakeMediaMtx fake_;
};

TEST_F(FakeMediaMtxTest, LikeMediaMtxMergesDefaultsAndRewritesDurations) {
  fake_.SetMode(FakeMediaMtx::Mode::kLikeMediaMtx);
  struct Case {
    std::string given, shown;
  };
  for (const Case& c : {Case{"72h", "3d"}, Case{"1h", "1h0m0s"}, Case{"25h", "1d1h0m0s"}, Case{"90s", "1m30s"},
                        Case{"1d", "1d"}, Case{"1h30m0s", "1h30m0s"}}) {
    SCOPED_TRACE(c.given);
    ASSERT_EQ(Call("POST", "/v3/config/paths/add/live/a",
                   R"({"source":"rtsp://cam/x","record":true,"recordDeleteAfter":")" + c.given + R"("})")
                  .status,
              200);
    Got got = Call("GET", "/v3/config/paths/get/live/a");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(*got.json.Find("recordDeleteAfter"), Value(c.shown));
    EXPECT_EQ(*got.json.Find("source"), Value("rtsp://cam/x"));
    EXPECT_EQ(*got.json.Find("name"), Value("live/a"));
    EXPECT_EQ(*got.json.Find("runOnInit"), Value(""));  // a default
    EXPECT_EQ(*got.json.Find("sourceOnDemand"), Value(false));
    ASSERT_EQ(Call("DELETE", "/v3/config/paths/delete/live/a").status, 200);
  }
}

TEST_F(FakeMediaMtxTest, LikeMediaMtxRefusesWhatMediaMtxRefuses) {
  fake_.SetMode(FakeMediaMtx::Mode::kLikeMediaMtx);
  struct Case {
    std::string body, error;
  };
  for (const Case& c : {Case{R"({"sourse":"publisher"})", "json: unknown field \"sourse\""},
                        Case{R"({"source":"RTSP://cam/x"})", "invalid source"},
                        Case{R"({"source":"ftp://cam/x"})", "invalid source"},
                        Case{R"({"source":""})", "invalid source"},
                        Case{R"({"record":"yes"})", "json: invalid value for field \"record\""},
                        Case{R"({"recordDeleteAfter":"3 days"})", "invalid duration in field \"recordDeleteAfter\""},
                        Case{"[1]", "invalid JSON"}}) {
    SCOPED_TRACE(c.body);
    Got got = Call("POST", "/v3/config/paths/add/live/a", c.body);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(ErrorOf(got), c.error);
    EXPECT_EQ(*got.json.Find("status"), Value("error"));
  }
  EXPECT_TRUE(fake_.Paths().empty());
  for (std::string source : {"publisher", "rtsp://cam/x", "srt://h:9000?streamid=x", "https://h/live.m3u8"}) {
    EXPECT_EQ(Call("POST", "/v3/config/paths/add/live/" + std::to_string(fake_.Paths().size()),
                   R"({"source":")" + source + R"("})")
                  .status,
              200)
        << source;
  }
}

TEST_F(FakeMediaMtxTest, PathConfigurationLifecycle) {
  for (FakeMediaMtx::Mode mode : {FakeMediaMtx::Mode::kEcho, FakeMediaMtx::Mode::kLikeMediaMtx}) {
    fake_.SetMode(mode);
    EXPECT_EQ(Call("GET", "/v3/config/paths/get/live/a").status, 404);
    EXPECT_EQ(Call("POST", "/v3/config/paths/replace/live/a", "{}").status, 404);
    EXPECT_EQ(Call("DELETE", "/v3/config/paths/delete/live/a").status, 404);
    EXPECT_EQ(Call("POST", "/v3/config/paths/add/live/a", R"({"source":"publisher","runOnInit":"x"})").status, 200);
    Got again = Call("POST", "/v3/config/paths/add/live/a", "{}");
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(ErrorOf(again), "path already exists");
    // A replace is the whole configuration: keys it lacks are gone.
    EXPECT_EQ(Call("POST", "/v3/config/paths/replace/live/a", R"({"record":false})").status, 200);
    Got got = Call("GET", "/v3/config/paths/get/live/a");
    const Value* init = got.json.Find("runOnInit");
    if (mode == FakeMediaMtx::Mode::kEcho) {
      EXPECT_EQ(init, nullptr);
      EXPECT_EQ(*fake_.Path("live/a"), (Map{{"record", Value(false)}}));
    } else {
      EXPECT_EQ(*init, Value(""));
    }
    EXPECT_EQ(Call("DELETE", "/v3/config/paths/delete/live/a").status, 200);
    EXPECT_FALSE(fake_.Path("live/a").has_value());
  }
}

TEST_F(FakeMediaMtxTest, ListsArePaged) {
  for (int i = 0; i < 5; ++i) fake_.SetPath("live/p" + std::to_string(i), Map{});
  Got page = Call("GET", "/v3/config/paths/list?itemsPerPage=2&page=2");
  EXPECT_EQ(*page.json.Find("itemCount"), Value(5.0));
  EXPECT_EQ(*page.json.Find("pageCount"), Value(3.0));
  ASSERT_TRUE(page.json.Find("items")->is_list());
  ASSERT_EQ(page.json.Find("items")->if_list()->size(), 1u);
  EXPECT_EQ(*page.json.Find("items")->if_list()->at(0).Find("name"), Value("live/p4"));

  Got empty = Call("GET", "/v3/rtsp/sessions/list");
  EXPECT_EQ(*empty.json.Find("pageCount"), Value(0.0));
  EXPECT_EQ(Call("GET", "/v3/paths/list?page=-1").status, 400);
  // The joined names of older releases are not served.
  EXPECT_EQ(Call("GET", "/v3/rtspsessions/list").status, 404);
}

TEST_F(FakeMediaMtxTest, PlaybackListFiltersByTime) {
  fake_.SetRecordings("live/a", {Map{{"start", Value("2024-01-01T10:00:00Z")}, {"duration", Value(3600.0)}},
                                 Map{{"start", Value("2024-01-01T12:00:00Z")}, {"duration", Value(3600.0)}}});
  EXPECT_EQ(Call("GET", "/list?path=live%2Fa").json.if_list()->size(), 2u);
  EXPECT_EQ(Call("GET", "/list?path=live%2Fa&start=2024-01-01T10%3A30%3A00%2B00%3A00").json.if_list()->size(), 2u);
  EXPECT_EQ(Call("GET", "/list?path=live%2Fa&start=2024-01-01T11%3A30%3A00%2B00%3A00").json.if_list()->size(), 1u);
  EXPECT_EQ(Call("GET", "/list?path=live%2Fa&end=2024-01-01T11%3A00%3A00Z").json.if_list()->size(), 1u);
  EXPECT_EQ(Call("GET", "/list?path=live%2Fa&start=2024-01-02T00%3A00%3A00Z").status, 404);
  EXPECT_EQ(Call("GET", "/list?path=live%2Fb").status, 404);
  EXPECT_EQ(Call("GET", "/list").status, 400);
}

TEST_F(FakeMediaMtxTest, FaultsPerRoute) {
  fake_.SetPath("live/a", Map{{"source", Value("publisher")}});
  fake_.Cut("/v3/config/paths/get");
  httpc::Request req;
  req.url = fake_.URL() + "/v3/config/paths/get/live/a";
  Result<httpc::Response> cut = httpc::Client().WithTimeout(5s).Do(req);
  ASSERT_TRUE(cut.ok()) << cut.error().Message();
  EXPECT_EQ(cut->cut, httpc::Cut::kError);
  EXPECT_FALSE(cut->body.empty());

  fake_.Drop("/v3/config/paths/get");
  EXPECT_FALSE(httpc::Client().WithTimeout(5s).Do(req).ok());

  fake_.Stall("/v3/config/paths/get", 10s);
  Result<httpc::Response> stalled = httpc::Client().WithTimeout(300ms).Do(req);
  ASSERT_FALSE(stalled.ok());
  EXPECT_TRUE(httpc::IsTimeout(stalled.error()));

  // Other routes are untouched; clearing the faults brings the route back.
  EXPECT_EQ(Call("GET", "/v3/info").status, 200);
  fake_.ClearFaults();
  EXPECT_EQ(Call("GET", "/v3/config/paths/get/live/a").status, 200);

  // Every request is logged as it arrived.
  std::vector<LoggedRequest> gets = fake_.RequestsTo("/v3/config/paths/get");
  ASSERT_EQ(gets.size(), 4u);
  EXPECT_EQ(gets[0].target, "/v3/config/paths/get/live/a");
  EXPECT_EQ(gets[0].method, "GET");
}

}  // namespace
}  // namespace vekplane::fakes
