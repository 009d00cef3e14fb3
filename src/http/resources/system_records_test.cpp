// The records of the system, byte for byte as the APIs write them (API
// escaping): one full record of each kind, then the cases that decide what
// a key holds or whether it is there at all.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/testapp.h"
#include "http/resources/resources.h"
#include "httpx/json.h"
#include "models/event.h"
#include "models/integration.h"
#include "models/server_update.h"
#include "models/user.h"
#include "modules/server/resources.h"
#include "modules/stream/get_dashboard_summary.h"

namespace vekplane::http::resources {
namespace {

// One fixed instant is used for every timestamp, so each one renders as kTs.
const Time kT = Time::FromUnix(1767225600);  // 2026-01-01T00:00:00Z
// kTs is the encoded form of kT, quotes included, with six fractional digits and a trailing Z.
const std::string kTs = "\"2026-01-01T00:00:00.000000Z\"";

std::string J(const Object& o) { return httpx::Encode(o, httpx::APIEscaping); }

// Password and RememberToken are filled in so the tests can show they never reach the output. The
// email is derived from the name.
models::User Admin(int64_t id, const std::string& name) {
  models::User u;
  u.ID = id;
  u.Name = name;
  u.Email = name + "@example.com";
  u.Password = "$2y$04$secret-hash";
  u.RememberToken = "remember-me-token";
  u.CreatedAt = kT;
  u.UpdatedAt = kT;
  return u;
}

// Builds the nested User record expected from the resource, in key order id, name, email, is_me,
// then times. is_me is true only when the rendered user is the caller.
std::string UserJSON(int64_t id, const std::string& name, bool is_me) {
  return "{\"id\":" + std::to_string(id) + ",\"name\":\"" + name + "\",\"email\":\"" + name +
         "@example.com\",\"is_me\":" + (is_me ? "true" : "false") + ",\"created_at\":" + kTs +
         ",\"updated_at\":" + kTs + "}";
}

// The configuration is set before each test because IntegrationMe reads it.
class SystemRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The integration API's "me" reads the configuration.
    config::Set(testapp::Config(std::string(dbx::kSqlite), {{"STREAM_PUBLIC_URL", "https://tv.example/"},
                                                            {"APP_VERSION", "3.1.4"}}));
  }
  Resources R;
};

// TokenHash has a distinctive value so its absence can be searched for. CreatedBy is set but
// CreatedByLoaded is not, so by default no created_by key appears.
models::IntegrationKey Key() {
  models::IntegrationKey k;
  k.ID = 4;
  k.Name = "CRM <sync>";
  k.TokenHash = "ffeeddccbbaa";
  k.TokenPrefix = "vek_abcdefgh";
  k.Scopes = {"lines", "stats"};
  k.IsActive = true;
  k.LastUsedIP = "10.0.0.9";
  k.LastUsedAt = kT;
  k.CreatedBy = 1;
  k.CreatedAt = kT;
  k.UpdatedAt = kT;
  return k;
}

// The URL holds an & and the error holds single quotes, so both fields exercise escaping. The
// stored Secret is distinct from any plain secret used later.
models::WebhookEndpoint Endpoint() {
  models::WebhookEndpoint w;
  w.ID = 3;
  w.Name = "Ops";
  w.URL = "https://hooks.example/in?a=1&b=2";
  w.Secret = "whsec_stored-secret";
  w.Events = {"channel.*", "epg.failed"};
  w.IsActive = true;
  w.LastStatus = 500;
  w.LastCalledAt = kT;
  w.LastError = "HTTP 500 'down'";
  w.FailuresCount = 2;
  w.CreatedAt = kT;
  w.UpdatedAt = kT;
  return w;
}

// Status 2 is the accepted state. AppliedAt and Log are left unset so they render as null in every
// case.
models::ServerUpdate Update() {
  models::ServerUpdate u;
  u.ID = 2;
  u.RemoteID = "rel-7";
  u.Version = "3.2.0";
  u.Notes = "Fixes & more";
  u.DownloadURL = "https://dl.example/v";
  u.Checksum = "abc123";
  u.PublishedAt = kT;
  u.Status = 2;
  u.DecidedAt = kT;
  u.CreatedAt = kT;
  u.UpdatedAt = kT;
  return u;
}

