// Server updates on SQLite and PostgreSQL: announcements as the management
// server sends them, the sync, accepting and rejecting, and the three ways
// an accepted update is applied.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/testapp.h"
#include "base/json_read.h"
#include "base/text.h"
#include "clock/clock.h"
#include "dbx/testdb.h"
#include "httpx/errors.h"
#include "httpx/json.h"
#include "models/user.h"
#include "modules/event/module.h"
#include "modules/integration/module.h"
#include "httpd/test_server.h"
#include "modules/serverupdate/fetcher.h"
#include "modules/serverupdate/module.h"
#include "testing/testing.h"
#include "testing/ok.h"

namespace vekplane::modules::serverupdate {
namespace {

namespace fs = std::filesystem;
using enums::UpdateStatus;

// Decoded as the fetcher decodes the management server's list.
Map Announcement(std::string_view json) {
  // numbers_as_text keeps numeric ids as their digits, as ParseAnnouncements does. A decode
  // failure or a non-object gives an empty map.
  Result<Value> v = base::ReadJSON(json, {.numbers_as_text = true});
  EXPECT_TRUE(v.ok()) << json;
  return v.ok() && v->if_map() ? *v->if_map() : Map();
}

// Reads the whole file in binary mode; a missing file reads as empty, which the timeout test
// relies on to see that a process is gone.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(RemoteUpdateData, FromServer) {
  // Each of these is refused: no id, a version of only spaces, and a null id.
  EXPECT_FALSE(RemoteUpdateDataFromServer(Announcement(R"({"version":"1.2"})")));
  EXPECT_FALSE(RemoteUpdateDataFromServer(Announcement(R"({"id":"a","version":"  "})")));
  EXPECT_FALSE(RemoteUpdateDataFromServer(Announcement(R"({"id":null,"version":"1"})")));

  // A numeric id becomes its text and the version is trimmed. An empty notes string stays present,
  // and an unparsable published_at becomes absent instead of a failure.
  std::optional<RemoteUpdateData> d = RemoteUpdateDataFromServer(Announcement(
      R"({"id":42,"version":" 1.2.3 ","notes":"","download_url":null,"published_at":"next tuesday"})"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->RemoteID, "42");
  EXPECT_EQ(d->Version, "1.2.3");
  EXPECT_EQ(d->Notes, std::optional<std::string>(""));  // empty kept, not absent
  EXPECT_FALSE(d->DownloadURL);
  EXPECT_FALSE(d->Checksum);
  EXPECT_FALSE(d->PublishedAt);  // an unknown form is no date, not a failure

  // A 70-character id comes back as 64 characters. 12000 two-byte characters of notes come back as
  // 10000 code points.
  const std::string longID(70, 'i');
  std::string notes;
  for (int i = 0; i < 12000; ++i) notes += "é";  // characters, not bytes
  d = RemoteUpdateDataFromServer(Announcement("{\"id\":\"" + longID + "\",\"version\":\"2\",\"notes\":\"" + notes +
                                              "\",\"published_at\":\"2026-12-01T10:00:00Z\"}"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->RemoteID, std::string(64, 'i'));
  EXPECT_EQ(base::RuneCount(*d->Notes), 10000u);
  ASSERT_TRUE(d->PublishedAt);
}

TEST(PendingRequest, ByteForByte) {
  models::ServerUpdate u;
  u.RemoteID = "rel-<7>";
  // Covers each special escape (quote, &, <, > and U+2028), plus an absent checksum that must
  // appear as null.
  u.Version = "2.0 & \"more\"\u2028";
  u.DownloadURL = "https://example.com/a?b=1&c=/d";
  const Time at = Time::FromUnix(1781600000);
  EXPECT_EQ(PendingRequestJSON(u, at),
            "{\n"
            "    \"checksum\": null,\n"
            "    \"download_url\": \"https://example.com/a?b=1\\u0026c=/d\",\n"
            "    \"id\": \"rel-\\u003c7\\u003e\",\n"
            "    \"requested_at\": \"" + httpx::ISO8601(at) + "\",\n"
            "    \"version\": \"2.0 \\u0026 \\\"more\\\"\\u2028\"\n"
            "}");
}

TEST(KeepTail, CountsCodePoints) {
  EXPECT_EQ(KeepTail("abc", 5), "abc");
  // The two multi-byte characters are kept whole because the tail counts code points, not bytes.
  EXPECT_EQ(KeepTail("ab€ü", 2), "€ü");
  std::string log;
  // 10005 two-byte characters plus "end" make 10008 code points. The last 10000 end in "äend" and
  // stay valid UTF-8.
  for (int i = 0; i < 10005; ++i) log += "ä";
  log += "end";
  std::string kept = KeepTail(log, 10000);
  EXPECT_EQ(base::RuneCount(kept), 10000u);
  EXPECT_TRUE(kept.ends_with("äend"));
  EXPECT_TRUE(base::ValidUTF8(kept));
}

// Runs once per database dialect. Each test gets a freshly migrated app, an event module built
// with an integration module, and one user named Ada as the decider.
class ServerUpdateTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Few bcrypt rounds keep creating the test user quick.
    app_ = testapp::NewMigrated(GetParam(), {{"BCRYPT_ROUNDS", "4"}});
    ASSERT_TRUE(app_);
    integration_ = integration::New(app_.get());
    events_ = event::New(app_.get(), integration_.get());
    m_ = New(app_.get(), events_.get());
    models::Attrs a;
    a.Set("name", "Ada").Set("email", "ada@example.com").Set("password", "x");
    Result<std::optional<models::User>> u = models::CreateUser(app_->Q, a);
    ASSERT_TRUE(u.ok() && *u);
    admin_ = **u;
  }
  void TearDown() override {
    // The modules are released before the app they point to is closed.
    m_.reset();
    events_.reset();
    integration_.reset();
    if (app_) (void)app_->Close();
  }

