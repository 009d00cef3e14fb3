// First-run installation and panel reset on SQLite and PostgreSQL, over a
// migrated App with the real user, transcode-profile, settings and stream
// modules and the MediaMTX stand-in.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "app/testapp.h"
#include "dbx/testdb.h"
#include "fakes/mediamtx/fake_mediamtx.h"
#include "httpx/errors.h"
#include "models/channel.h"
#include "models/event.h"
#include "models/transcode_profile.h"
#include "models/user.h"
#include "modules/install/module.h"
#include "modules/stream/teststack.h"
#include "modules/transcodeprofile/module.h"
#include "modules/user/module.h"
#include "testing/ok.h"

namespace vekplane::modules::install {
namespace {

namespace fs = std::filesystem;

// Turns an error into one comparable string: empty for no error, "status message" for an
// HTTPError, and "error: ..." for anything else.
std::string RefusalOf(const Error& err) {
  if (!err) return "";
  if (const httpx::HTTPError* h = err.As<httpx::HTTPError>())
    return std::to_string(h->Status) + " " + h->Message;
  return "error: " + err.Message();
}

// Makes an administrator named "Admin" with a fixed password. Presets are passed as given, without
// the removal of repeats that InstallDataFromWeb does, and the panel name is absent unless given.
InstallData Form(const std::string& email, std::vector<std::string> presets,
                 std::optional<std::string> panel = std::nullopt) {
  return InstallData{{"Admin", email, "a-long-password"}, std::move(panel), std::move(presets)};
}

// The stack over a migrated App; `storeKind` names the cache and session
// stores ("memory" or "database"), `mediamtxURL` overrides the stand-in.
class Fixture {
 public:
  // Both MediaMTX URLs point at the same target. Four bcrypt rounds keep password hashing fast.
  // The stream stack is built first because the profile and install modules take its stream and
  // settings modules. If the App cannot be made, m_ stays null, and SetUp checks for that.
  Fixture(const std::string& dialect, const std::string& storeKind,
          const std::string& mediamtxURL = "") {
    fake_.SetMode(fakes::FakeMediaMtx::Mode::kLikeMediaMtx);
    const std::string url = mediamtxURL.empty() ? fake_.URL() : mediamtxURL;
    app_ = testapp::NewMigrated(dialect, {{"CACHE_STORE", storeKind},
                                          {"SESSION_DRIVER", storeKind},
                                          {"BCRYPT_ROUNDS", "4"},
                                          {"MEDIAMTX_API_URL", url},
                                          {"MEDIAMTX_PLAYBACK_URL", url},
                                          {"MEDIAMTX_TIMEOUT", "2"}});
    if (!app_) return;
    stack_ = std::make_unique<stream::StreamStack>(app_.get());
    users_ = user::New(app_.get());
    profiles_ = transcodeprofile::New(app_.get(), stack_->stream.get());
    m_ = New(app_.get(), users_.get(), profiles_.get(), stack_->settings.get(),
             stack_->stream.get());
  }
  // Modules are destroyed before the modules they point at, and the App is closed last; the Close
  // result is ignored.
  ~Fixture() {
    m_.reset();
    profiles_.reset();
    users_.reset();
    stack_.reset();
    if (app_) (void)app_->Close();
  }