TEST_F(SystemRecordsTest, Dashboard) {
  modules::stream::DashboardSummaryData d;
  d.ServerReachable = true;
  d.ServerVersion = "v1.9.0";
  d.ChannelsTotal = 5;
  d.ChannelsEnabled = 4;
  d.ChannelsOnline = 2;
  d.Viewers = 11;
  d.InboundKbps = 3000;
  d.OutboundKbps = 9000;
  d.AccessTokensActive = 7;
  d.IngressKbps = 3100;
  d.EgressKbps = 9100;
  // Traffic is passed through untouched, so its nesting appears verbatim in the record.
  d.Traffic = Obj({"today", Obj({"ingress_bytes", 1, "egress_bytes", 2})});
  EXPECT_EQ(J(R.Dashboard(d)),
            "{\"server\":{\"reachable\":true,\"version\":\"v1.9.0\",\"error\":null},"
            "\"channels\":{\"total\":5,\"enabled\":4,\"online\":2},\"viewers\":11,\"inbound_kbps\":3000,"
            "\"outbound_kbps\":9000,\"access_tokens_active\":7,\"ingress_kbps\":3100,\"egress_kbps\":9100,"
            "\"traffic\":{\"today\":{\"ingress_bytes\":1,\"egress_bytes\":2}}}");

  // A default summary reports the server unreachable, with a null version and an empty traffic
  // object.
  modules::stream::DashboardSummaryData down;
  down.ServerError = "connection refused";
  const std::string j = J(R.Dashboard(down));
  // rfind with position 0 is a starts-with check on the record's opening bytes.
  EXPECT_EQ(j.rfind("{\"server\":{\"reachable\":false,\"version\":null,\"error\":\"connection refused\"}", 0), 0u);
  // The last 14 characters are exactly `,"traffic":{}}`, so this checks that the record ends with
  // an empty traffic object.
  EXPECT_EQ(j.substr(j.size() - 14), ",\"traffic\":{}}") << "no totals: an empty object";
}

TEST_F(SystemRecordsTest, Event) {
  models::Event e;
  e.ID = 9;
  e.Level = 3;
  e.Type = "epg.failed";
  e.Message = "Import of \"Guide\" failed";
  e.ChannelID = 5;
  e.CreatedAt = kT;
  EXPECT_EQ(J(R.Event(e)), "{\"id\":9,\"level\":3,\"level_text\":\"WARN\",\"type\":\"epg.failed\","
                           "\"message\":\"Import of \\u0022Guide\\u0022 failed\",\"channel_id\":5,"
                           "\"created_at\":" + kTs + "}");

  // Each case only varies the level and the channel fields. want holds everything from "level" up
  // to the created_at key.
  struct Case {
    std::string name;
    int64_t level;
    std::optional<int64_t> channel_id;
    bool loaded;
    std::optional<std::string> channel_name;
    std::string want;  // the part from "level_text" to "created_at"
  };
  const std::vector<Case> cases = {
      {"level 0 reads INFO", 0, std::nullopt, false, std::nullopt,
       "\"level\":0,\"level_text\":\"INFO\",\"type\":\"t\",\"message\":\"m\",\"channel_id\":null,\"created_at\""},
      {"level 7 reads INFO", 7, std::nullopt, false, std::nullopt,
       "\"level\":7,\"level_text\":\"INFO\",\"type\":\"t\",\"message\":\"m\",\"channel_id\":null,\"created_at\""},
      {"level 2 is OK, channel loaded", 2, 5, true, "News",
       "\"level\":2,\"level_text\":\"OK\",\"type\":\"t\",\"message\":\"m\",\"channel_id\":5,"
       "\"channel_name\":\"News\",\"created_at\""},
      {"loaded, channel deleted", 4, std::nullopt, true, std::nullopt,
       "\"level\":4,\"level_text\":\"ERROR\",\"type\":\"t\",\"message\":\"m\",\"channel_id\":null,"
       "\"channel_name\":null,\"created_at\""},
  };
  for (const Case& c : cases) {
    models::Event x;
    x.ID = 1;
    x.Level = c.level;
    x.Type = "t";
    x.Message = "m";
    // CreatedAt is left unset here, which is why each expected record ends with ":null}".
    x.ChannelID = c.channel_id;
    x.ChannelLoaded = c.loaded;
    // Channel is set only when a name is given. The "channel deleted" case therefore has
    // ChannelLoaded true with no Channel, which renders channel_name as null.
    if (c.channel_name) {
      x.Channel = models::Channel{};
      x.Channel->Name = *c.channel_name;
    }
    EXPECT_EQ(J(R.Event(x)), "{\"id\":1," + c.want + ":null}") << c.name;
  }
}

