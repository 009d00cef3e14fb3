// The admin API's handlers that read input (sign-in, channels, profiles,
// bouquets, lines, guide sources), in process through the
// system's route table, on arbitrary JSON bodies and list queries. No
// answer may be a 500. The database (SQLite in a temporary folder) is wiped
// and seeded again after every input; MediaMTX is pointed at a closed
// loopback port, so every reconciliation fails fast.
//
// Input: byte 0 picks the route, byte 1 the id of an "{id}" route (a
// seeded row, or one that does not exist); the rest is the query of a list
// route or the JSON body of any other.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "config/config.h"
#include "http/routes.h"
#include "httpd/request.h"
#include "httpd/response_writer.h"
#include "kernel/kernel.h"
#include "models/access_token.h"
#include "models/attrs.h"
#include "models/bouquet.h"
#include "models/channel.h"
#include "models/epg.h"
#include "models/transcode_profile.h"
#include "models/user.h"

namespace {

using namespace vekplane;

struct Route {
  const char* method;
  const char* path;  // "{id}" is replaced; a GET takes the input as its query
};

const std::vector<Route>& Routes() {
  static const std::vector<Route> routes = {
      {"POST", "/api/admin/auth/login"},
      {"GET", "/api/admin/channel"},
      {"POST", "/api/admin/channel"},
      {"PUT", "/api/admin/channel/{id}"},
      {"POST", "/api/admin/channel/{id}/switch-source"},
      {"GET", "/api/admin/channel/{id}/recording"},
      {"GET", "/api/admin/transcode_profile"},
      {"POST", "/api/admin/transcode_profile"},
      {"PUT", "/api/admin/transcode_profile/{id}"},
      {"GET", "/api/admin/bouquet"},
      {"POST", "/api/admin/bouquet"},
      {"PUT", "/api/admin/bouquet/{id}"},
      {"GET", "/api/admin/access_token"},
      {"POST", "/api/admin/access_token"},
      {"PUT", "/api/admin/access_token/{id}"},
      {"GET", "/api/admin/epg_source"},
      {"POST", "/api/admin/epg_source"},
      {"PUT", "/api/admin/epg_source/{id}"},
  };
  return routes;
}

// A loopback port nothing listens on: bound, then closed.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  ::close(fd);
  return ntohs(a.sin_port);
}

void Must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "seed: %s failed\n", what);
    std::abort();
  }
}

class World {
 public:
  World() {
    char dir[] = "/tmp/vek-api-fuzz-XXXXXX";
    Must(::mkdtemp(dir) != nullptr, "mkdtemp");
    const std::string mediamtx = "http://127.0.0.1:" + std::to_string(ClosedPort());
    config::Config c = config::Load(
        [&](std::string_view key) -> std::string {
          if (key == "MEDIAMTX_API_URL" || key == "MEDIAMTX_PLAYBACK_URL") return mediamtx;
          if (key == "MEDIAMTX_TIMEOUT") return "1";
          if (key == "BCRYPT_ROUNDS") return "4";
          if (key == "CACHE_STORE") return "memory";
          // Each input rewrites the seed: durability would only cost time.
          if (key == "DB_SYNCHRONOUS") return "OFF";
          if (key == "DB_JOURNAL_MODE") return "MEMORY";
          if (key == "APP_KEY") return "base64:c2VjcmV0LWtleS1mb3ItdGhlLWZ1enotMDEyMzQ1Njc4OQ==";
          return "";
        },
        dir);
    c.DB.Connection = "sqlite";
    c.DB.Database = std::string(dir) + "/app.sqlite";
    Result<std::unique_ptr<app::App>> a = app::New(std::move(c));
    Must(a.ok(), "app");
    App = std::move(a).value();
    Must(App->Migrate().ok(), "migrate");
    K = kernel::New(App.get(), "fuzz-installation");
    Table = http::Build(K.get());
    guide_ = mediamtx + "/guide.xml";
    Result<std::string> hash = models::HashPassword("password");
    Must(hash.ok(), "hash");
    hash_ = *hash;
    Seed();
  }