  // Announcements the decoder refuses are dropped here, as ParseAnnouncements drops them.
  void Sync(const std::vector<std::string>& jsons) {
    std::vector<RemoteUpdateData> list;
    for (const std::string& j : jsons) {
      std::optional<RemoteUpdateData> d = RemoteUpdateDataFromServer(Announcement(j));
      if (d) list.push_back(*d);
    }
    ASSERT_OK(m_->SyncServerUpdates.Execute(list));
  }
  models::ServerUpdate ByRemote(const std::string& id) {
    Result<std::optional<models::ServerUpdate>> u = models::FindServerUpdateByRemoteID(app_->Q, id);
    EXPECT_TRUE(u.ok() && *u) << id;
    return u.ok() && *u ? **u : models::ServerUpdate{};
  }
  // "type level message" per event, oldest first.
  std::vector<std::string> Events() {
    Result<std::vector<dbx::Row>> rows =
        app_->Q.Rows("SELECT type, level, message FROM events ORDER BY id", {});
    EXPECT_TRUE(rows.ok());
    std::vector<std::string> out;
    if (rows.ok()) {
      for (const dbx::Row& r : *rows)
        out.push_back(r.String("type") + " " + std::to_string(r.Int64("level")) + " " + r.String("message"));
    }
    return out;
  }
  models::ServerUpdate Pending(const std::string& id, const std::string& version) {
    std::string quoted;
    for (char c : version) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    Sync({R"({"id":")" + id + R"(","version":")" + quoted + R"(","download_url":"https://h/x","checksum":"abc"})"});
    return ByRemote(id);
  }

  std::unique_ptr<app::App> app_;
  std::unique_ptr<integration::Module> integration_;
  std::unique_ptr<event::Module> events_;
  std::unique_ptr<Module> m_;
  models::User admin_;
};

TEST_P(ServerUpdateTest, SyncAnnouncesOnceRefreshesAndWithdraws) {
  const std::string a = R"({"id":"a","version":"1.0","notes":"first","checksum":"c1"})";
  const std::string b = R"({"id":"b","version":"1.1"})";
  Sync({a, b});
  // The repeated sync records no new event; only new announcements are announced.
  Sync({a, b});
  EXPECT_EQ(Events(), (std::vector<std::string>{"update.announced 1 Update 1.0 is available",
                                                "update.announced 1 Update 1.1 is available"}));
  // A pending record follows its announcement, also when keys go away.
  Sync({R"({"id":"a","version":"1.0b"})", b});
  models::ServerUpdate ua = ByRemote("a");
  EXPECT_EQ(ua.Version, "1.0b");
  EXPECT_FALSE(ua.Notes);
  EXPECT_FALSE(ua.Checksum);

  // b is rejected by Ada; the empty sync then withdraws a, which is still pending, leaving it
  // rejected with no decider.
  ASSERT_TRUE(m_->RejectServerUpdate.Execute(ByRemote("b"), admin_).ok());
  Sync({});
  ua = ByRemote("a");
  EXPECT_EQ(ua.StatusEnum(), UpdateStatus::kRejected);
  EXPECT_EQ(ua.LogString(), "Withdrawn by the management server");
  EXPECT_FALSE(ua.DecidedBy);
  models::ServerUpdate ub = ByRemote("b");
  EXPECT_EQ(ub.LogString(), "Rejected by Ada");
  EXPECT_EQ(ub.DecidedBy, std::optional<int64_t>(admin_.ID));
  // Decided records are no longer refreshed.
  Sync({R"({"id":"b","version":"9"})"});
  EXPECT_EQ(ByRemote("b").Version, "1.1");
}

TEST_P(ServerUpdateTest, UpdaterCommand) {
  struct Case {
    std::string name, command;
    UpdateStatus status;
    std::string log;
  };
  // The shell syntax in the version shows that UPDATE_VERSION arrives as data; if it were run,
  // /tmp/vkinj would exist.
  const std::string version = R"(3 "q" $(touch /tmp/vkinj)`id`)";  // under 32 characters: kept whole
  const std::vector<Case> cases = {
      {"ok on stderr", "printf ok >&2", UpdateStatus::kApplied, "ok"},
      {"silent exit 3", "exit 3", UpdateStatus::kFailed, "exit code 3"},
      {"both outputs", "echo out; echo err >&2; exit 1", UpdateStatus::kFailed, "out\n\nerr"},
      {"values verbatim", R"(printf '%s|%s|%s' "$UPDATE_VERSION" "$UPDATE_URL" "$UPDATE_CHECKSUM")",
       UpdateStatus::kApplied, version + "|https://h/x|abc"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The padding spaces check that Apply trims the command.
    app_->Config.UpdaterCommand = "  " + c.command + " ";
    // Each case uses a new remote id because a decided record cannot be accepted again.
    models::ServerUpdate u = Pending("cmd" + std::to_string(n++), version);
    Result<models::ServerUpdate> r = m_->AcceptServerUpdate.Execute(u, admin_);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->StatusEnum(), c.status);
    EXPECT_EQ(r->LogString(), c.log);
    EXPECT_EQ(r->AppliedAt.has_value(), c.status == UpdateStatus::kApplied);
    EXPECT_EQ(r->DecidedBy, std::optional<int64_t>(admin_.ID));
  }
  EXPECT_FALSE(fs::exists("/tmp/vkinj"));
  std::vector<std::string> ev = Events();
  // Each case adds an announced event and then a decision event, so back() is the fourth case and
  // size() - 3 is the third.
  EXPECT_EQ(ev.back(), "update.applied 2 Update " + version + " accepted by Ada: Applied");
  EXPECT_EQ(ev[ev.size() - 3], "update.failed 4 Update " + version + " accepted by Ada: Failed");
}

TEST_P(ServerUpdateTest, UpdaterTimeoutKillsWhatItStarted) {
  const std::string pidFile = testing::TempDir() + "/bg.pid";
  // The shell starts a background sleep, writes its pid to a file and then sleeps itself; both
  // outlast the one-second limit.
  app_->Config.UpdaterCommand = "sleep 60 & echo $! > " + pidFile + "; sleep 60";
  m_->Applier.CommandTimeout = std::chrono::seconds(1);
  Result<models::ServerUpdate> r = m_->AcceptServerUpdate.Execute(Pending("slow", "4.0"), admin_);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->StatusEnum(), UpdateStatus::kFailed);
  EXPECT_EQ(r->LogString(), "Updater could not run: the process exceeded the timeout of 1 seconds");
  pid_t bg = std::stoi(ReadFile(pidFile));
  bool gone = false;
  // Polls /proc for about two seconds. The background process counts as gone once its stat file is
  // missing or its state after the last ")" is Z.
  for (int i = 0; i < 100 && !gone; ++i) {
    std::string stat = ReadFile("/proc/" + std::to_string(bg) + "/stat");
    size_t paren = stat.rfind(')');
    gone = stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

TEST_P(ServerUpdateTest, DecidedOnceEvenWhenTwoAcceptAtOnce) {
  const std::string runs = testing::TempDir() + "/runs";
  // Each run appends one line to runs, and the sleep keeps the first accept busy while the second
  // one arrives.
  app_->Config.UpdaterCommand = "echo run >> " + runs + "; sleep 0.3";
  models::ServerUpdate u = Pending("race", "5.0");
  // The barrier releases both threads together, so the two accepts race on the conditional UPDATE.
  std::barrier start(2);
  std::atomic<int> ok{0}, refused{0};
  std::string message;
  std::mutex mu;
  auto accept = [&] {
    start.arrive_and_wait();
    Result<models::ServerUpdate> r = m_->AcceptServerUpdate.Execute(u, admin_);
    if (r.ok()) {
      ++ok;
    } else if (const httpx::HTTPError* h = r.error().As<httpx::HTTPError>(); h && h->Status == 422) {
      ++refused;
      std::lock_guard lock(mu);
      message = h->Message;
    }
  };
  std::thread t1(accept), t2(accept);
  t1.join();
  t2.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(refused, 1);
  // A single line shows that the updater ran only once.
  EXPECT_EQ(ReadFile(runs), "run\n");
  EXPECT_EQ(message.rfind("This update has already been ", 0), 0u) << message;

  // Deciding a decided update names its state in lower case.
  models::ServerUpdate now = ByRemote("race");
  // The stored copy is already decided, so accept and reject both stop at the early check.
  for (bool accepting : {true, false}) {
    Result<models::ServerUpdate> r = accepting ? m_->AcceptServerUpdate.Execute(now, admin_)
                                               : m_->RejectServerUpdate.Execute(now, admin_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().As<httpx::HTTPError>()->Message, "This update has already been applied");
  }
  // An id past the existing rows gives the 404.
  Result<models::ServerUpdate> missing = m_->FindServerUpdateByID.Execute(now.ID + 100);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().As<httpx::HTTPError>()->Message, "Update not found");
}

TEST_P(ServerUpdateTest, QueuedForTheHostWithoutAnUpdater) {
  app_->Config.UpdaterCommand = "";
  models::ServerUpdate u = Pending("host", "6.0");
  // A fake clock makes requested_at in the written file known in advance.
  clock::ScopedFakeTime fake(Time::FromUnix(1790000000));
  Result<models::ServerUpdate> r = m_->AcceptServerUpdate.Execute(u, admin_);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->StatusEnum(), UpdateStatus::kAccepted);
  EXPECT_FALSE(r->AppliedAt);
  EXPECT_EQ(r->LogString().rfind("Queued in app/updates/pending.json for the host updater (", 0), 0u);
  const fs::path file = fs::path(app_->Config.StoragePath) / "app/updates/pending.json";
  EXPECT_EQ(ReadFile(file), PendingRequestJSON(u, Time::FromUnix(1790000000)));
  // The mode must be exactly 0644, which fchmod sets whatever the umask is.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(Events().back(), "update.accepted 2 Update 6.0 accepted by Ada: Accepted · waiting for the updater");
}

TEST_P(ServerUpdateTest, SelfUpdateAndRestart) {
  app_->Config.UpdaterCommand = "";
  std::atomic<int> restarts{0};
  std::string longLog;
  // 12000 two-byte characters plus the restart note exceed kMaxLog, so only the last 10000 code
  // points are stored.
  for (int i = 0; i < 12000; ++i) longLog += "ö";
  m_->SelfUpdate = [&](const std::string& url, const std::string& checksum) {
    EXPECT_EQ(url, "https://h/x");
    EXPECT_EQ(checksum, "abc");
    return std::make_pair(longLog + "\n", Error());
  };
  std::chrono::milliseconds asked_after{0};
  m_->RequestRestart = [&](std::chrono::milliseconds after) {
    asked_after = after;
    ++restarts;
  };
  Result<models::ServerUpdate> r = m_->AcceptServerUpdate.Execute(Pending("self", "7.0"), admin_);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->StatusEnum(), UpdateStatus::kApplied);
  EXPECT_EQ(base::RuneCount(r->LogString()), 10000u);
  EXPECT_TRUE(r->LogString().ends_with("ö\nrestarting the server to run 7.0"));
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(asked_after, std::chrono::seconds(2));  // not before two seconds

