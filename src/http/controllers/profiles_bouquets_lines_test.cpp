// The profile, bouquet, line and guide-source endpoints over real HTTP on
// loopback: the system's route table and kernel on both dialects, MediaMTX
// played by the stand-in, guide sources and webhook receivers by loopback
// servers. Every request is a new connection.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/testapp.h"
#include "clock/clock.h"
#include "dbx/testdb.h"
#include "fakes/mediamtx/fake_mediamtx.h"
#include "http/controllers/testapi.h"
#include "http/routes.h"
#include "httpd/raw_conn.h"
#include "httpd/test_server.h"
#include "kernel/kernel.h"
#include "models/access_token.h"
#include "models/attrs.h"
#include "models/bouquet.h"
#include "models/channel.h"
#include "models/transcode_profile.h"
#include "models/user.h"
#include "modules/integration/module.h"
#include "modules/integration/testreceiver.h"
#include "testing/testing.h"
#include "testing/ok.h"

namespace vekplane::http::controllers {
namespace {

using testapi::Answer;
using testapi::Indented;

// Builds the one-line message body used by success answers, for example {"message":"ok"}. The text
// is not escaped, so messages must hold no quotes or backslashes; error answers are compared
// through Indented instead.
std::string Compact(const std::string& message) { return "{\"message\":\"" + message + "\"}"; }

// An XMLTV time, UTC.
std::string XmltvTime(Time t) {
  // The fields come out as year, month, day, hour, minute and second in fixed widths, followed by
  // " +0000". The year is widened to long long to match %lld, and the 32-byte buffer holds the 20
  // characters and the NUL.
  base::Civil c = t.ToCivil();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld%02d%02d%02d%02d%02d +0000", static_cast<long long>(c.year), c.month,
                c.day, c.hour, c.minute, c.second);
  return buf;
}

// A channel, two profiles, a bouquet and a line beside the fixture's own.
class CatalogueEndpointsTest : public testapi::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A fatal failure in the base setup leaves nothing to build on, so the fixture stops before
    // touching app_.
    if (HasFatalFailure()) return;
    // Kept as a complete header line, CRLF included, so it can be joined directly to other header
    // lines.
    admin_auth_ = "Authorization: Bearer " + token_ + "\r\n";

    models::Attrs ch;
    // epg_id "news.tv" is the channel id used in GuideImports's XMLTV, so one imported programme
    // matches this channel.
    ch.Set("name", "News").Set("slug", "news").Set("source_type", 1).Set("stream_key", "key-news")
        .Set("epg_id", "news.tv");
    Result<std::optional<models::Channel>> c = models::CreateChannel(app_->Q, ch);
    ASSERT_TRUE(c.ok() && c->has_value());
    channel_ = (*c)->ID;
    // The suffixes "hd" and "sd" are what UpdatesKeepTheirOwnUniqueValues collides with.
    hd_ = Profile("HD", "hd");
    sd_ = Profile("SD", "sd");
    models::Attrs b;
    b.Set("name", "Sports");
    Result<int64_t> bq = models::CreateBouquet(app_->Q, b);
    ASSERT_TRUE(bq.ok());
    bouquet_ = *bq;
    models::Attrs l;
    // The token is 22 letters and digits, inside the 16 to 64 range that the create rules accept.
    l.Set("name", "Front desk").Set("token", "LineAbcdefgh0123456789");
    Result<std::optional<models::AccessToken>> line = models::CreateAccessToken(app_->Q, l);
    ASSERT_TRUE(line.ok() && line->has_value());
    line_ = (*line)->ID;
  }
  // Uses EXPECT and returns 0 on failure, because gtest's ASSERT macros only work in functions
  // returning void.
  int64_t Profile(const std::string& name, const std::string& suffix) {
    models::Attrs a;
    a.Set("name", name).Set("suffix", suffix).Set("video_codec", 2).Set("video_bitrate_kbps", 2000)
        .Set("preset", "veryfast").Set("audio_codec", 2).Set("audio_bitrate_kbps", 128);
    Result<std::optional<models::TranscodeProfile>> p = models::CreateTranscodeProfile(app_->Q, a);
    EXPECT_TRUE(p.ok() && p->has_value());
    return p.ok() && p->has_value() ? (*p)->ID : 0;
  }

  // Bearer text of a new integration key with `scopes`.
  std::string Key(const std::string& name, std::vector<std::string> scopes) {
    Result<std::optional<models::IntegrationKey>> k =
        k_->Integration->CreateIntegrationKey.Execute({name, std::move(scopes), std::nullopt});
    EXPECT_TRUE(k.ok() && k->has_value());
    if (!k.ok() || !k->has_value()) return "";
    // Each key is recorded in creation order so a test can revoke or deactivate it later by index.
    keys_.push_back(**k);
    // When the key has no plain token the bearer is empty, and such calls answer as
    // unauthenticated.
    return "Authorization: Bearer " + (*k)->PlainToken.value_or("") + "\r\n";
  }

  // A JSON request with these header lines (a bearer's among them).
  Answer Call(const std::string& method, const std::string& target, const std::string& headers,
              const std::string& body = "") {
    // JSON is always asked for; Content-Type is added only when there is a body.
    std::string h = "Accept: application/json\r\n" + headers;
    if (!body.empty()) h += "Content-Type: application/json\r\n";
    return Send(method, target, h, body);
  }
  // As the administrator, below /api/admin.
  Answer AdminAt(const std::string& method, const std::string& path, const std::string& body = "") {
    return Admin(method, "/api/admin" + path, body);
  }
  int64_t Count(const std::string& table) {
    // The table name is joined into the SQL text, so only the literal names these tests pass
    // belong here.
    Result<int64_t> n = app_->Q.Count("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(n.ok());
    // -1 on failure cannot equal any expected count, so the comparison fails too.
    return n.ok() ? *n : -1;
  }

  std::string admin_auth_;  // the fixture's administrator's bearer, as a header line
  std::vector<models::IntegrationKey> keys_;
  int64_t channel_ = 0, hd_ = 0, sd_ = 0, bouquet_ = 0, line_ = 0;
};

