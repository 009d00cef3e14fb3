// The channel endpoints over real HTTP on loopback: the system's route
// table and kernel on both dialects, MediaMTX played by the stand-in, a
// webhook receiver listening to every event, an administrator's bearer
// token for /api/admin and integration keys for /api/v1.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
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
#include "models/attrs.h"
#include "models/channel.h"
#include "models/user.h"
#include "modules/integration/module.h"
#include "modules/integration/testreceiver.h"
#include "testing/ok.h"

namespace vekplane::http::controllers {
namespace {

using testapi::Answer;
using testapi::Indented;

// A webhook receiver listening to every event, beside the fixture's own.
class ChannelEndpointsTest : public testapi::ApiTest {
 protected:
  // Builds the admin header line once from the fixture's token. Then it registers a webhook for
  // every event ("*") at the receiver, so each test can read the deliveries its writes cause.
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    admin_auth_ = "Authorization: Bearer " + token_ + "\r\n";
    auto hook = k_->Integration->CreateWebhookEndpoint.Execute(
        {"hook", receiver_.URL("/ok/events"), {"*"}, std::nullopt});
    ASSERT_TRUE(hook.ok() && hook->has_value());
  }

  // A JSON request as the administrator, or with the `auth` header line instead.
  Answer Request(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::optional<std::string>& auth = std::nullopt,
                 const std::string& type = "application/json") {
    // A given `auth` replaces the admin line entirely, so passing an integration key's line sends
    // no admin token. Content-Type is added only when there is a body.
    std::string headers = "Accept: application/json\r\n" + auth.value_or(admin_auth_);
    if (!body.empty()) headers += "Content-Type: " + type + "\r\n";
    return Send(method, target, headers, body);
  }

  // A channel made through the API; its id.
  int64_t Create(const std::string& body) {
    Answer a = Request("POST", "/api/admin/channel", body);
    EXPECT_EQ(a.status, 201) << a.body;
    const std::string key = "\"id\":";
    const size_t at = a.body.find(key);
    // Parses the digits right after "id": in the 201 answer; for example, {"message":"...","id":3}
    // gives 3. If the key is missing, it returns 0.
    return at == std::string::npos ? 0 : std::stoll(a.body.substr(at + key.size()));
  }
  // Reads the channel through the kernel rather than the API. A failure records an error and
  // yields an empty Channel.
  models::Channel Stored(int64_t id) {
    Result<models::Channel> c = k_->Channels->FindChannelByID.Execute(id);
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : models::Channel{};
  }
  // The "changes" of the last webhook delivery, as JSON text.
  std::string LastChanges() {
    std::vector<testreceiver::Delivery> seen = receiver_.Seen();
    if (seen.empty()) return "";
    const std::string& body = seen.back().body;
    const size_t at = body.find("\"changes\":");
    // Relies on "changes" closing the delivery body. It keeps everything after the key except the
    // last two characters, so `..."changes":["name"]}}` leaves ["name"].
    return at == std::string::npos ? "" : body.substr(at + 10, body.size() - at - 12);
  }
  // The header line of a new integration key with these scopes (kept in keys_).
  std::string IntegrationAuth(const std::vector<std::string>& scopes) {
    // Each key is also pushed to keys_, so a test can delete or deactivate the one just made
    // through keys_.back().
    auto k = k_->Integration->CreateIntegrationKey.Execute({"key", scopes, std::nullopt});
    EXPECT_TRUE(k.ok() && k->has_value());
    keys_.push_back(**k);
    return "Authorization: Bearer " + (*k)->PlainToken.value_or("") + "\r\n";
  }

  // LastChanges reads its deliveries with the most recent last.
  testreceiver::Receiver receiver_;
  std::string admin_auth_;  // the fixture's administrator's bearer, as a header line
  std::vector<models::IntegrationKey> keys_;
};

// Dropping /v3 makes the fake MediaMTX unreachable. The list still answers 200, and each channel's
// status says the server cannot be reached.
TEST_P(ChannelEndpointsTest, ListWhileMediaMtxIsDown) {
  Create(R"({"name":"News","source_type":1})");
  fake_.Drop("/v3");
  Answer a = Request("GET", "/api/admin/channel");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("\"slug\":\"news\""), std::string::npos);
  EXPECT_NE(a.body.find("\"status\":{\"server_reachable\":false,\"online\":false"), std::string::npos) << a.body;
  Answer one = Request("GET", "/api/admin/channel/1");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_NE(one.body.find("\"server_reachable\":false"), std::string::npos);
}