TEST_F(SystemRecordsTest, IntegrationKey) {
  // Two users let is_me be checked both ways: true for the creator, false for anyone else.
  const models::User ada = Admin(1, "Ada"), bob = Admin(2, "Bob");
  models::IntegrationKey k = Key();
  // The record is cut at the places where optional keys go. plain_token is spliced between head
  // and tail, and created_by between tail and times.
  const std::string head = "{\"id\":4,\"name\":\"CRM \\u003Csync\\u003E\",\"token_prefix\":\"vek_abcdefgh\",";
  const std::string tail = "\"scopes\":[\"lines\",\"stats\"],\"scopes_text\":[\"Lines \\/ access tokens (viewer "
                           "subscriptions)\",\"Dashboard, server status, statistics, events (read-only)\"],"
                           "\"is_active\":true,\"last_used_at\":" + kTs + ",\"last_used_ip\":\"10.0.0.9\",";
  const std::string times = "\"created_at\":" + kTs + ",\"updated_at\":" + kTs + "}";
  // Not loaded: no created_by at all.
  EXPECT_EQ(J(R.IntegrationKey(k, &ada)), head + tail + times);

  // Loaded with no creator gives null rather than an absent key.
  k.CreatedByLoaded = true;
  EXPECT_EQ(J(R.IntegrationKey(k, &ada)), head + tail + "\"created_by\":null," + times) << "creator gone";
  k.CreatedByUser = ada;
  EXPECT_EQ(J(R.IntegrationKey(k, &ada)), head + tail + "\"created_by\":" + UserJSON(1, "Ada", true) + "," + times);
  EXPECT_EQ(J(R.IntegrationKey(k, &bob)), head + tail + "\"created_by\":" + UserJSON(1, "Ada", false) + "," + times)
      << "another caller";
  // With no caller at all, is_me is false.
  EXPECT_EQ(J(R.IntegrationKey(k, nullptr)),
            head + tail + "\"created_by\":" + UserJSON(1, "Ada", false) + "," + times);

  // The creation answer: the whole token right after the prefix.
  models::IntegrationKey made = Key();
  // A freshly created key carries its full token once. The token starts with the stored prefix.
  made.PlainToken = "vek_abcdefghTHEREST";
  const std::string j = J(R.IntegrationKey(made, &ada));
  EXPECT_EQ(j, head + "\"plain_token\":\"vek_abcdefghTHEREST\"," + tail + times);

  // An unknown scope keeps its raw text as its label. Clearing LastUsedAt and LastUsedIP makes
  // both render as null.
  models::IntegrationKey custom = Key();
  custom.Scopes = {"epg", "custom"};
  custom.LastUsedAt.reset();
  custom.LastUsedIP.reset();
  const std::string c = J(R.IntegrationKey(custom, nullptr));
  EXPECT_NE(c.find("\"scopes\":[\"epg\",\"custom\"],\"scopes_text\":[\"EPG sources\",\"custom\"],"
                   "\"is_active\":true,\"last_used_at\":null,\"last_used_ip\":null,"),
            std::string::npos)
      << c;
  // Neither the creation record nor the plain one contains the stored token hash.
  for (const std::string& s : {j, c}) EXPECT_EQ(s.find("ffeeddccbbaa"), std::string::npos) << "no stored hash";
}