TEST_P(CatalogueEndpointsTest, CreatesAnswer201WithoutAnId) {
  const std::string star = Key("all", {"*"});
  struct Case {
    std::string path, body, message;
  };
  for (const auto& [api, headers, n] :
       {std::tuple{std::string("/api/admin"), admin_auth_, 1}, std::tuple{std::string("/api/v1"), star, 2}}) {
    const std::string i = std::to_string(n);
    const std::vector<Case> cases = {
        {"/transcode_profile", R"({"name":"Low","suffix":"low)" + i + R"("})",
         "Transcode profile created successfully"},
        {"/bouquet", R"({"name":"Kids )" + i + R"(","channel_ids":[)" + std::to_string(channel_) + "]}",
         "Bouquet created successfully"},
        {"/access_token", R"({"name":"Lobby )" + i + R"(","bouquet_ids":[)" + std::to_string(bouquet_) + "]}",
         "Access token created successfully"},
        {"/epg_source", R"({"name":"Guide )" + i + R"(","url":"http://127.0.0.1:9/guide.xml"})",
         "EPG source created successfully"},
    };
    for (const Case& c : cases) {
      Answer a = Call("POST", api + c.path, headers, c.body);
      EXPECT_EQ(a.status, 201) << api << c.path << " " << a.body;
      EXPECT_EQ(a.body, Compact(c.message)) << api << c.path;
    }
  }
  // Each count is the fixture's rows plus one per round: 2+2 profiles, 1+2 bouquets, 1+2 lines,
  // 0+2 guide sources.
  EXPECT_EQ(Count("transcode_profiles"), 4);
  EXPECT_EQ(Count("bouquets"), 3);
  EXPECT_EQ(Count("access_tokens"), 3);
  EXPECT_EQ(Count("epg_sources"), 2);
  // The line's bouquet and the bouquet's channel were linked.
  EXPECT_EQ(Count("access_token_bouquet"), 2);
  EXPECT_EQ(Count("bouquet_channel"), 2);
}