  // The argument is appended after FROM, so callers can pass a table with a WHERE clause. It
  // returns -1 when the count fails.
  int64_t Count(const std::string& table) {
    Result<int64_t> n = app_->Q.Count("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(n.ok()) << table << ": " << (n.ok() ? "" : n.error().Message());
    return n.value_or(-1);
  }
  // Returns the first page, up to 100 profiles. The tests' index checks rely on the order the
  // listing returns.
  std::vector<models::TranscodeProfile> Profiles() {
    Result<models::Page<models::TranscodeProfile>> p =
        models::ListTranscodeProfiles(app_->Q, "", 1, 100);
    EXPECT_TRUE(p.ok());
    return p.ok() ? p->Items : std::vector<models::TranscodeProfile>{};
  }
  models::Channel NewChannel(const std::string& slug) {
    models::Attrs a;
    a.Set("name", slug).Set("slug", slug).Set("source_type", 1).Set("stream_key", "k-" + slug);
    Result<std::optional<models::Channel>> c = models::CreateChannel(app_->Q, a);
    EXPECT_TRUE(c.ok() && c->has_value());
    return c.ok() && c->has_value() ? **c : models::Channel{};
  }

  fakes::FakeMediaMtx fake_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<stream::StreamStack> stack_;
  std::unique_ptr<user::Module> users_;
  std::unique_ptr<transcodeprofile::Module> profiles_;
  std::unique_ptr<Module> m_;
};

// ---- presets and the form ----

TEST(Presets, TheFiveRowsByteForByte) {
  TranscodeProfilePresets p;
  std::vector<Preset> all = p.All();
  ASSERT_EQ(all.size(), 5u);
  const std::vector<std::tuple<std::string, std::string, std::string, int64_t, int64_t, int64_t,
                               bool>>
      want = {
          {"1080p", "1080p Full HD", "1920\xC3\x97" "1080 \xC2\xB7 4.5 Mb/s", 1080, 4500, 160, false},
          {"720p", "720p HD", "1280\xC3\x97" "720 \xC2\xB7 2.5 Mb/s", 720, 2500, 128, true},
          {"480p", "480p SD", "854\xC3\x97" "480 \xC2\xB7 1.2 Mb/s", 480, 1200, 96, true},
          {"360p", "360p", "640\xC3\x97" "360 \xC2\xB7 700 kb/s", 360, 700, 96, true},
          {"240p", "240p", "426\xC3\x97" "240 \xC2\xB7 350 kb/s", 240, 350, 64, false},
      };
  for (size_t i = 0; i < all.size(); ++i) {
    const Preset& r = all[i];
    EXPECT_EQ(std::tie(r.Key, r.Name, r.Label, r.Height, r.VideoBitrateKbps, r.AudioBitrateKbps,
                       r.Default),
              want[i]);
  }
  EXPECT_EQ(p.Keys(), (std::vector<std::string>{"1080p", "720p", "480p", "360p", "240p"}));
  // DefaultKeys holds only the rows marked Default, in table order.
  EXPECT_EQ(p.DefaultKeys(), (std::vector<std::string>{"720p", "480p", "360p"}));

  transcodeprofile::CreateTranscodeProfileData d = p.ToCreateData("480p");
  EXPECT_EQ(d.Name, "480p SD");
  EXPECT_EQ(d.Suffix, "480p");
  EXPECT_EQ(d.VideoCodec, 2);
  EXPECT_FALSE(d.Width);
  EXPECT_EQ(d.Height, 480);
  EXPECT_EQ(d.VideoBitrateKbps, 1200);
  EXPECT_FALSE(d.Fps);
  EXPECT_EQ(d.Preset, "veryfast");
  EXPECT_EQ(d.AudioCodec, 2);
  EXPECT_EQ(d.AudioBitrateKbps, 96);
  EXPECT_FALSE(d.ExtraArgs);
  transcodeprofile::CreateTranscodeProfileData none = p.ToCreateData("4k");
  EXPECT_TRUE(none.Name.empty() && none.Suffix.empty() && none.Preset.empty());
  EXPECT_EQ(none.VideoBitrateKbps, 0);
}

// Here 720p, 240p, 720p becomes 720p, 240p. The e-mail is trimmed and lower-cased, and the panel
// name is trimmed. A null or blank panel name leaves it absent.
TEST(InstallForm, FromWeb) {
  httpx::Validated v;
  v.Set("name", Value("Ada"));
  v.Set("email", Value(" Ada@EXAMPLE.com "));
  v.Set("password", Value("pw"));
  v.Set("profiles", Value(List{Value("720p"), Value("240p"), Value("720p")}));
  v.Set("panel_name", Value("  My Relay "));
  InstallData d = InstallDataFromWeb(v);
  EXPECT_EQ(d.Admin.Email, "ada@example.com");
  EXPECT_EQ(d.ProfilePresets, (std::vector<std::string>{"720p", "240p"}));
  EXPECT_EQ(d.PanelName, "My Relay");
  v.Set("panel_name", Value(nullptr));
  EXPECT_FALSE(InstallDataFromWeb(v).PanelName);
  v.Set("panel_name", Value("   "));
  EXPECT_FALSE(InstallDataFromWeb(v).PanelName);
}

// ---- installation ----

class InstallTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    f_ = std::make_unique<Fixture>(GetParam(), "memory");
    ASSERT_TRUE(f_->m_);
  }
  std::unique_ptr<Fixture> f_;
};

// The form gives 720p and 240p, and a pushed 720p reaches the action. That repeat is skipped
// because the first 720p, inserted earlier in the same transaction, already holds the suffix, so
// two profiles are made. Requests are cleared first to show that installing sends nothing to
// MediaMTX.
TEST_P(InstallTest, RepeatedPresetsGiveTwoProfilesAndNoSyncNoEvent) {
  Result<InstallStatusData> before = f_->m_->GetInstallStatus.Execute();
  ASSERT_TRUE(before.ok());
  EXPECT_TRUE(before->NeedsInstallation());
  f_->fake_.ClearRequests();

  // Through the form, with a blank panel name.
  httpx::Validated form;
  form.Set("name", Value("Admin"));
  form.Set("email", Value("Ada@Example.com"));
  form.Set("password", Value("a-long-password"));
  form.Set("profiles", Value(List{Value("720p"), Value("720p"), Value("240p")}));
  form.Set("panel_name", Value("   "));
  InstallData data = InstallDataFromWeb(form);
  data.ProfilePresets.push_back("720p");  // a repeat that reaches the action
  Result<models::User> admin = f_->m_->Install.Execute(data);
  ASSERT_TRUE(admin.ok()) << admin.error().Message();
  EXPECT_EQ(admin->Email, "ada@example.com");
  // The stored password is a hash that CheckPassword accepts for the plain text.
  EXPECT_TRUE(models::CheckPassword("a-long-password", admin->Password));

  std::vector<models::TranscodeProfile> p = f_->Profiles();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].Name, "720p HD");
  EXPECT_EQ(p[0].Suffix, "720p");
  EXPECT_EQ(p[0].Height, 720);
  EXPECT_EQ(p[0].VideoBitrateKbps, 2500);
  EXPECT_EQ(p[0].AudioBitrateKbps, 128);
  EXPECT_EQ(p[1].Name, "240p");
  EXPECT_EQ(p[1].Suffix, "240p");
  EXPECT_EQ(f_->Count("settings WHERE key = 'panel_name'"), 0) << "a blank name is not stored";
  EXPECT_TRUE(f_->fake_.Requests().empty()) << "the installation does not touch MediaMTX";
  EXPECT_EQ(f_->Count("events"), 0);

  Result<InstallStatusData> after = f_->m_->GetInstallStatus.Execute();
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->NeedsInstallation());
  EXPECT_TRUE(after->HasTranscodeProfiles);
}