TEST_P(ChannelEndpointsTest, ListEnvelopeKeepsFilters) {
  for (const char* name : {"Alpha", "Bravo", "Charlie", "Golf"})
    Create(std::string(R"({"source_type":1,"name":")") + name + "\"}");

  // "search=a" matches Alpha, Bravo and Charlie but not Golf. With one per page that makes 3
  // pages, and page 2 holds Bravo with id 2, so from and to are both 2.
  Answer a = Request("GET", "/api/admin/channel?search=a&per_page=1&page=2");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_TRUE(a.body.starts_with("{\"data\":[{\"id\":2,\"name\":\"Bravo\",\"slug\":\"bravo\""));
  // One channel per page; its profiles loaded (none), its status last.
  EXPECT_NE(a.body.find("\"transcode_profiles\":[],\"status\":{\"server_reachable\":true"), std::string::npos);
  const std::string path = "http:\\/\\/127.0.0.1\\/api\\/admin\\/channel";
  auto page = [&](int n) { return "\"" + path + "?page=" + std::to_string(n) + "\\u0026per_page=1\\u0026search=a\""; };
  auto link = [&](const std::string& url, const std::string& label, const std::string& n, bool active) {
    return "{\"url\":" + url + ",\"label\":\"" + label + "\",\"page\":" + n + ",\"active\":" +
           (active ? "true" : "false") + "}";
  };
  // Page 2 of 3 has both prev and next. The Previous label points at page 1 and the Next label at
  // page 3, and only page 2's link is active.
  const std::string tail =
      "],\"links\":{\"first\":" + page(1) + ",\"last\":" + page(3) + ",\"prev\":" + page(1) + ",\"next\":" +
      page(3) + "},\"meta\":{\"current_page\":2,\"from\":2,\"last_page\":3,\"links\":[" +
      link(page(1), "\\u0026laquo; Previous", "1", false) + "," + link(page(1), "1", "1", false) + "," +
      link(page(2), "2", "2", true) + "," + link(page(3), "3", "3", false) + "," +
      link(page(3), "Next \\u0026raquo;", "3", false) + "],\"path\":\"" + path +
      "\",\"per_page\":1,\"to\":2,\"total\":3}}";
  ASSERT_GE(a.body.size(), tail.size());
  EXPECT_EQ(a.body.substr(a.body.size() - tail.size()), tail) << a.body;

  // A page reads one status snapshot, however many channels it holds.
  app_->Cache->Flush();
  fake_.ClearRequests();
  ASSERT_EQ(Request("GET", "/api/admin/channel?per_page=4").status, 200);
  EXPECT_EQ(fake_.RequestsTo("/v3/paths/list").size(), 1u);

  // Odd page numbers never fail; a page size past 100 is refused.
  struct Case {
    std::string query;
    int status;
    std::string has;
  };
  // Pages that are zero, negative or unparseable fall back to page 1. The int64 maximum is kept
  // and yields no data. A 20-digit page does not fit int64 and also falls back. per_page accepts
  // 100 and refuses 0 and 101. source_type 3 is refused. No channel made above matches
  // source_type=1 with is_enabled=0.
  const Case cases[] = {
      {"page=0", 200, "\"current_page\":1,\"from\":1,"},
      {"page=x", 200, "\"current_page\":1,\"from\":1,"},
      {"page=-3", 200, "\"current_page\":1,"},
      {"page=9223372036854775807", 200, "{\"data\":[],"},
      {"page=99999999999999999999", 200, "\"current_page\":1,"},
      {"per_page=100", 200, "\"per_page\":100,"},
      {"per_page=101", 422, "\"errors\":{\"per_page\":["},
      {"per_page=0", 422, "\"errors\":{\"per_page\":["},
      {"source_type=3", 422, "\"errors\":{\"source_type\":["},
      {"source_type=1&is_enabled=0", 200, "{\"data\":[],"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Answer r = Request("GET", "/api/admin/channel?" + c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.has), std::string::npos) << r.body;
  }
  // The largest page's numbers are carried, not wrapped.
  Answer last = Request("GET", "/api/admin/channel?page=9223372036854775807");
  // from is null because the page lies past the last one.
  EXPECT_NE(last.body.find("\"current_page\":9223372036854775807,\"from\":null,\"last_page\":1,"),
            std::string::npos)
      << last.body;
}