TEST_P(CatalogueEndpointsTest, UnknownIdsAnswerTheFamily404WhateverTheBody) {
  // Every field of every family's rule list is wrong here.
  const std::string bad =
      R"({"name":"","suffix":"WM","video_codec":9,"channel_ids":"x","bouquet_ids":[0],"url":"nope","is_enabled":"maybe"})";
  struct Case {
    std::string method, path, message;
  };
  const std::vector<Case> cases = {
      {"GET", "/transcode_profile/", "Transcode profile not found"},
      {"PUT", "/transcode_profile/", "Transcode profile not found"},
      {"DELETE", "/transcode_profile/", "Transcode profile not found"},
      {"GET", "/bouquet/", "Bouquet not found"},
      {"PUT", "/bouquet/", "Bouquet not found"},
      {"DELETE", "/bouquet/", "Bouquet not found"},
      {"GET", "/access_token/", "Access token not found"},
      {"PUT", "/access_token/", "Access token not found"},
      {"DELETE", "/access_token/", "Access token not found"},
      {"POST", "/access_token/{}/regenerate", "Access token not found"},
      {"PUT", "/epg_source/", "EPG source not found"},
      {"DELETE", "/epg_source/", "EPG source not found"},
      {"POST", "/epg_source/{}/import", "EPG source not found"},
  };
  for (const Case& c : cases) {
    // 999999 names no record; the 20-digit id is too large for int64, and it must still answer the
    // family's 404 and not a parse error.
    for (const std::string id : {"999999", "12345678901234567890"}) {
      std::string path = c.path;
      // "{}" marks where the id goes inside the path; otherwise the id is appended to the end.
      if (size_t at = path.find("{}"); at != std::string::npos) path.replace(at, 2, id);
      else path += id;
      Answer a = AdminAt(c.method, path, bad);
      EXPECT_EQ(a.status, 404) << c.method << " " << path;
      EXPECT_EQ(a.body, Indented(c.message)) << c.method << " " << path;
    }
  }
}

TEST_P(CatalogueEndpointsTest, UpdatesKeepTheirOwnUniqueValues) {
  const std::string hd = "/transcode_profile/" + std::to_string(hd_);
  // Setting a profile's suffix to the one it already holds is accepted, so uniqueness is checked
  // against the other profiles only.
  EXPECT_EQ(AdminAt("PUT", hd, R"({"suffix":"hd","name":"Full HD"})").body,
            Compact("Transcode profile updated successfully"));
  struct Case {
    std::string suffix;
    int status;
  };
  // "sd" belongs to the other profile; "wm" and "src" are refused as well; "HD" differs from the
  // own "hd" only by case and is still refused; only "uhd" passes.
  for (const Case& c : std::vector<Case>{{"sd", 422}, {"wm", 422}, {"src", 422}, {"HD", 422}, {"uhd", 200}}) {
    Answer a = AdminAt("PUT", hd, R"({"suffix":")" + c.suffix + R"("})");
    EXPECT_EQ(a.status, c.status) << c.suffix << " " << a.body;
    if (c.status == 422) {
      EXPECT_NE(a.body.find("\"suffix\""), std::string::npos) << a.body;
    }
  }
  Result<std::optional<models::TranscodeProfile>> p = models::FindTranscodeProfile(app_->Q, hd_);
  ASSERT_TRUE(p.ok() && p->has_value());
  // Only the last, accepted change is stored; the refused ones left nothing behind.
  EXPECT_EQ((*p)->Suffix, "uhd");
  EXPECT_EQ((*p)->Name, "Full HD");

  // A line's bouquet that does not exist is reported by its index.
  Answer a = AdminAt("POST", "/access_token",
                   R"({"name":"x","bouquet_ids":[)" + std::to_string(bouquet_) + ",999999]}");
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.body.rfind("{\"message\":", 0), 0u) << a.body;
  // The second id in bouquet_ids is the unknown one, so the error is keyed "bouquet_ids.1".
  EXPECT_NE(a.body.find("\"bouquet_ids.1\""), std::string::npos) << a.body;
  // A given token text must be 16 to 64 letters and digits.
  EXPECT_EQ(AdminAt("POST", "/access_token", R"({"name":"x","token":"abcdefghij12345"})").status, 422);
  EXPECT_EQ(AdminAt("POST", "/access_token", R"({"name":"x","token":"abcdefghij123456"})").status, 201);
}