// A profile with suffix 480p exists before installing, so of the defaults 720p, 480p and 360p,
// 480p is skipped. The user's row keeps its own name and bitrate of 999.
TEST_P(InstallTest, AnExistingSuffixIsSkipped) {
  models::Attrs mine;
  mine.Set("name", "My 480").Set("suffix", "480p").Set("video_bitrate_kbps", 999);
  ASSERT_TRUE(f_->app_->Q.Insert("transcode_profiles", mine).ok());
  TranscodeProfilePresets presets;
  ASSERT_TRUE(f_->m_->Install.Execute(Form("ada@example.com", presets.DefaultKeys())).ok());
  std::vector<models::TranscodeProfile> p = f_->Profiles();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].Name, "720p HD");
  EXPECT_EQ(p[1].Name, "My 480");
  EXPECT_EQ(p[1].VideoBitrateKbps, 999);
  EXPECT_EQ(p[2].Name, "360p");
}

// Reading first puts the setting in the cache. The install forgets the settings cache after its
// commit, so the next read shows the new name.
TEST_P(InstallTest, PanelNameIsStoredAndReadAtOnce) {
  const std::string old = f_->stack_->settings->GetString("panel_name");  // now cached
  ASSERT_TRUE(f_->m_->Install.Execute(Form("ada@example.com", {}, "Night Relay")).ok());
  EXPECT_NE(old, "Night Relay");
  EXPECT_EQ(f_->stack_->settings->GetString("panel_name"), "Night Relay");
}