TEST_P(ChannelEndpointsTest, StoreShowAndUnknownIds) {
  Answer created = Request("POST", "/api/admin/channel", R"({"name":"News Room","source_type":1})");
  EXPECT_EQ(created.status, 201);
  // The first channel gets id 1, which the later requests address directly.
  EXPECT_EQ(created.body, "{\"message\":\"Channel created successfully\",\"id\":1}");
  Answer shown = Request("GET", "/api/admin/channel/1");
  ASSERT_EQ(shown.status, 200);
  EXPECT_TRUE(shown.body.starts_with("{\"id\":1,\"name\":\"News Room\",\"slug\":\"news-room\",")) << shown.body;
  // The stream key is made by the server, so the expected text is read back from storage.
  EXPECT_NE(shown.body.find("\"stream_key\":\"" + Stored(1).StreamKey + "\""), std::string::npos);
  // Created on the stand-in after the commit.
  EXPECT_TRUE(fake_.Path("live/news-room").has_value());

  // An unknown id answers 404 whatever the body holds, also with 20 digits.
  const std::string bad = R"({"name":"","source_type":9,"slug":"NO"})";
  struct Case {
    std::string method, target, body;
  };
  // `bad` would fail validation on every field, so a 404 shows the channel is looked up before the
  // body is validated. The 20-digit ids do not fit int64 and still answer 404, not a parse error.
  const Case cases[] = {
      {"PUT", "/api/admin/channel/999", bad},
      {"PUT", "/api/admin/channel/99999999999999999999", bad},
      {"GET", "/api/admin/channel/99999999999999999999", ""},
      {"DELETE", "/api/admin/channel/999", ""},
      {"POST", "/api/admin/channel/999/switch-source", R"({"source":7})"},
      {"GET", "/api/admin/channel/999/recording?start=x", ""},
      {"POST", "/api/admin/channel/999/sync", ""},
      {"GET", "/api/admin/channel/999/guide", ""},
      {"POST", "/api/admin/channel/999/regenerate-key", ""},
      {"DELETE", "/api/admin/channel/999/watermark", ""},
      {"PUT", "/api/v1/channel/99999999999999999999", bad},
  };
  // A "*" key for the one integration case.
  const std::string any = IntegrationAuth({"*"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Answer a = Request(c.method, c.target, c.body, c.target.starts_with("/api/v1") ? any : admin_auth_);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, Indented("Channel not found"));
  }
  // Letters never reach the handler.
  EXPECT_EQ(Request("GET", "/api/admin/channel/abc").body, Indented("Not Found"));
}