TEST_P(CatalogueEndpointsTest, TextWithNulIsAFieldError) {
  // PostgreSQL would cut the text at the NUL; SQLite would store it whole.
  struct Case {
    std::string method, path, body;
  };
  const std::string nul = R"("a\u0000b")";
  const std::vector<Case> cases = {
      {"POST", "/transcode_profile", R"({"suffix":"nul","name":)" + nul + "}"},
      {"PUT", "/transcode_profile/" + std::to_string(hd_), R"({"name":)" + nul + "}"},
      {"POST", "/bouquet", R"({"name":)" + nul + "}"},
      {"PUT", "/bouquet/" + std::to_string(bouquet_), R"({"name":"ok","description":)" + nul + "}"},
      {"POST", "/access_token", R"({"name":)" + nul + "}"},
      {"PUT", "/access_token/" + std::to_string(line_), R"({"notes":)" + nul + "}"},
      {"POST", "/epg_source", R"({"url":"http://127.0.0.1:9/g.xml","name":)" + nul + "}"},
  };
  for (const Case& c : cases) {
    Answer a = AdminAt(c.method, c.path, c.body);
    EXPECT_EQ(a.status, 422) << c.method << " " << c.path << " " << a.body;
    EXPECT_NE(a.body.find("\"errors\""), std::string::npos) << a.body;
  }
  // Every count is still the fixture's own, so none of the refused requests wrote a row.
  EXPECT_EQ(Count("transcode_profiles"), 2);
  EXPECT_EQ(Count("bouquets"), 1);
  EXPECT_EQ(Count("access_tokens"), 1);
  EXPECT_EQ(Count("epg_sources"), 0);
}

TEST_P(CatalogueEndpointsTest, ListsBoundPerPage) {
  for (const std::string list : {"/transcode_profile", "/bouquet", "/access_token"}) {
    // per_page must lie between 1 and 100; a non-numeric page, however, does not make the request
    // fail.
    EXPECT_EQ(AdminAt("GET", list + "?per_page=101").status, 422) << list;
    EXPECT_EQ(AdminAt("GET", list + "?per_page=0").status, 422) << list;
    Answer a = AdminAt("GET", list + "?per_page=100&page=x");
    EXPECT_EQ(a.status, 200) << list << " " << a.body;
    // Each list holds at least the fixture's record, so data starts with an object.
    EXPECT_EQ(a.body.rfind("{\"data\":[{", 0), 0u) << list << " " << a.body;
  }
  // The guide-source list reads no query at all.
  EXPECT_EQ(AdminAt("GET", "/epg_source?per_page=101").body, "{\"data\":[]}");
}

TEST_P(CatalogueEndpointsTest, GuideImports) {
  // Requests to its "/status/500" path are answered with HTTP 500, which makes the second source's
  // download fail.
  testreceiver::Receiver failing;
  const Time now = clock::Now();
  // The programme runs from ten minutes ago to fifty minutes ahead, so it is current whenever the
  // test runs.
  const std::string xmltv = "<?xml version=\"1.0\"?>\n<tv><channel id=\"news.tv\"/><programme start=\"" +
                            XmltvTime(now.AddSeconds(-600)) + "\" stop=\"" + XmltvTime(now.AddSeconds(3000)) +
                            "\" channel=\"news.tv\"><title>Headlines</title></programme></tv>\n";
  httpd::TestServer guide([&](httpd::ResponseWriter& w, httpd::Request&) {
    w.Header().Set("Content-Type", "application/xml");
    (void)w.Write(xmltv);
  });
  auto store = [&](const std::string& name, const std::string& url) {
    Answer a = AdminAt("POST", "/epg_source", R"({"name":")" + name + R"(","url":")" + url + R"("})");
    return a.status;
  };
  // The database starts empty, so these two sources get ids 1 and 2, which the following paths
  // rely on.
  ASSERT_EQ(store("good", guide.URL() + "/guide.xml"), 201);
  ASSERT_EQ(store("bad", failing.URL("/status/500")), 201);

  EXPECT_EQ(AdminAt("POST", "/epg_source/1/import").body, Compact("Imported 1 programmes for 1 channel(s)"));
  Answer failed = AdminAt("POST", "/epg_source/2/import");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, Indented("Import failed: HTTP 500 while downloading"));
  EXPECT_EQ(AdminAt("POST", "/epg_source/import-all").body,
            R"({"message":"Import finished","results":{"1":"ok","2":"HTTP 500 while downloading"}})");
  // Source 1 was imported twice, once alone and once in import-all, yet only one programme is
  // stored, and the failing source added none.
  EXPECT_EQ(Count("epg_programmes"), 1);

  // A local file is never read, whatever the source's address says.
  const std::string file = vekplane::testing::TempDir() + "/guide.xml";
  std::ofstream(file) << xmltv;
  ASSERT_EQ(AdminAt("DELETE", "/epg_source/1").body, Compact("EPG source deleted successfully"));
  // Emptying both tables resets programmes and sources before the local-file cases.
  ASSERT_TRUE(app_->Q.Exec("DELETE FROM epg_programmes").ok());
  ASSERT_TRUE(app_->Q.Exec("DELETE FROM epg_sources").ok());
  // Only http and https addresses are stored; a file address that a
  // source holds all the same (stored by an earlier version) is still
  // never read, as the download client speaks only http and https.
  EXPECT_EQ(store("local", "file://" + file), 422);
  EXPECT_EQ(store("local", "file://localhost" + file), 422);
  // Inserted directly so the address bypasses the create rules that refused it above.
  ASSERT_TRUE(app_->Q.Exec("INSERT INTO epg_sources (name, url, is_enabled) VALUES ('local', ?, ?)",
                           {"file://localhost" + file, true})
                  .ok());
  Result<int64_t> id = app_->Q.Count("SELECT MAX(id) FROM epg_sources");
  ASSERT_TRUE(id.ok());
  Answer local = AdminAt("POST", "/epg_source/" + std::to_string(*id) + "/import");
  EXPECT_EQ(local.status, 502) << local.body;
  // The failure body is indented JSON; only its prefix is checked because the reason text depends
  // on the client.
  EXPECT_EQ(local.body.rfind("{\n    \"message\": \"Import failed: ", 0), 0u) << local.body;
  EXPECT_EQ(Count("epg_programmes"), 0);
}