TEST_F(SystemRecordsTest, IntegrationMe) {
  models::IntegrationKey k = Key();
  k.PlainToken = "vek_abcdefghTHEREST";
  // The server block comes from the fixture's configuration. The expected public_url has no
  // trailing slash, although the configured value has one.
  EXPECT_EQ(J(R.IntegrationMe(k)), "{\"id\":4,\"name\":\"CRM \\u003Csync\\u003E\",\"scopes\":[\"lines\",\"stats\"],"
                                   "\"server\":{\"public_url\":\"https:\\/\\/tv.example\",\"version\":\"3.1.4\"}}");
}

TEST_F(SystemRecordsTest, ServerResources) {
  modules::server::ServerResourcesData d;
  d.CpuPercent = 12.5;
  d.CpuCores = 8;
  d.LoadAverage = {2, 1.25, 0.5};
  d.MemoryTotalBytes = 1000;
  d.MemoryUsedBytes = 250;
  d.MemoryPercent = 25;
  // Inserted "app" first: the record still lists "recordings" first.
  d.Disks["app"] = {"/srv/app", 100, 40, 60};
  // Each disk entry reads path, total_bytes, free_bytes, used_percent in the record. The
  // expectation lists recordings before app, whatever order they were inserted in.
  d.Disks["recordings"] = {"/recordings", 200, 150, 25};
  d.UptimeSeconds = 3600;
  d.Hostname = "relay-1";
  d.Platform = "Linux \xC2\xB7 gcc 12";
  d.FfmpegProcesses = 3;
  // Floating values always carry a fractional part (2.0, 25.0), while integer counts do not.
  EXPECT_EQ(J(R.ServerResources(d)),
            "{\"hostname\":\"relay-1\",\"platform\":\"Linux \\u00b7 gcc 12\",\"cpu_percent\":12.5,\"cpu_cores\":8,"
            "\"load_average\":[2.0,1.25,0.5],\"memory_total_bytes\":1000,\"memory_used_bytes\":250,"
            "\"memory_percent\":25.0,\"disks\":{\"recordings\":{\"path\":\"\\/recordings\",\"total_bytes\":200,"
            "\"free_bytes\":150,\"used_percent\":25.0},\"app\":{\"path\":\"\\/srv\\/app\",\"total_bytes\":100,"
            "\"free_bytes\":40,\"used_percent\":60.0}},\"uptime_seconds\":3600,\"ffmpeg_processes\":3}");

  modules::server::ServerResourcesData none;  // a first measure on a host that told us nothing
  // Defaults: empty strings, null measurements, cpu_cores 1, an empty load list and empty disks.
  EXPECT_EQ(J(R.ServerResources(none)),
            "{\"hostname\":\"\",\"platform\":\"\",\"cpu_percent\":null,\"cpu_cores\":1,\"load_average\":[],"
            "\"memory_total_bytes\":null,\"memory_used_bytes\":null,\"memory_percent\":null,\"disks\":{},"
            "\"uptime_seconds\":null,\"ffmpeg_processes\":0}");
}