TEST_P(ChannelEndpointsTest, Validation) {
  const int64_t news = Create(R"({"name":"News","source_type":1})");
  Create(R"({"name":"Sport","source_type":1})");
  models::Attrs profile;
  profile.Set("name", "HD").Set("suffix", "hd").Set("video_bitrate_kbps", 4000);
  // The profile is inserted directly into the table, and its id is then used in the case that
  // attaches it.
  Result<int64_t> hd = app_->Q.Insert("transcode_profiles", profile);
  ASSERT_TRUE(hd.ok()) << hd.error().Message();
  const std::string hd_id = std::to_string(*hd);
  const std::string one = "/api/admin/channel/" + std::to_string(news);

  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;  // whole body, or a part of it when it starts with "..."
  };
  const Case cases[] = {
      {"PUT", one, R"({"transcode_profile_ids":[999]})", 422,
       R"({"message":"The selected transcode_profile_ids.0 is invalid.","errors":{"transcode_profile_ids.0":["The selected transcode_profile_ids.0 is invalid."]}})"},
      {"PUT", one, R"({"slug":"news","name":"News"})", 200, R"({"message":"Channel updated successfully"})"},
      {"PUT", one, R"({"slug":"sport"})", 422, "...\"errors\":{\"slug\":[\"The slug has already been taken.\"]}"},
      {"PUT", one, R"({"transcode_profile_ids":[)" + hd_id + "]}", 200, "...updated successfully"},
      {"POST", "/api/admin/channel", R"({"name":"Again","slug":"news","source_type":1})", 422,
       "...\"errors\":{\"slug\":[\"The slug has already been taken.\"]}"},
      {"POST", "/api/admin/channel", R"({"name":"Pull","source_type":2,"source_url":"file:///etc/passwd"})", 422,
       "...\"errors\":{\"source_url\":["},
      {"POST", "/api/admin/channel", R"({"name":"a\u0000b","source_type":1})", 422, "...\"errors\":{\"name\":["},
      {"POST", "/api/admin/channel",
       R"({"name":"Relay","source_type":2,"source_url":"rtsp://cam/a","source_args":"-f mpegts -y x.ts"})", 422,
       "...\"errors\":{\"source_args\":["},
      {"PUT", one, R"({"source_args":"-rtsp_transport tcp -re"})", 200, "...updated successfully"},
      {"POST", one + "/switch-source", R"({"source":3})", 422, "...\"errors\":{\"source\":["},
      {"GET", one + "/recording?start=2026-01-02&end=2026-01-01", "", 422, "...\"errors\":{\"end\":["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    Answer a = Request(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // An expected answer that begins with "..." is matched as a substring of what follows those
    // three characters. Any other answer is compared whole.
    if (c.answer.starts_with("...")) {
      EXPECT_NE(a.body.find(c.answer.substr(3)), std::string::npos) << a.body;
    } else {
      EXPECT_EQ(a.body, c.answer);
    }
  }
  // Only the accepted hd update attached a profile; the refused 999 left none.
  EXPECT_EQ(Stored(news).TranscodeProfiles.size(), 1u);
}

TEST_P(ChannelEndpointsTest, UpdateChangesOnlyItsColumns) {
  const int64_t id = Create(R"({"name":"News","source_type":2,"source_url":"rtsp://cam/a",)"
                            R"("backup_source_url":"rtsp://cam/b"})");
  const models::Channel before = Stored(id);
  const std::string one = "/api/admin/channel/" + std::to_string(id);

  // Keys outside the update's list are not columns to write.
  Answer a = Request("PUT", one,
                  R"({"stream_key":"stolen-key-123","watermark_path":"../../etc/passwd","active_source":2,)"
                  R"("id":77,"source_failed_since":"2020-01-01"})");
  EXPECT_EQ(a.status, 200) << a.body;
  models::Channel after = Stored(id);
  EXPECT_EQ(after.ID, id);
  EXPECT_EQ(after.StreamKey, before.StreamKey);
  EXPECT_EQ(after.WatermarkPath, before.WatermarkPath);
  EXPECT_EQ(after.ActiveSource, before.ActiveSource);
  // Nothing was written, so updated_at keeps its value and the webhook reports an empty change
  // list.
  EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
  EXPECT_EQ(LastChanges(), "[]");
  // The body's "id":77 did not renumber the channel.
  EXPECT_EQ(Request("GET", "/api/admin/channel/77").status, 404);

  // An empty body writes nothing and says so.
  EXPECT_EQ(Request("PUT", one, "").status, 200);
  EXPECT_EQ(LastChanges(), "[]");

  // The changes follow the table's column order, not the body's.
  EXPECT_EQ(Request("PUT", one, R"({"sort_order":4,"is_public":true,"name":"News 2"})").status, 200);
  // updated_at is listed last, after the written columns, because the write touched it too.
  EXPECT_EQ(LastChanges(), R"(["name","is_public","sort_order","updated_at"])");
  EXPECT_EQ(Stored(id).Name, "News 2");
}

TEST_P(ChannelEndpointsTest, OutsideServiceFailures) {
  const int64_t id = Create(R"({"name":"News","source_type":1,"dvr_enabled":true})");
  const std::string one = "/api/admin/channel/" + std::to_string(id);

  Answer sync = Request("POST", one + "/sync");
  ASSERT_EQ(sync.status, 200) << sync.body;
  // The channel's path "live/news" already exists on the fake as created, so sync reports it
  // unchanged.
  EXPECT_EQ(sync.body, "{\"message\":\"Channel synced successfully\",\"paths\":{\"live\\/news\":\"unchanged\"}}");

  fake_.Fail("/v3/config/paths/get", 500, "boom");
  Answer failed = Request("POST", one + "/sync");
  // A 500 on reading the path config is answered as 502 with the reachability message.
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(failed.body.starts_with("{\n    \"message\": \"MediaMTX is not reachable: ")) << failed.body;

  fake_.ClearFaults();
  fake_.SetRecordings("live/news", List{Obj({"start", "2026-12-01T10:00:00Z", "duration", 2, "url", "x"})});
  Answer rec = Request("GET", one + "/recording");
  EXPECT_EQ(rec.status, 200);
  // The recordings come from the fake's playback list. A duration of 2 is answered as 2.0, and the
  // url member is not passed through.
  EXPECT_EQ(rec.body, "{\"data\":[{\"start\":\"2026-12-01T10:00:00Z\",\"duration\":2.0}]}");
  fake_.Fail("/list", 500, "disk gone");
  Answer down = Request("GET", one + "/recording");
  EXPECT_EQ(down.status, 502);
  EXPECT_TRUE(down.body.starts_with("{\n    \"message\": \"MediaMTX playback server is not reachable: "))
      << down.body;

  // The writes drop a failed reconciliation and still answer success.
  fake_.Drop("/v3");
  EXPECT_EQ(Request("PUT", one, R"({"name":"Still"})").status, 200);
  EXPECT_EQ(Request("POST", one + "/switch-source", R"({"source":2})").status, 200);
  EXPECT_EQ(Request("POST", one + "/regenerate-key").status, 200);
  // No programmes were stored, so now and next are null and the list is empty.
  EXPECT_EQ(Request("GET", one + "/guide").body, "{\"now\":null,\"next\":null,\"programmes\":[]}");
  EXPECT_EQ(Request("DELETE", one).body, "{\"message\":\"Channel deleted successfully\"}");
  EXPECT_EQ(Request("GET", one).status, 404);
}

TEST_P(ChannelEndpointsTest, GuideAndSourceSwitch) {
  const int64_t id = Create(R"({"name":"News","source_type":2,"source_url":"rtsp://cam/a",)"
                            R"("backup_source_url":"rtsp://cam/b"})");
  const std::string one = "/api/admin/channel/" + std::to_string(id);
  // Ended, on air, next, and past the 24 hours.
  const char* rows[][3] = {{"2026-12-16 11:00:00", "2026-12-16 11:50:00", "Early"},
                           {"2026-12-16 11:50:00", "2026-12-16 12:10:00", "Morning"},
                           {"2026-12-16 12:10:00", "2026-12-16 12:40:00", "Noon"},
                           {"2026-12-17 13:00:00", "2026-12-17 14:00:00", "Tomorrow"}};
  for (const auto& r : rows) {
    auto done = app_->Q.Exec("INSERT INTO epg_programmes (channel_id, starts_at, ends_at, title) VALUES (?, ?, ?, ?)",
                             {id, std::string(r[0]), std::string(r[1]), std::string(r[2])});
    ASSERT_TRUE(done.ok()) << done.error().Message();
  }
  clock::ScopedFakeTime at(Time::FromUnix(1797422400));  // 2026-12-16 12:00:00 UTC
  // Builds one programme's expected JSON. Times carry microseconds and a Z suffix, and is_now
  // marks the programme on air at the fake time.
  auto programme = [](int pid, const std::string& title, const std::string& from, const std::string& to,
                      bool now) {
    return "{\"id\":" + std::to_string(pid) + ",\"title\":\"" + title +
           "\",\"description\":null,\"category\":null,\"starts_at\":\"2026-12-16T" + from +
           ":00.000000Z\",\"ends_at\":\"2026-12-16T" + to + ":00.000000Z\",\"is_now\":" + (now ? "true" : "false") + "}";
  };
  // At the fake time the first row has already ended and is absent. The second is on air and the
  // third is next. The fourth starts more than 24 hours later and is left out of the list.
  const std::string morning = programme(2, "Morning", "11:50", "12:10", true);
  const std::string noon = programme(3, "Noon", "12:10", "12:40", false);
  Answer g = Request("GET", one + "/guide");
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "{\"now\":" + morning + ",\"next\":" + noon + ",\"programmes\":[" + morning + "," + noon + "]}");

  // A manual switch to the backup and back, each with its event.
  EXPECT_EQ(Request("POST", one + "/switch-source", R"({"source":2})").body,
            "{\"message\":\"Source switched successfully\"}");
  // ActiveSource 2 is the backup. The switch also sent a channel.failover event to the receiver.
  EXPECT_EQ(Stored(id).ActiveSource, 2);
  EXPECT_NE(receiver_.Seen().back().body.find("channel.failover"), std::string::npos);
  // The source may be sent as a numeric string.
  EXPECT_EQ(Request("POST", one + "/switch-source", R"({"source":"1"})").status, 200);
  EXPECT_EQ(Stored(id).ActiveSource, 1);
  // A new stream key, read back through the record.
  const std::string key = Stored(id).StreamKey;
  EXPECT_EQ(Request("POST", one + "/regenerate-key").body, "{\"message\":\"Stream key regenerated successfully\"}");
  EXPECT_NE(Stored(id).StreamKey, key);
}

// Every channel route of the integration API, in an order that leaves the
// deletion last.
struct IntegrationRoute {
  std::string method, tail, body;
  int status;  // with a "*" key
};
// Built once as a function-local static. Every route addresses channel 1, and the POST makes
// channel 2, which the later "channels" key reads and deletes.
const std::vector<IntegrationRoute>& IntegrationRoutes() {
  static const std::vector<IntegrationRoute> routes = {
      {"GET", "", "", 200},
      {"POST", "", R"({"name":"Made by key","source_type":1})", 201},
      {"GET", "/1", "", 200},
      {"PUT", "/1", R"({"name":"Renamed"})", 200},
      {"POST", "/1/regenerate-key", "", 200},
      {"POST", "/1/sync", "", 200},
      {"POST", "/1/switch-source", R"({"source":1})", 200},
      {"GET", "/1/recording", "", 200},
      {"GET", "/1/guide", "", 200},
      {"DELETE", "/1", "", 200},
  };
  return routes;
}

TEST_P(ChannelEndpointsTest, IntegrationScopes) {
  Create(R"({"name":"News","source_type":1})");
  // Five keys: one without the channels scope, one deleted, one with the right scopes but switched
  // off, one with "channels" only, and one with "*".
  const std::string lines = IntegrationAuth({"lines", "stats"});
  const std::string revoked = IntegrationAuth({"channels"});
  // keys_.back() is the key just made, so the delete here and the update below each hit the
  // intended key.
  ASSERT_OK(k_->Integration->DeleteIntegrationKey.Execute(keys_.back()));
  const std::string inactive = IntegrationAuth({"channels", "*"});
  modules::integration::UpdateIntegrationKeyData off;
  off.IsActive = false;
  ASSERT_TRUE(k_->Integration->UpdateIntegrationKey.Execute(keys_.back(), off).ok());
  const std::string channels = IntegrationAuth({"channels"});
  const std::string all = IntegrationAuth({"*"});
  const std::string lacks = R"({"message":"This integration key lacks the \u0027channels\u0027 scope"})";
  const std::string invalid = R"({"message":"Invalid or revoked integration key"})";

  for (const IntegrationRoute& r : IntegrationRoutes()) {
    const std::string target = "/api/v1/channel" + r.tail;
    SCOPED_TRACE(r.method + " " + target);
    Answer no = Request(r.method, target, r.body, lines);
    EXPECT_EQ(no.status, 403);
    EXPECT_EQ(no.body, lacks);
    // A deleted key and an inactive key get the same 401 body, so the answer does not say which
    // case applies.
    for (const std::string* key : {&revoked, &inactive}) {
      Answer gone = Request(r.method, target, r.body, *key);
      EXPECT_EQ(gone.status, 401);
      EXPECT_EQ(gone.body, invalid);
    }
    Answer yes = Request(r.method, target, r.body, all);
    EXPECT_EQ(yes.status, r.status) << yes.body;
  }
  // A "channels" key reaches them too (the channel made through the key).
  EXPECT_EQ(Request("GET", "/api/v1/channel/2", "", channels).status, 200);
  EXPECT_EQ(Request("DELETE", "/api/v1/channel/2", "", channels).status, 200);

  // The watermark routes exist only under /api/admin.
  const int64_t id = Create(R"({"name":"Marked","source_type":1})");
  const std::string mark = "/channel/" + std::to_string(id) + "/watermark";
  for (const std::string method : {"POST", "DELETE"}) {
    SCOPED_TRACE(method);
    // Even a "*" key gets the router's plain not-found for these paths.
    Answer v1 = Request(method, "/api/v1" + mark, "", all);
    EXPECT_EQ(v1.status, 404);
    EXPECT_EQ(v1.body, Indented("Not Found"));
  }
  // With no file, validation refuses the upload.
  EXPECT_EQ(Request("POST", "/api/admin" + mark).status, 422);
  // A PNG from the public assets serves as the image.
  const std::string png(app_->Public.Data("apple-touch-icon.png"));
  ASSERT_FALSE(png.empty());
  // A multipart body with one "image" part. Its boundary matches the one named in the Content-Type
  // below.
  const std::string form = "--b0undary\r\nContent-Disposition: form-data; name=\"image\"; filename=\"logo.png\"\r\n"
                           "Content-Type: image/png\r\n\r\n" + png + "\r\n--b0undary--\r\n";
  Answer up = Request("POST", "/api/admin" + mark, form, std::nullopt, "multipart/form-data; boundary=b0undary");
  EXPECT_EQ(up.body, "{\"message\":\"Watermark uploaded successfully\"}");
  EXPECT_TRUE(Stored(id).WatermarkPath.has_value());
  EXPECT_EQ(Request("DELETE", "/api/admin" + mark).body, "{\"message\":\"Watermark removed successfully\"}");
  EXPECT_FALSE(Stored(id).WatermarkPath.has_value());
  // And the admin routes want the administrator's token, not a key.
  EXPECT_EQ(Request("GET", "/api/admin/channel", "", all).status, 401);
}

TEST_P(ChannelEndpointsTest, RouteTable) {
  std::vector<std::string> admin, v1;
  // Collects each API channel route as "METHOD path middleware,...", split by its prefix.
  for (const auto& r : routes_->Table.Routes()) {
    // The API's channel routes; the panel's "/channels" pages are not theirs.
    if (!r->Path.starts_with("/api/") || r->Path.find("/channel") == std::string::npos) continue;
    std::string chain;
    for (const std::string& m : r->Middleware) chain += (chain.empty() ? "" : ",") + m;
    (r->Path.starts_with("/api/admin") ? admin : v1).push_back(r->Method + " " + r->Path + " " + chain);
  }
  // Admin has the ten shared routes plus the two watermark routes, and v1 has the ten. Both keep
  // the order channelRoutes registers them in, so index 9 of v1 is the guide.
  ASSERT_EQ(admin.size(), 12u);
  ASSERT_EQ(v1.size(), 10u);
  EXPECT_EQ(admin[0], "GET /api/admin/channel State,AuthSanctum");
  EXPECT_EQ(admin[11], "DELETE /api/admin/channel/{id:[0-9]+}/watermark State,AuthSanctum");
  EXPECT_EQ(v1[9], "GET /api/v1/channel/{id:[0-9]+}/guide State,Integration(channels)");
  for (const std::string& r : v1) EXPECT_EQ(r.find("watermark"), std::string::npos) << r;
}

INSTANTIATE_TEST_SUITE_P(Dialects, ChannelEndpointsTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::http::controllers