// The refused form adds no user and none of its presets.
TEST_P(InstallTest, ASecondInstallIsRefused) {
  ASSERT_TRUE(f_->m_->Install.Execute(Form("ada@example.com", {"720p"})).ok());
  Result<models::User> again = f_->m_->Install.Execute(Form("eve@example.com", {"240p"}));
  EXPECT_EQ(RefusalOf(again.error()), "403 The panel is already installed");
  EXPECT_EQ(f_->Count("users"), 1);
  EXPECT_EQ(f_->Count("transcode_profiles"), 1) << "the refused form added nothing";
}

// The tables are emptied each round, and the barrier releases both threads together. Exactly one
// install must win and the other must get the 403, which shows the existence check sits behind the
// lock. Both results start as "not run" errors so a thread that never assigns one cannot pass.
TEST_P(InstallTest, TwoFormsAtOnceInstallOnce) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    ASSERT_OK(f_->app_->Q.Exec("DELETE FROM users").error());
    ASSERT_OK(f_->app_->Q.Exec("DELETE FROM transcode_profiles").error());
    std::barrier start(2);
    Result<models::User> a = Error("not run"), b = Error("not run");
    std::thread ta([&] {
      start.arrive_and_wait();
      a = f_->m_->Install.Execute(Form("a@example.com", {"720p"}));
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      b = f_->m_->Install.Execute(Form("b@example.com", {"720p"}));
    });
    ta.join();
    tb.join();
    EXPECT_EQ(f_->Count("users"), 1);
    EXPECT_NE(a.ok(), b.ok());
    EXPECT_EQ(RefusalOf(a.ok() ? b.error() : a.error()), "403 The panel is already installed");
  }
}