TEST_P(CatalogueEndpointsTest, LineUpdateWebhookListsTheChangedColumns) {
  testreceiver::Receiver receiver;
  Result<std::optional<models::WebhookEndpoint>> ep = k_->Integration->CreateWebhookEndpoint.Execute(
      {"hook", receiver.URL("/ok"), {"line.updated"}, std::nullopt});
  ASSERT_TRUE(ep.ok() && ep->has_value());
  const std::string line = "/access_token/" + std::to_string(line_);
  struct Case {
    std::string body, changes;
  };
  const std::vector<Case> cases = {
      // Sent in another order than the columns': the columns' order holds.
      {R"({"notes":"by the door","max_sessions":2,"name":"Lobby"})",
       R"(["name","max_sessions","notes","updated_at"])"},
      {R"({"is_active":false})", R"(["is_active","updated_at"])"},
      {"{}", "[]"},
      {R"({"bouquet_ids":[)" + std::to_string(bouquet_) + "]}", "[]"},
  };
  // Every PUT yields exactly one delivery, even one with nothing to change; a bouquet change lists
  // no columns, as bouquets are not columns of the line.
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(AdminAt("PUT", line, cases[i].body).body, Compact("Access token updated successfully"));
    std::vector<testreceiver::Delivery> seen = receiver.Seen();
    ASSERT_EQ(seen.size(), i + 1) << cases[i].body;
    EXPECT_NE(seen[i].body.find("\"event\":\"line.updated\""), std::string::npos) << seen[i].body;
    EXPECT_NE(seen[i].body.find("\"changes\":" + cases[i].changes), std::string::npos)
        << cases[i].body << " -> " << seen[i].body;
  }
  // The line is shown with the bouquets it was given.
  Answer shown = AdminAt("GET", line);
  EXPECT_EQ(shown.status, 200);
  EXPECT_NE(shown.body.find(R"("name":"Lobby")"), std::string::npos) << shown.body;
  // The shown line holds the bouquet set by the last case, with its ids and names side by side.
  EXPECT_NE(shown.body.find(R"("bouquet_ids":[)" + std::to_string(bouquet_) + R"(],"bouquet_names":["Sports"])"),
            std::string::npos)
      << shown.body;
}

