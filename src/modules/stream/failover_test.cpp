/*
 * Integration tests for failover, run once against each database dialect. Channels are created in
 * the test store, and Tick feeds EvaluateFailover a hand-built status snapshot while the fake
 * clock advances between ticks. BotAPI is a local HTTP server standing in for the Telegram
 * endpoint, so alert texts and request paths can be checked. fake_ holds the path configurations
 * the switches write. The tests cover the switch and restore timers, channels that must not be
 * evaluated, manual switches and on-demand ingests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/text.h"
#include "httpd/test_server.h"
#include "models/event.h"
#include "modules/setting/settings.h"
#include "modules/stream/module.h"
#include "modules/stream/testenv.h"
#include "testing/ok.h"

namespace vekplane::modules::stream {
namespace {

using namespace std::chrono_literals;

// The Bot API stand-in: records the "text" field of every sendMessage.
class BotAPI {
 public:
  // Reads at most 1 MiB of the form body and keeps the URL-unescaped value of its text= field, or
  // "?" when unescaping fails. A request without the field is recorded as an empty string.
  BotAPI()
      : server_([this](httpd::ResponseWriter& w, httpd::Request& r) {
          Result<std::string> body = httpd::ReadAll(*r.Body, 1 << 20);
          std::string text;
          for (const std::string& pair : base::Split(body.ok() ? *body : "", "&")) {
            if (pair.starts_with("text=")) text = base::Unescape(pair.substr(5), true).value_or("?");
          }
          {
            // Paths and texts are appended together under the lock, so the two lists stay aligned.
            std::lock_guard<std::mutex> lock(mu_);
            paths_.push_back(r.Path);
            texts_.push_back(text);
          }
          w.WriteHeader(200);
          (void)w.Write(R"({"ok":true})");
        }) {}
  std::string URL() const { return server_.URL(); }
  // Returns a copy taken under mu_, so the test can read it while the handler may still append.
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_;
  }
  std::vector<std::string> Paths() {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;  // guarded by mu_
  std::vector<std::string> texts_;  // guarded by mu_
  // Declared last, so it is constructed after mu_ and the vectors its handler touches and
  // destroyed before them.
  httpd::TestServer server_;
};

class FailoverTest : public testenv::StreamTest {
 protected:
  testenv::Env Environment() override { return {{"TELEGRAM_API_URL", bot_.URL()}}; }

  void AlertsOn() {
    // Alerts need all three settings. The token becomes part of the request path, as
    // /bot123:abc/sendMessage shows below.
    Error err = stack_->settings->Put(Obj({"alerts_enabled", true, "telegram_bot_token", "123:abc", "telegram_chat_id", "-42"}));
    ASSERT_OK(err) << err.Message();
  }

  // A pull channel from rtsp://primary.example/news with a backup and
  // failover on; `extra` columns on top.
  models::Channel FailoverChannel(const std::string& slug, models::Attrs extra = {}) {
    // These defaults apply only when the caller left the column unset. source_type 2 and the
    // primary URL are always forced.
    if (!extra.Has("name")) extra.Set("name", "News & <Co>");
    extra.Set("source_type", 2).Set("source_url", "rtsp://primary.example/" + slug);
    if (!extra.Has("failover_enabled")) extra.Set("failover_enabled", true);
    if (!extra.Has("backup_source_url")) extra.Set("backup_source_url", "rtsp://backup.example/" + slug);
    return NewChannel(slug, extra);
  }

  // One statistics tick: every enabled channel as stored, against a
  // snapshot in which exactly `online` paths are online.
  FailoverOutcome Tick(const std::vector<std::string>& online = {}) {
    models::ChannelFilters enabled;
    enabled.Enabled = true;
    // Channels are re-read on every tick, so the timer columns written by the previous tick are
    // seen, just as in a real tick.
    Result<std::vector<models::Channel>> channels = models::Channels(app_->Q, enabled);
    EXPECT_TRUE(channels.ok());
    ServerStatusData status;
    // The server is reachable, but only the listed paths are online; any other path reads as
    // offline.
    status.Reachable = true;
    for (const std::string& name : online) {
      PathStatusData p;
      p.Name = name;
      p.Online = p.Available = true;
      status.Paths[name] = p;
      status.PathOrder.push_back(name);
    }
    // On a failed read this runs an empty evaluation, and the EXPECT above has already flagged the
    // failure.
    FailoverOutcome out = stack_->stream->EvaluateFailover.Execute(channels.value_or({}), status);
    EXPECT_OK(out.Err) << out.Err.Message();
    return out;
  }

  std::vector<models::Event> Events() {
    Result<models::Page<models::Event>> page = models::ListEvents(app_->Q, {}, 1, 100);
    EXPECT_TRUE(page.ok());
    return page.ok() ? page->Items : std::vector<models::Event>{};
  }

  BotAPI bot_;
};

// The message reports a 30 s switch threshold. The timer stamped at t0 is 15 s old on the second
// tick, and 30 s old on the third, which meets the >= test and triggers the switch.
TEST_P(FailoverTest, SwitchesToBackupAfterThePrimaryIsDownLongEnough) {
  AlertsOn();
  const int64_t id = FailoverChannel("news").ID;
  const Time t0 = testenv::T0();

  EXPECT_TRUE(Tick().Switched.empty());
  EXPECT_EQ(Fresh(id).SourceFailedSince, t0);
  time_.Advance(15s);
  EXPECT_TRUE(Tick().Switched.empty());
  EXPECT_EQ(Fresh(id).SourceFailedSince, t0);
  EXPECT_TRUE(Events().empty());
  // No probe path exists while the primary is active.
  EXPECT_FALSE(fake_.Path("probe/news"));

  time_.Advance(15s);
  EXPECT_EQ(Tick().Switched, (std::map<int64_t, std::string>{{id, "backup"}}));
  models::Channel c = Fresh(id);
  // In the stored ActiveSource, 2 is the backup and 1 the primary.
  EXPECT_EQ(c.ActiveSource, 2);
  // The switch clears both timers and stamps SourceSwitchedAt with the time of the switching tick.
  EXPECT_FALSE(c.SourceFailedSince);
  EXPECT_FALSE(c.ProbeOnlineSince);
  EXPECT_EQ(c.SourceSwitchedAt, t0.AddSeconds(30));

  std::vector<models::Event> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Level, 3);
  EXPECT_EQ(events[0].Type, "channel.failover");
  EXPECT_EQ(events[0].ChannelID, id);
  EXPECT_EQ(events[0].Message, "News & <Co> switched to backup source (primary down for 30s)");

  // The Telegram text escapes the name as HTML and starts with a warning sign, while the event
  // keeps the raw name.
  EXPECT_EQ(bot_.Texts(), (std::vector<std::string>{
                              "\u26A0\uFE0F News &amp; &lt;Co&gt; switched to backup source (primary down for 30s)"}));
  EXPECT_EQ(bot_.Paths(), (std::vector<std::string>{"/bot123:abc/sendMessage"}));

  // The ingest now pulls the backup; the probe keeps pulling the primary.
  ASSERT_TRUE(fake_.Path("probe/news"));
  EXPECT_EQ(fake_.Path("probe/news")->at("source"), Value("rtsp://primary.example/news"));
  EXPECT_EQ(fake_.Path("live/news")->at("source"), Value("rtsp://backup.example/news"));
}

// The tick at 15 s clears the timer. At 45 s the path is offline again, so a new timer is stamped
// rather than compared with the old one, and nothing switches.
TEST_P(FailoverTest, PrimaryBackInTimeClearsTheTimer) {
  const int64_t id = FailoverChannel("news").ID;
  Tick();
  ASSERT_TRUE(Fresh(id).SourceFailedSince);
  time_.Advance(15s);
  Tick({"live/news"});
  EXPECT_FALSE(Fresh(id).SourceFailedSince);
  time_.Advance(30s);
  EXPECT_TRUE(Tick().Switched.empty());  // starts counting afresh
  EXPECT_EQ(Fresh(id).ActiveSource, 1);
}

// The restore threshold is 60 s. The timer is stamped at 0 s, cleared at 15 s and stamped again at
// 30 s. At 75 s it is 45 s old, which is too young; at 90 s it is 60 s old, so the channel
// switches back. live/news being online at 30 s plays no part on the backup side.
TEST_P(FailoverTest, ProbeFlappingRestartsTheRestoreWait) {
  AlertsOn();
  models::Attrs onBackup;
  onBackup.Set("active_source", 2);
  const int64_t id = FailoverChannel("news", onBackup).ID;
  const Time t0 = testenv::T0();

  Tick({"probe/news"});
  EXPECT_EQ(Fresh(id).ProbeOnlineSince, t0);
  time_.Advance(15s);
  Tick();
  EXPECT_FALSE(Fresh(id).ProbeOnlineSince);
  time_.Advance(15s);
  Tick({"probe/news", "live/news"});
  EXPECT_EQ(Fresh(id).ProbeOnlineSince, t0.AddSeconds(30));
  time_.Advance(45s);  // 75 s after the first sighting, 45 s after the last
  EXPECT_TRUE(Tick({"probe/news"}).Switched.empty());
  time_.Advance(15s);
  EXPECT_EQ(Tick({"probe/news"}).Switched, (std::map<int64_t, std::string>{{id, "primary"}}));
  EXPECT_EQ(Fresh(id).ActiveSource, 1);

  std::vector<models::Event> events = Events();
  ASSERT_EQ(events.size(), 1u);
  // The return to the primary is logged at level 2, where the failover to backup was level 3, and
  // the alert starts with a check mark.
  EXPECT_EQ(events[0].Level, 2);
  EXPECT_EQ(events[0].Message, "News & <Co> switched to primary source (primary stable for 60s)");
  EXPECT_EQ(bot_.Texts(), (std::vector<std::string>{
                              "\u2705 News &amp; &lt;Co&gt; switched to primary source (primary stable for 60s)"}));
}

// Each channel lacks one condition: bare has no backup URL, pushed is created without source_type
// 2, and manual has failover off. The four ticks span 45 s, past the 30 s a switch would need, yet
// none of them even stamps a timer.
TEST_P(FailoverTest, ChannelsWithoutFailoverAreNotEvaluated) {
  models::Attrs noBackup;
  noBackup.Set("backup_source_url", "");
  const int64_t bare = FailoverChannel("bare", noBackup).ID;
  models::Attrs push;
  push.Set("failover_enabled", true).Set("backup_source_url", "rtsp://backup.example/push");
  const int64_t pushed = NewChannel("pushed", push).ID;
  models::Attrs off;
  off.Set("failover_enabled", false);
  const int64_t manual = FailoverChannel("manual", off).ID;
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(Tick().Switched.empty());
    time_.Advance(15s);
  }
  for (int64_t id : {bare, pushed, manual}) EXPECT_FALSE(Fresh(id).SourceFailedSince) << id;

  // A manual switch to a backup that does not exist changes nothing.
  fake_.ClearRequests();
  const models::Channel before = Fresh(bare);
  // Switching bare to a backup it lacks returns it unchanged: still on the primary, no row write,
  // no event and no request to fake_.
  Result<std::optional<models::Channel>> r =
      stack_->stream->SwitchChannelSource.Execute(before, enums::ActiveSource::kBackup, "manual");
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->ActiveSource, 1);
  EXPECT_EQ(Fresh(bare).UpdatedAt, before.UpdatedAt);
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_P(FailoverTest, ManualSwitchWithAlertsOff) {
  const int64_t id = FailoverChannel("news").ID;
  // Switching to the primary that is already active still acts: it clears the timer, stamps
  // SourceSwitchedAt, logs an event and writes live/news. With alerts off, no message is sent.
  Tick();  // a running timer, cleared by the switch
  Result<std::optional<models::Channel>> r =
      stack_->stream->SwitchChannelSource.Execute(Fresh(id), enums::ActiveSource::kPrimary, "manual");
  ASSERT_TRUE(r.ok() && r->has_value()) << (r.ok() ? "none" : r.error().Message());
  EXPECT_FALSE((*r)->SourceFailedSince);
  EXPECT_EQ((*r)->SourceSwitchedAt, testenv::T0());
  std::vector<models::Event> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Level, 2);
  EXPECT_EQ(events[0].Message, "News & <Co> switched to primary source (manual)");
  EXPECT_TRUE(fake_.Path("live/news"));
  EXPECT_TRUE(bot_.Texts().empty());
}

// The row is marked deleted behind the model's back, so c is stale. Execute still returns an empty
// optional rather than an error, and writes, logs and requests nothing.
TEST_P(FailoverTest, DeletedChannelSwitchesNothing) {
  const models::Channel c = FailoverChannel("news");
  Result<dbx::ExecResult> del =
      app_->Q.Exec("UPDATE channels SET deleted_at = ? WHERE id = ?", {testenv::T0(), c.ID});
  ASSERT_TRUE(del.ok());
  Result<std::optional<models::Channel>> r =
      stack_->stream->SwitchChannelSource.Execute(c, enums::ActiveSource::kBackup, "manual");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(fake_.Requests().empty());
}

// A natively pulled on-demand ingest is offline while nobody watches: that
// is no failure of the source, and must not start the timer. A relayed one
// is always pulled, so its timer runs.
TEST_P(FailoverTest, OnDemandNativeIngestIsNotReadAsFailure) {
  models::Attrs onDemand;
  onDemand.Set("on_demand", true);
  const int64_t native = FailoverChannel("native", onDemand).ID;
  models::Attrs relayed;
  relayed.Set("on_demand", true)
      .Set("source_url", "https://origin.example/relayed.mp4")
      .Set("backup_source_url", "https://backup.example/relayed.mp4");
  // FailoverChannel would force an rtsp source_url, so the relayed channel is built here with its
  // own https URLs.
  const int64_t relay = NewChannel("relay", [&] {
    models::Attrs a = relayed;
    a.Set("name", "Relay").Set("source_type", 2).Set("failover_enabled", true);
    return a;
  }()).ID;
  // The ticks fall at 0, 15, 30, 45 and 60 s. The relayed channel's timer starts at 0 and switches
  // it at 30 s, while the native one never starts.
  for (int i = 0; i < 5; ++i) {
    FailoverOutcome out = Tick();
    EXPECT_FALSE(out.Switched.contains(native));
    time_.Advance(15s);
  }
  EXPECT_FALSE(Fresh(native).SourceFailedSince);
  EXPECT_EQ(Fresh(native).ActiveSource, 1);
  EXPECT_EQ(Fresh(relay).ActiveSource, 2);

  // Its restore side is judged by the probe, which is always pulled.
  Result<std::optional<models::Channel>> r =
      stack_->stream->SwitchChannelSource.Execute(Fresh(native), enums::ActiveSource::kBackup, "manual");
  ASSERT_TRUE(r.ok());
  Tick({"probe/native"});
  EXPECT_TRUE(Fresh(native).ProbeOnlineSince);
}

// Each test runs once per database dialect, with the dialect's name in the test name.
INSTANTIATE_TEST_SUITE_P(Dialects, FailoverTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::modules::stream
