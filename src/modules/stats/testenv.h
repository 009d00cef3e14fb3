#ifndef VEKPLANE_MODULES_STATS_TESTENV_H_
#define VEKPLANE_MODULES_STATS_TESTENV_H_

// Test helper (header-only; for this package's *_test.cpp files): the
// statistics module with every real collaborator over a migrated App of
// either dialect: the stream module talking to the MediaMTX stand-in, the
// host-resources module reading a fixture folder as /proc, the event
// module, the settings store and the Telegram notifier sending to a
// receiver on 127.0.0.1. The clock is held at a settable fake time.
//
//   class TickTest : public stats::testenv::StatsTest {};
//   INSTANTIATE_TEST_SUITE_P(Dialects, TickTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/testapp.h"
#include "base/text.h"
#include "clock/clock.h"
#include "dbx/testdb.h"
#include "fakes/mediamtx/fake_mediamtx.h"
#include "models/attrs.h"
#include "models/channel.h"
#include "modules/event/module.h"
#include "modules/integration/module.h"
#include "modules/integration/testreceiver.h"
#include "modules/server/module.h"
#include "modules/setting/settings.h"
#include "modules/stats/module.h"
#include "modules/stream/module.h"
#include "modules/stream/teststack.h"
#include "modules/streamauth/support/tracker.h"
#include "services/mediamtx.h"
#include "services/telegram.h"
#include "testing/testing.h"
#include "testing/ok.h"

namespace vekplane::modules::stats::testenv {

using Env = testapp::Env;

inline Time T0() { return Time::FromCivil(base::Civil{2026, 3, 1, 12, 0, 0, 0}); }

class StatsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    Env env;
    env["MEDIAMTX_API_URL"] = fake_.URL();
    env["MEDIAMTX_PLAYBACK_URL"] = fake_.URL();
    env["MEDIAMTX_TIMEOUT"] = "3";
    env["CACHE_STORE"] = "memory";
    env["APP_KEY"] = "stats test key";
    env["TELEGRAM_API_URL"] = telegram_api_.URL("/ok");
    env["STORAGE_PATH"] = vekplane::testing::TempDir();
    env["STREAM_RECORDINGS_DIR"] = vekplane::testing::TempDir();
    app_ = testapp::NewMigrated(GetParam(), env);
    ASSERT_NE(app_, nullptr);

    stack_ = std::make_unique<stream::StreamStack>(app_.get());
    server_ = server::New(app_.get(), stack_->stream.get());
    server_->Proc = proc_;
    WriteProc("meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
    stats_ = New(app_.get(), stack_->stream.get(), server_.get(), stack_->tracker.get(),
                 stack_->events.get(), stack_->settings.get(), stack_->telegram.get());
    stack_->stream->TrafficTotals = &stats_->GetTrafficTotals;
  }

  void TearDown() override {
    stats_.reset();
    if (app_) (void)app_->Close();
  }

  void WriteProc(const std::string& name, const std::string& content) {
    std::ofstream(proc_ + "/" + name, std::ios::binary | std::ios::trunc) << content;
  }

  // A push channel row named and slugged `slug` unless `extra` says
  // otherwise, enabled.
  models::Channel NewChannel(const std::string& slug, models::Attrs extra = {}) {
    if (!extra.Has("name")) extra.Set("name", slug);
    if (!extra.Has("source_type")) extra.Set("source_type", 1);
    if (!extra.Has("is_enabled")) extra.Set("is_enabled", true);
    extra.Set("slug", slug).Set("stream_key", "key-" + slug);
    Result<std::optional<models::Channel>> c = models::CreateChannel(app_->Q, extra);
    EXPECT_TRUE(c.ok() && c->has_value()) << (c.ok() ? "not found" : c.error().Message());
    return c.ok() && c->has_value() ? **c : models::Channel{};
  }
  int64_t NewProfile(const std::string& suffix, int64_t bitrate) {
    models::Attrs a;
    a.Set("name", suffix).Set("suffix", suffix).Set("video_bitrate_kbps", bitrate);
    Result<int64_t> id = app_->Q.Insert("transcode_profiles", a);
    EXPECT_TRUE(id.ok()) << id.error().Message();
    return id.value_or(0);
  }
  void LinkProfiles(int64_t channel, const std::vector<int64_t>& profiles) {
    Error err = models::SyncChannelProfiles(app_->Q, channel, profiles);
    EXPECT_OK(err) << err.Message();
  }

  // One path as MediaMTX lists it.
  static Value PathItem(const std::string& name, bool online, int64_t inboundBytes = 0, List readers = {}) {
    return Value(Map{{"name", Value(name)},
                     {"online", Value(online)},
                     {"available", Value(online)},
                     {"source", online ? Value(Map{{"type", Value("rtmpConn")}}) : Value()},
                     {"inboundBytes", Value(inboundBytes)},
                     {"readers", Value(std::move(readers))}});
  }
  // What MediaMTX lists from the next snapshot on; the status cache is
  // dropped so the next query asks again.
  void SetPaths(List paths, int64_t hlsOutboundBytes = 0) {
    fake_.SetItems("/v3/paths/list", std::move(paths));
    fake_.SetItems("/v3/hls/sessions/list",
                   List{Value(Map{{"id", Value("h1")}, {"outboundBytes", Value(hlsOutboundBytes)}})});
    app_->Cache->Forget("stream:status");
  }

  void EnableAlerts() {
    Error err = stack_->settings->Put(Obj({"alerts_enabled", true, "telegram_bot_token", "123:secret-token",
                                    "telegram_chat_id", "42"}));
    ASSERT_OK(err) << err.Message();
  }

  // The texts sent to the Bot API, in order.
  std::vector<std::string> TelegramTexts() {
    std::vector<std::string> out;
    for (const testreceiver::Delivery& d : telegram_api_.Seen()) {
      for (const std::string& pair : base::Split(d.body, "&")) {
        if (!pair.starts_with("text=")) continue;
        Result<std::string> t = base::Unescape(pair.substr(5), true);
        out.push_back(t.ok() ? *t : "<bad escape>");
      }
    }
    return out;
  }

  Result<std::optional<models::StatsSample>> Tick() { return stats_->RecordStatsSample.Execute(); }

  clock::ScopedFakeTime time_{T0()};
  fakes::FakeMediaMtx fake_;
  testreceiver::Receiver telegram_api_;
  std::string proc_ = vekplane::testing::TempDir();
  std::unique_ptr<app::App> app_;
  std::unique_ptr<stream::StreamStack> stack_;
  std::unique_ptr<server::Module> server_;
  std::unique_ptr<Module> stats_;
};

}  // namespace vekplane::modules::stats::testenv

#endif  // VEKPLANE_MODULES_STATS_TESTENV_H_