// With settings dropped, the panel-name write fails last, after the user and profiles were
// inserted. The rollback must remove those rows too, and the error passes up without becoming an
// HTTP refusal.
TEST_P(InstallTest, AFailureInsideTheTransactionLeavesNothing) {
  ASSERT_OK(f_->app_->Q.Exec("DROP TABLE settings").error());
  Result<models::User> r =
      f_->m_->Install.Execute(Form("ada@example.com", {"720p", "480p"}, "Broken"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().As<httpx::HTTPError>(), nullptr) << "the database's error, passed up";
  EXPECT_EQ(f_->Count("users"), 0);
  EXPECT_EQ(f_->Count("transcode_profiles"), 0);
}

INSTANTIATE_TEST_SUITE_P(Dialects, InstallTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

// ---- reset ----

// (dialect, kind of cache and session store)
class ResetTest : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {
 protected:
  // The parameter pairs a dialect with the kind of cache and session store.
  void SetUp() override {
    f_ = std::make_unique<Fixture>(std::get<0>(GetParam()), std::get<1>(GetParam()));
    ASSERT_TRUE(f_->m_);
  }

  // An installed panel with channels on MediaMTX, tokens, events,
  // settings, a saved session, a cache entry and watermark images.
  void Populate() {
    // Installs with one preset and panel name "P", then adds a token, two channels (news linked to
    // the first profile), and a sync so the fake holds paths. Also added are an event, a session
    // under kSession, a cache entry, a watermark file, and keep.txt beside the watermark folder.
    Result<models::User> admin = f_->m_->Install.Execute(Form("ada@example.com", {"720p"}, "P"));
    ASSERT_TRUE(admin.ok());
    ASSERT_TRUE(models::CreateToken(f_->app_->Q, *admin, "admin-ui").ok());
    models::Channel a = f_->NewChannel("news");
    f_->NewChannel("sport");
    ASSERT_OK(models::SyncChannelProfiles(f_->app_->Q, a.ID, {f_->Profiles()[0].ID}));
    ASSERT_TRUE(f_->stack_->stream->SyncAllChannels.Execute().ok());
    ASSERT_FALSE(f_->fake_.Paths().empty());
    (void)f_->stack_->events->RecordEvent.Execute(enums::EventLevel::kInfo, "x", "y");
    ASSERT_OK(f_->app_->Sessions->Store->Write(kSession, Map{{"k", Value("v")}}, admin->ID,
                                                  "127.0.0.1", "test"));
    ASSERT_TRUE(f_->app_->Sessions->Store->Read(kSession).has_value());
    ASSERT_OK(f_->app_->Cache->Put("some:key", Value(1), std::chrono::seconds(0)));

    fs::create_directories(Watermarks());
    std::ofstream(Watermarks() + "/1.png") << "png";
    std::ofstream(f_->app_->Storage("app/private/keep.txt")) << "keep";
  }
  // This is the folder the reset should remove; keep.txt sits next to it, in app/private.
  std::string Watermarks() { return f_->app_->Storage("app/private/watermarks"); }

  static constexpr std::string_view kSession = "0123456789012345678901234567890123456789";
  std::unique_ptr<Fixture> f_;
};

// Every listed table must be empty while the migrations stay. The session, cache entry and
// watermark folder go, keep.txt stays, and the fake holds no paths. New users and channels get ID
// 1 again, so the wipe also restarts the ID counters.
TEST_P(ResetTest, EverythingGoesButTheSchema) {
  Populate();
  const int64_t migrations = f_->Count("migrations");
  ASSERT_GT(migrations, 0);

  ASSERT_OK(f_->m_->ResetPanel.Execute());

  for (const char* t :
       {"access_token_bouquet", "bouquet_channel", "channel_transcode_profile", "epg_programmes",
        "epg_sources", "stats_samples", "events", "webhook_endpoints", "integration_keys",
        "server_updates", "access_tokens", "bouquets", "channels", "transcode_profiles",
        "personal_access_tokens", "sessions", "password_reset_tokens", "users", "jobs",
        "job_batches", "failed_jobs", "cache_locks", "cache", "settings"}) {
    EXPECT_EQ(f_->Count(t), 0) << t;
  }
  EXPECT_EQ(f_->Count("migrations"), migrations);
  EXPECT_FALSE(f_->app_->Sessions->Store->Read(kSession).has_value());
  EXPECT_FALSE(f_->app_->Cache->Has("some:key"));
  EXPECT_FALSE(fs::exists(Watermarks()));
  EXPECT_TRUE(fs::exists(f_->app_->Storage("app/private/keep.txt")));
  EXPECT_TRUE(f_->fake_.Paths().empty()) << "the channels' paths are deleted from MediaMTX";

  Result<InstallStatusData> s = f_->m_->GetInstallStatus.Execute();
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->NeedsInstallation());
  Result<models::User> u = f_->users_->CreateUser.Execute({"New", "new@example.com", "pw"});
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->ID, 1);
  EXPECT_EQ(f_->NewChannel("again").ID, 1);
}

// Every dialect runs against both store kinds, and each instance is named "dialect_store".
INSTANTIATE_TEST_SUITE_P(
    DialectsAndStores, ResetTest,
    ::testing::Combine(dbx::testdb::Dialects(), ::testing::Values("memory", "database")),
    [](const ::testing::TestParamInfo<std::tuple<std::string, std::string>>& info) {
      return std::get<0>(info.param) + "_" + std::get<1>(info.param);
    });

class ResetUnreachableTest : public ::testing::TestWithParam<std::string> {};

// The inner fake is destroyed with its scope, so its URL points at nothing listening. The reset
// must still succeed and wipe users, and write exactly one dated line to stderr matching the
// pattern.
TEST_P(ResetUnreachableTest, SucceedsAndLogsTheDatedLine) {
  std::string closed;
  {
    fakes::FakeMediaMtx gone;
    closed = gone.URL();
  }
  Fixture f(GetParam(), "memory", closed);
  ASSERT_TRUE(f.m_);
  ASSERT_TRUE(f.m_->Install.Execute(Form("ada@example.com", {})).ok());
  f.NewChannel("news");

  ::testing::internal::CaptureStderr();
  Error err = f.m_->ResetPanel.Execute();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_OK(err) << err.Message();
  EXPECT_EQ(f.Count("users"), 0);
  EXPECT_TRUE(RE2::FullMatch(
      logged, R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} reset: MediaMTX paths not removed: [^\n]+\n)"))
      << logged;
}

INSTANTIATE_TEST_SUITE_P(Dialects, ResetUnreachableTest, dbx::testdb::Dialects(),
                         dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::modules::install