  m_->SelfUpdate = [](const std::string&, const std::string&) {
    return std::make_pair(std::string("downloading x\n"), Error("download failed: HTTP 404"));
  };
  r = m_->AcceptServerUpdate.Execute(Pending("self2", "7.1"), admin_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->StatusEnum(), UpdateStatus::kFailed);
  // The log's own trailing newline plus the joining one give the blank line before the error
  // message.
  EXPECT_EQ(r->LogString(), "downloading x\n\ndownload failed: HTTP 404");
}

// Only a 200 with a JSON array syncs: anything else leaves the pending
// updates as they are (the empty list would withdraw them all).
TEST_P(ServerUpdateTest, FetchedListsSyncAndFailuresChangeNothing) {
  // The handler and serve share status and body under mu, because the handler may run on another
  // thread.
  std::mutex mu;
  int status = 200;
  std::string body;
  httpd::TestServer feed([&](httpd::ResponseWriter& w, httpd::Request&) {
    std::lock_guard lock(mu);
    w.WriteHeader(status);
    (void)w.Write(body);
  });
  auto serve = [&](int st, std::string b) {
    std::lock_guard lock(mu);
    status = st;
    body = std::move(b);
  };
  // With a 20 ms first delay and a one-hour interval, only the first round runs during the test
  // after Start.
  AnnouncementPoller poller(m_.get(), app_->HTTP, feed.URL() + "/feed.json", std::chrono::milliseconds(20),
                            std::chrono::hours(1));
  std::vector<std::string> logged;
  poller.Log = [&](std::string_view line) { logged.emplace_back(line); };

  // The entries are a 20-digit numeric id, a bare string and an object without a version; only the
  // first becomes a record.
  serve(200, R"([{"id":12345678901234567890,"version":"8.0"},"junk",{"id":"x"}])");
  ASSERT_OK(poller.RunOnce());
  EXPECT_EQ(ByRemote("12345678901234567890").StatusEnum(), UpdateStatus::kPending);

  struct Case {
    int status;
    std::string body, log;
  } failures[] = {
      {500, "[]", "server updates: fetch failed: HTTP 500"},
      {200, R"({"updates":[]})", "server updates: fetch failed: not a JSON array"},
      {200, "[", "server updates: fetch failed: not JSON: "},
      {200, "", "server updates: fetch failed: not JSON: "},
  };
  // Each failure must be logged exactly once and leave the pending record untouched.
  for (const Case& c : failures) {
    serve(c.status, c.body);
    logged.clear();
    EXPECT_TRUE(poller.RunOnce()) << c.body;
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind(c.log, 0), 0u) << logged[0];
    EXPECT_EQ(ByRemote("12345678901234567890").StatusEnum(), UpdateStatus::kPending) << c.body;
  }

  // The poller's first round comes shortly after the start.
  serve(200, "[]");
  poller.Start();
  bool withdrawn = false;
  for (int i = 0; i < 200 && !withdrawn; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    withdrawn = ByRemote("12345678901234567890").StatusEnum() == UpdateStatus::kRejected;
  }
  EXPECT_TRUE(withdrawn);
  poller.Stop();
}

// Every ServerUpdateTest runs once per dialect, each instance named by DialectName.
INSTANTIATE_TEST_SUITE_P(Dialects, ServerUpdateTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::modules::serverupdate