  // Everything back to the seeded rows, with the same ids.
  void Seed() {
    const models::Q& q = App->Q;
    Must(!q.WipeAllData(), "wipe");
    models::Attrs u;
    u.Set("name", "Ann").Set("email", "ann@example.test").Set("password", hash_);
    Result<std::optional<models::User>> user = models::CreateUser(q, u);
    Must(user.ok() && user->has_value(), "user");
    Result<models::NewToken> t = models::CreateToken(q, **user, "fuzz");
    Must(t.ok(), "token");
    Bearer = "Bearer " + t->PlainTextToken;
    // A slug holding "--", which no derived slug has, so a derived slug can
    // never collide with a seeded one.
    models::Attrs ch;
    ch.Set("name", "Seed").Set("slug", "seed--one").Set("source_type", 2)
        .Set("source_url", std::string("rtsp://127.0.0.1:9/x")).Set("stream_key", "key-seed-one")
        .Set("epg_id", "seed.tv").Set("dvr_enabled", true);
    Result<std::optional<models::Channel>> channel = models::CreateChannel(q, ch);
    Must(channel.ok() && channel->has_value(), "channel");
    models::Attrs p;
    p.Set("name", "HD").Set("suffix", "hd").Set("video_codec", 2).Set("video_bitrate_kbps", 2000)
        .Set("preset", "veryfast").Set("audio_codec", 2).Set("audio_bitrate_kbps", 128);
    Result<std::optional<models::TranscodeProfile>> profile = models::CreateTranscodeProfile(q, p);
    Must(profile.ok() && profile->has_value(), "profile");
    Must(q.Exec("INSERT INTO channel_transcode_profile (channel_id, transcode_profile_id) VALUES (?, ?)",
                {(*channel)->ID, (*profile)->ID})
             .ok(),
         "profile link");
    models::Attrs b;
    b.Set("name", "Sports");
    Result<int64_t> bouquet = models::CreateBouquet(q, b);
    Must(bouquet.ok(), "bouquet");
    Must(q.Exec("INSERT INTO bouquet_channel (bouquet_id, channel_id) VALUES (?, ?)", {*bouquet, (*channel)->ID})
             .ok(),
         "bouquet link");
    models::Attrs l;
    l.Set("name", "Front desk").Set("token", "LineAbcdefgh0123456789");
    Result<std::optional<models::AccessToken>> line = models::CreateAccessToken(q, l);
    Must(line.ok() && line->has_value(), "line");
    Must(q.Exec("INSERT INTO access_token_bouquet (access_token_id, bouquet_id) VALUES (?, ?)",
                {(*line)->ID, *bouquet})
             .ok(),
         "line link");
    Must(q.Exec("INSERT INTO epg_sources (name, url, is_enabled, programmes_count, channels_matched) "
                "VALUES (?, ?, ?, 0, 0)",
                {std::string("Guide"), guide_, true})
             .ok(),
         "source");
    // Written behind the modules' backs: nothing the decisions kept is fresh.
    App->Catalogue.Bump();
  }

  std::unique_ptr<app::App> App;
  std::unique_ptr<kernel::Kernel> K;
  std::shared_ptr<http::Routes> Table;
  std::string Bearer;

 private:
  std::string guide_;
  std::string hash_;  // of "password"
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  World& w = TheWorld();
  const Route& route = Routes()[data[0] % Routes().size()];
  // Every seeded row has id 1; 2 names none.
  const std::string id = data[1] % 2 == 0 ? "1" : "2";
  std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string path = route.path;
  if (size_t at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, id);
  const bool query = std::string_view(route.method) == "GET";
  if (query && rest.find_first_of(" #\r\n") != std::string::npos) return 0;  // not a request target
  httpd::Request r = httpd::NewRequest(route.method, query ? path + "?" + rest : path, query ? "" : rest);
  r.RemoteAddr = "127.0.0.1:40000";
  r.Host = "127.0.0.1";
  r.Header.Set("Accept", "application/json");
  r.Header.Set("Authorization", w.Bearer);
  if (!query) r.Header.Set("Content-Type", "application/json");
  httpd::ResponseRecorder rec;
  w.Table->Serve(rec, r);
  if (rec.Code == 500) {  // 502 is an outside service failing, as it must here
    std::fprintf(stderr, "%s %s -> %d %s\n", route.method, path.c_str(), rec.Code, rec.Body.c_str());
    std::abort();
  }
  if (!query) w.Seed();
  return 0;
}
