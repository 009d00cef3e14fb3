#ifndef VEKPLANE_MODULES_STREAMAUTH_TESTENV_H_
#define VEKPLANE_MODULES_STREAMAUTH_TESTENV_H_

// Test and benchmark helper (header-only): the stream-authorisation module
// over a migrated App of either dialect and either cache store, wired as the
// kernel wires it (stream module and collaborators, the channel and
// access-token modules, the viewer tracker), with row makers for channels,
// profiles, bouquets and tokens. The MediaMTX stand-in only answers the
// stream module's calls; the decisions never reach it.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/testapp.h"
#include "fakes/mediamtx/fake_mediamtx.h"
#include "models/access_token.h"
#include "models/attrs.h"
#include "models/channel.h"
#include "modules/accesstoken/module.h"
#include "modules/channel/module.h"
#include "modules/stream/teststack.h"
#include "modules/streamauth/module.h"

namespace vekplane::modules::streamauth::testenv {

struct Stack {
  // `cacheStore` is "memory" or "database". Null members when boot fails;
  // Error() then tells why.
  Stack(const std::string& dialect, const std::string& cacheStore, testapp::Env env = {}) {
    env["MEDIAMTX_API_URL"] = fake.URL();
    env["MEDIAMTX_PLAYBACK_URL"] = fake.URL();
    env["CACHE_STORE"] = cacheStore;
    env.try_emplace("STREAM_PUBLIC_URL", "https://tv.example");
    Result<std::unique_ptr<app::App>> a = app::New(testapp::Config(dialect, env));
    if (!a.ok()) {
      error = a.error().Message();
      return;
    }
    app = std::move(a).value();
    if (Result<std::vector<std::string>> m = app->Migrate(); !m.ok()) {
      error = m.error().Message();
      return;
    }
    base = std::make_unique<stream::StreamStack>(app.get());
    channels = channel::New(app.get(), base->stream.get(), base->events.get());
    tokens = accesstoken::New(app.get(), base->events.get());
    auth = New(app.get(), channels.get(), tokens.get(), base->tracker.get());
  }
  ~Stack() {
    auth.reset();
    tokens.reset();
    channels.reset();
    base.reset();
    if (app) (void)app->Close();
  }

  // A push channel named and slugged `slug`, enabled, key "key-<slug>".
  int64_t Channel(const std::string& slug, models::Attrs extra = {}) {
    if (!extra.Has("name")) extra.Set("name", slug);
    if (!extra.Has("source_type")) extra.Set("source_type", 1);
    if (!extra.Has("is_enabled")) extra.Set("is_enabled", true);
    if (!extra.Has("stream_key")) extra.Set("stream_key", "key-" + slug);
    extra.Set("slug", slug);
    return Insert("channels", extra);
  }
  int64_t Profile(const std::string& suffix, int64_t bitrate) {
    models::Attrs a;
    a.Set("name", suffix).Set("suffix", suffix).Set("video_bitrate_kbps", bitrate);
    return Insert("transcode_profiles", a);
  }
  void LinkProfiles(int64_t channel, const std::vector<int64_t>& profiles) {
    if (Error e = models::SyncChannelProfiles(app->Q, channel, profiles)) Fail(e.Message());
  }
  int64_t Bouquet(const std::string& name, const std::vector<int64_t>& channelIDs) {
    models::Attrs a;
    a.Set("name", name);
    int64_t id = Insert("bouquets", a);
    for (int64_t c : channelIDs) {
      if (!app->Q.Exec("INSERT INTO bouquet_channel (bouquet_id, channel_id) VALUES (?, ?)", {id, c}).ok()) {
        Fail("bouquet link");
      }
    }
    return id;
  }
  int64_t Token(const std::string& text, const std::vector<int64_t>& bouquets, models::Attrs extra = {}) {
    extra.Set("name", "line " + text).Set("token", text);
    int64_t id = Insert("access_tokens", extra);
    if (Error e = models::SyncAccessTokenBouquets(app->Q, id, bouquets)) Fail(e.Message());
    return id;
  }

  int64_t Insert(std::string_view table, models::Attrs& a) {
    Result<int64_t> id = app->Q.Insert(table, a);
    if (!id.ok()) Fail(std::string(table) + ": " + id.error().Message());
    return id.value_or(0);
  }
  [[noreturn]] static void Fail(const std::string& what) {
    std::fprintf(stderr, "streamauth testenv: %s\n", what.c_str());
    std::abort();
  }

  fakes::FakeMediaMtx fake;
  std::string error;
  std::unique_ptr<app::App> app;
  std::unique_ptr<stream::StreamStack> base;
  std::unique_ptr<channel::Module> channels;
  std::unique_ptr<accesstoken::Module> tokens;
  std::unique_ptr<Module> auth;
};

}  // namespace vekplane::modules::streamauth::testenv

#endif  // VEKPLANE_MODULES_STREAMAUTH_TESTENV_H_