TEST_P(CatalogueEndpointsTest, IntegrationRoutesNeedTheirGroupsScope) {
  const std::string stats = Key("stats only", {"stats"});
  const std::string star = Key("all", {"*"});
  const std::string revoked = Key("revoked", {"*"});
  const std::string inactive = Key("inactive", {"*"});
  // keys_[2] is the "revoked" key and keys_[3] the "inactive" one, following the order of the Key
  // calls.
  ASSERT_OK(k_->Integration->DeleteIntegrationKey.Execute(keys_[2]));
  modules::integration::UpdateIntegrationKeyData off;
  off.IsActive = false;
  ASSERT_TRUE(k_->Integration->UpdateIntegrationKey.Execute(keys_[3], off).ok());

  struct Case {
    std::string method, path, scope;
  };
  // Ids name no record, so "*" reaches the handlers without changing anything.
  const std::vector<Case> cases = {
      {"GET", "/access_token", "lines"},           {"POST", "/access_token", "lines"},
      {"GET", "/access_token/999999", "lines"},    {"PUT", "/access_token/999999", "lines"},
      {"DELETE", "/access_token/999999", "lines"}, {"POST", "/access_token/999999/regenerate", "lines"},
      {"GET", "/bouquet", "bouquets"},             {"POST", "/bouquet", "bouquets"},
      {"GET", "/bouquet/999999", "bouquets"},      {"PUT", "/bouquet/999999", "bouquets"},
      {"DELETE", "/bouquet/999999", "bouquets"},   {"GET", "/transcode_profile", "profiles"},
      {"POST", "/transcode_profile", "profiles"},  {"GET", "/transcode_profile/999999", "profiles"},
      {"PUT", "/transcode_profile/999999", "profiles"}, {"DELETE", "/transcode_profile/999999", "profiles"},
      {"GET", "/epg_source", "epg"},               {"POST", "/epg_source", "epg"},
      {"PUT", "/epg_source/999999", "epg"},        {"DELETE", "/epg_source/999999", "epg"},
      {"POST", "/epg_source/999999/import", "epg"},
  };
  const std::string invalid = Compact("Invalid or revoked integration key");
  for (const Case& c : cases) {
    const std::string target = "/api/v1" + c.path;
    // Every request sends the body "{}", so the handlers can answer 422 but change nothing.
    Answer lacking = Call(c.method, target, stats, "{}");
    EXPECT_EQ(lacking.status, 403) << c.method << " " << target;
    EXPECT_EQ(lacking.body, R"({"message":"This integration key lacks the \u0027)" + c.scope + R"(\u0027 scope"})")
        << c.method << " " << target;
    // A new key per case that holds exactly the scope the route's group needs.
    Answer own = Call(c.method, target, Key("own " + c.method + c.path, {c.scope}), "{}");
    // These statuses show the handler was reached; the router's own Not Found is ruled out
    // separately.
    EXPECT_TRUE(own.status == 200 || own.status == 404 || own.status == 422) << c.method << " " << target;
    EXPECT_NE(own.body, Indented("Not Found")) << c.method << " " << target;
    Answer all = Call(c.method, target, star, "{}");
    // "*" must reach the same outcome as the route's own scope.
    EXPECT_EQ(all.status, own.status) << c.method << " " << target;
    for (const std::string& gone : {revoked, inactive}) {
      Answer a = Call(c.method, target, gone, "{}");
      // Both a deleted key and a deactivated one answer 401 with the same message.
      EXPECT_EQ(a.status, 401) << c.method << " " << target;
      EXPECT_EQ(a.body, invalid) << c.method << " " << target;
    }
  }
  // The import of every source is an admin route only.
  EXPECT_EQ(Call("POST", "/api/v1/epg_source/import-all", star).status, 404);
  // import-all has no route under /api/v1, so the router's Not Found answers.
  EXPECT_EQ(Call("POST", "/api/v1/epg_source/import-all", star).body, Indented("Not Found"));
  // With no sources stored the results object is empty.
  EXPECT_EQ(AdminAt("POST", "/epg_source/import-all").body, R"({"message":"Import finished","results":{}})");
  // A "lines" key assigns bouquets by id while the bouquet list stays closed.
  const std::string lines = Key("lines", {"lines"});
  EXPECT_EQ(Call("POST", "/api/v1/access_token", lines,
                 R"({"name":"Bar","bouquet_ids":[)" + std::to_string(bouquet_) + "]}").status,
            201);
  // The same key still gets 403 on the bouquet list, as it lacks the "bouquets" scope.
  EXPECT_EQ(Call("GET", "/api/v1/bouquet", lines).status, 403);
}

// Every test runs once for each database dialect the test database offers, named by dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, CatalogueEndpointsTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::http::controllers