TEST_F(SystemRecordsTest, ServerUpdate) {
  const models::User ada = Admin(1, "Ada"), bob = Admin(2, "Bob");
  models::ServerUpdate u = Update();
  const std::string head = "{\"id\":2,\"remote_id\":\"rel-7\",\"version\":\"3.2.0\",\"notes\":\"Fixes \\u0026 more\","
                           "\"download_url\":\"https:\\/\\/dl.example\\/v\",\"checksum\":\"abc123\",\"published_at\":" +
                           kTs + ",";
  const std::string tail = "\"decided_at\":" + kTs + ",\"applied_at\":null,\"log\":null,\"created_at\":" + kTs +
                           ",\"updated_at\":" + kTs + "}";
  const std::string accepted = "\"status\":2,\"status_text\":\"Accepted \\u00b7 waiting for the updater\","
                               "\"is_pending\":false,";
  EXPECT_EQ(J(R.ServerUpdate(u, &ada)), head + accepted + tail);
  u.DecidedByLoaded = true;
  // decided_by is absent until loaded, then null while no user is attached.
  EXPECT_EQ(J(R.ServerUpdate(u, &ada)), head + accepted + "\"decided_by\":null," + tail);
  u.DecidedByUser = bob;
  // Bob decided and Ada is calling, so the nested user's is_me is false.
  EXPECT_EQ(J(R.ServerUpdate(u, &ada)), head + accepted + "\"decided_by\":" + UserJSON(2, "Bob", false) + "," + tail);

  struct Case {
    int64_t status;
    std::string want;
  };
  // 0, 1 and the unknown 9 all read Pending and count as pending. 3, 4 and 5 each have their own
  // label and are not pending.
  const std::vector<Case> cases = {
      {9, "\"status\":9,\"status_text\":\"Pending\",\"is_pending\":true,"},
      {0, "\"status\":0,\"status_text\":\"Pending\",\"is_pending\":true,"},
      {1, "\"status\":1,\"status_text\":\"Pending\",\"is_pending\":true,"},
      {3, "\"status\":3,\"status_text\":\"Rejected\",\"is_pending\":false,"},
      {4, "\"status\":4,\"status_text\":\"Applied\",\"is_pending\":false,"},
      {5, "\"status\":5,\"status_text\":\"Failed\",\"is_pending\":false,"},
  };
  for (const Case& c : cases) {
    models::ServerUpdate x = Update();
    x.Status = c.status;
    EXPECT_EQ(J(R.ServerUpdate(x, nullptr)), head + c.want + tail) << c.status;
  }
}

TEST_F(SystemRecordsTest, WebhookEndpoint) {
  const models::User ada = Admin(1, "Ada");
  models::WebhookEndpoint w = Endpoint();
  const std::string head = "{\"id\":3,\"name\":\"Ops\",\"url\":\"https:\\/\\/hooks.example\\/in?a=1\\u0026b=2\",";
  const std::string tail = "\"events\":[\"channel.*\",\"epg.failed\"],\"is_active\":true,\"last_status\":500,"
                           "\"last_called_at\":" + kTs + ",\"last_error\":\"HTTP 500 \\u0027down\\u0027\","
                           "\"failures_count\":2,";
  const std::string times = "\"created_at\":" + kTs + ",\"updated_at\":" + kTs + "}";
  EXPECT_EQ(J(R.WebhookEndpoint(w, &ada)), head + tail + times);
  w.CreatedByLoaded = true;
  EXPECT_EQ(J(R.WebhookEndpoint(w, &ada)), head + tail + "\"created_by\":null," + times);
  w.CreatedByUser = ada;
  EXPECT_EQ(J(R.WebhookEndpoint(w, &ada)), head + tail + "\"created_by\":" + UserJSON(1, "Ada", true) + "," + times);

  models::WebhookEndpoint made = Endpoint();
  made.PlainSecret = "whsec_new";
  // The new secret is spliced between url and events, matching where plain_secret is set.
  EXPECT_EQ(J(R.WebhookEndpoint(made, nullptr)), head + "\"plain_secret\":\"whsec_new\"," + tail + times);

  // Neither the stored secret, nor a creator's password hash or remember
  // token, ever appear.
  for (const std::string& s : {J(R.WebhookEndpoint(w, &ada)), J(R.WebhookEndpoint(made, nullptr))}) {
    // Both the record with a loaded creator and the creation record are searched for the stored
    // secret.
    EXPECT_EQ(s.find("stored-secret"), std::string::npos);
    // The creator's password hash must not leak through the nested User.
    EXPECT_EQ(s.find("secret-hash"), std::string::npos);
    EXPECT_EQ(s.find("remember"), std::string::npos);
  }
}

}  // namespace
}  // namespace vekplane::http::resources
