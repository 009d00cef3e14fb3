#ifndef VEKPLANE_MODULES_STREAM_TESTENV_H_
#define VEKPLANE_MODULES_STREAM_TESTENV_H_

// Test helper (header-only; for this package's *_test.cpp files): a stream
// module over a migrated App of either dialect (with the real event
// module, settings store and Telegram notifier), talking to the MediaMTX
// stand-in in its "like MediaMTX" mode, with the clock held at a settable
// fake time, and row makers for channels and transcode profiles.
//
//   class SyncTest : public stream::testenv::StreamTest {};
//   INSTANTIATE_TEST_SUITE_P(Dialects, SyncTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/testapp.h"
#include "clock/clock.h"
#include "dbx/testdb.h"
#include "fakes/mediamtx/fake_mediamtx.h"
#include "models/attrs.h"
#include "models/channel.h"
#include "modules/event/module.h"
#include "modules/integration/module.h"
#include "modules/setting/settings.h"
#include "modules/stream/module.h"
#include "modules/stream/teststack.h"
#include "services/mediamtx.h"
#include "services/telegram.h"
#include "testing/testing.h"
#include "testing/ok.h"

namespace vekplane::modules::stream::testenv {

using Env = testapp::Env;

inline Time T0() { return Time::FromCivil(base::Civil{2026, 3, 1, 12, 0, 0, 0}); }

class StreamTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The environment on top of the fake's address; override to add keys.
  virtual Env Environment() { return {}; }

  void SetUp() override {
    fake_.SetMode(fakes::FakeMediaMtx::Mode::kLikeMediaMtx);
    Env env = Environment();
    env["MEDIAMTX_API_URL"] = fake_.URL();
    env["MEDIAMTX_PLAYBACK_URL"] = fake_.URL();
    env.try_emplace("MEDIAMTX_TIMEOUT", "3");
    env.try_emplace("CACHE_STORE", "memory");
    app_ = testapp::NewMigrated(GetParam(), env);
    ASSERT_NE(app_, nullptr);
    stack_ = std::make_unique<StreamStack>(app_.get());
  }

  void TearDown() override {
    stack_.reset();
    if (app_) (void)app_->Close();
  }

  // A channel row: push by default, named and slugged `slug`, `extra`
  // columns on top. Returns the stored record (profiles not loaded).
  models::Channel NewChannel(const std::string& slug, models::Attrs extra = {}) {
    if (!extra.Has("name")) extra.Set("name", slug);
    if (!extra.Has("source_type")) extra.Set("source_type", 1);
    extra.Set("slug", slug).Set("stream_key", "key-" + slug);
    Result<std::optional<models::Channel>> c = models::CreateChannel(app_->Q, extra);
    EXPECT_TRUE(c.ok() && c->has_value()) << (c.ok() ? "not found" : c.error().Message());
    return c.ok() && c->has_value() ? **c : models::Channel{};
  }
  int64_t NewProfile(const std::string& suffix, int64_t bitrate = 2500) {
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
  models::Channel Fresh(int64_t id) {
    Result<std::optional<models::Channel>> c = models::FreshChannel(app_->Q, id);
    EXPECT_TRUE(c.ok() && c->has_value());
    return c.ok() && c->has_value() ? **c : models::Channel{};
  }

  clock::ScopedFakeTime time_{T0()};
  fakes::FakeMediaMtx fake_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<StreamStack> stack_;
};

}  // namespace vekplane::modules::stream::testenv

#endif  // VEKPLANE_MODULES_STREAM_TESTENV_H_
