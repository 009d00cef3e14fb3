// The Manager over each store (memory, SQLite, PostgreSQL), driven like a
// browser: each request sends the cookie the previous answer set.

#include "session/manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "base/base64.h"
#include "clock/clock.h"
#include "dbx/dbx.h"
#include "dbx/testdb.h"
#include "dbx/migrate.h"
#include "session/database.h"
#include "session/memory.h"
#include "support/random.h"
#include "httpx/json.h"
#include "testing/testing.h"
#include "testing/ok.h"

namespace vekplane {
// Failure messages show values as JSON.
inline void PrintTo(const Value& v, std::ostream* os) { *os << httpx::Encode(v, httpx::PlainEscaping); }
}  // namespace vekplane

namespace vekplane::session {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The Expires texts below follow from it: with the 120-minute lifetime the cookie expires at 10:00
// GMT the same day.
constexpr int64_t kStart = 1800000000;  // Fri, 15 Jan 2027 08:00:00 GMT

// Lifetime is in minutes (SessionCookie adds std::chrono::minutes(Cfg.Lifetime)) and matches the
// stores' minutes(120), so the cookie and the stored session expire together.
config::SessionConfig DefaultConfig() {
  config::SessionConfig cfg;
  cfg.Driver = "database";
  cfg.Lifetime = 120;
  cfg.Cookie = "vek-session";
  cfg.Path = "/";
  cfg.HTTPOnly = true;
  cfg.SameSite = "lax";
  return cfg;
}

std::unique_ptr<dbx::DB> OpenMigrated(const std::string& kind) {
  return dbx::testdb::OpenMigrated(kind);
}

// Runs each test against the store named by the parameter; a database store gets a freshly
// migrated database of that kind.
class ManagerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "memory") {
      store_ = std::make_unique<Memory>(minutes(120));
    } else {
      db_ = OpenMigrated(GetParam());
      ASSERT_NE(db_, nullptr);
      store_ = std::make_unique<Database>(db_.get(), minutes(120));
    }
    manager_ = std::make_unique<Manager>(store_.get(), DefaultConfig());
  }

  // One request carrying `cookie` (none when empty): Start, the handler,
  // Save. Returns the session as the handler left it and keeps the answer.
  Session Visit(const std::string& cookie, const std::function<void(Session&)>& handler = {}) {
    httpd::Request r = httpd::NewRequest("GET", "/dashboard");
    if (!cookie.empty()) r.Header.Add("Cookie", cookie);
    Session s = manager_->Start(r);
    if (handler) handler(s);
    // A fresh recorder, so Jar sees only this request's Set-Cookie.
    answer_ = httpd::ResponseRecorder();
    EXPECT_OK(manager_->Save(answer_, r, s, std::nullopt));
    return s;
  }
  // The browser's cookie after the last answer: "name=value".
  std::string Jar() {
    std::string set = answer_.Header().Get("Set-Cookie");
    // Cutting at the first ';' keeps "vek-session=<id>", the part a browser sends back.
    return set.substr(0, set.find(';'));
  }

  // Fake time fixed at kStart for the whole test; tests move it with Advance so last_activity and
  // Expires come out exact.
  clock::ScopedFakeTime clock_{Time::FromUnix(kStart)};
  std::unique_ptr<dbx::DB> db_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Manager> manager_;
  httpd::ResponseRecorder answer_;
};

TEST_P(ManagerTest, FirstRequestStartsASessionAndSetsTheCookie) {
  Session s = Visit("");
  EXPECT_EQ(s.ID.size(), kIDLength);
  EXPECT_EQ(s.Token().size(), kIDLength);
  EXPECT_NE(s.ID, s.Token());
  // Expires is kStart plus the 120-minute lifetime: 08:00 becomes 10:00.
  EXPECT_EQ(answer_.Header().Values("Set-Cookie"),
            std::vector<std::string>{"vek-session=" + s.ID +
                                     "; Path=/; Expires=Fri, 15 Jan 2027 10:00:00 GMT; HttpOnly; "
                                     "SameSite=Lax"});
  std::optional<Map> stored = store_->Read(s.ID);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->at("_token"), Value(s.Token()));

  // The next request adopts it; the cookie's expiry slides forward.
  clock_.Advance(minutes(30));
  // Save sets Expires to now plus 120 minutes, so after 30 minutes it reads 10:30.
  Session again = Visit(Jar());
  EXPECT_EQ(again.ID, s.ID);
  EXPECT_EQ(again.Token(), s.Token());
  EXPECT_NE(answer_.Header().Get("Set-Cookie").find("Expires=Fri, 15 Jan 2027 10:30:00 GMT"),
            std::string::npos);
}

TEST_P(ManagerTest, UnusableCookiesAreNeverAdopted) {
  Session old = Visit("");
  std::string old_cookie = Jar();
  // One second past the lifetime, Read treats the stored session as absent.
  clock_.Advance(minutes(120) + seconds(1));  // now expired
  // Covers an empty value and a quoted one that unquotes to empty (Start looks neither up), an id
  // the store lacks, the expired cookie, and the old id under another cookie name.
  for (std::string cookie : {std::string("vek-session="), std::string("vek-session=\"\""),
                             std::string("vek-session=unknown0123456789unknown0123456789abcd"),
                             old_cookie, "other=" + old.ID}) {
    Session s = Visit(cookie);
    EXPECT_NE(s.ID, old.ID) << cookie;
    EXPECT_EQ(s.ID.size(), kIDLength) << cookie;
    // An unknown id is not reused as the new identifier either.
    EXPECT_NE(s.ID, cookie.substr(cookie.find('=') + 1)) << cookie;
    EXPECT_NE(s.Token(), old.Token()) << cookie;
  }
}

TEST_P(ManagerTest, FlashLivesForExactlyOneFollowingRequest) {
  Visit("", [](Session& s) { s.Flash("status", "Channel saved."); });
  std::string cookie = Jar();

  Session second = Visit(cookie, [](Session& s) {
    EXPECT_EQ(s.Get("status"), Value("Channel saved."));
    // After Start ages the flash data, the key flashed in the previous request sits under "old"
    // and "new" is empty.
    EXPECT_EQ(s.Get("_flash"), Value(Map{{"new", Value(List{})}, {"old", Value(List{"status"})}}));
  });
  // Same cookie, since the identifier never changed.
  Session third = Visit(cookie);
  EXPECT_FALSE(third.Has("status"));
  EXPECT_EQ(third.Get("_flash"), Value(Map{{"new", Value(List{})}, {"old", Value(List{})}}));

  // Flashed again in the next request, a key lives one request longer; set
  // with Put instead, it is still removed.
  Visit(cookie, [](Session& s) {
    s.Flash("again", 1);
    s.Flash("put", 1);
  });
  Visit(cookie, [](Session& s) {
    s.Flash("again", 2);
    s.Put("put", 2);
  });
  Session after = Visit(cookie);
  // Flashed in both requests, "again" holds the second value one request later.
  EXPECT_EQ(after.Get("again"), Value(2.0));
  // "put" was still listed as flashed from the request before, so aging removed it despite the
  // Put.
  EXPECT_FALSE(after.Has("put"));
}

TEST_P(ManagerTest, RegenerateTwiceDestroysOnlyTheOriginalIdentifier) {
  Session first = Visit("", [](Session& s) { s.Put("user_id", 5); });
  std::string original = first.ID;
  std::string middle;
  Session s = Visit(Jar(), [&](Session& s) {
    s.Regenerate();
    middle = s.ID;
    // Pretend the intermediate identifier names a stored session: it must survive.
    ASSERT_OK(store_->Write(middle, Map{{"other", true}}, std::nullopt, "", ""));
    s.Regenerate();
  });
  EXPECT_NE(s.ID, original);
  EXPECT_NE(s.ID, middle);
  // The identifier the session was loaded under is deleted by Save.
  EXPECT_FALSE(store_->Read(original).has_value());
  EXPECT_TRUE(store_->Read(middle).has_value());
  std::optional<Map> now = store_->Read(s.ID);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->at("user_id"), Value(5.0));  // stored as 5, read back in JSON form
  // The cookie names the final identifier.
  EXPECT_EQ(Jar(), "vek-session=" + s.ID);
}

TEST_P(ManagerTest, InvalidateKeepsOnlyANewToken) {
  Session first = Visit("", [](Session& s) {
    s.Put("user_id", 5);
    s.Flash("status", "hi");
  });
  Session out = Visit(Jar(), [](Session& s) { s.Invalidate(); });
  // Save deleted the identifier the session was loaded under.
  EXPECT_FALSE(store_->Read(first.ID).has_value());
  Session next = Visit(Jar());
  EXPECT_EQ(next.ID, out.ID);
  // Only a new CSRF token and the empty flash bookkeeping remain; user_id and the flashed status
  // are gone.
  EXPECT_EQ(next.All(), (Map{{"_token", Value(out.Token())},
                             {"_flash", Value(Map{{"new", Value(List{})}, {"old", Value(List{})}})}}));
}

// Two requests of one signed-in browser: B signs out (or logs in again
// under a new identifier) and saves; A, which read the session before, saves
// after it. A must not bring the old session back: both cookies the browser
// may keep are signed out.
TEST_P(ManagerTest, ASignOutIsNotUndoneByARequestThatReadTheSessionBefore) {
  struct Case {
    std::string name;
    std::function<void(Session&)> sign_out;
    bool new_keeps_user;  // what B's new identifier holds
  } cases[] = {
      {"invalidate", [](Session& s) { s.Invalidate(); }, false},
      {"regenerate", [](Session& s) { s.Regenerate(); }, true},
  };
  for (const Case& c : cases) {
    Session in = Visit("", [](Session& s) { s.Put("user_id", 5); });
    std::string cookie = Jar();

    httpd::Request ra = httpd::NewRequest("GET", "/dashboard");
    ra.Header.Add("Cookie", cookie);
    httpd::Request rb = httpd::NewRequest("POST", "/logout");
    rb.Header.Add("Cookie", cookie);
    // Both requests start before either saves, so both hold a loaded copy under in.ID.
    Session a = manager_->Start(ra);
    Session b = manager_->Start(rb);
    ASSERT_EQ(a.ID, in.ID);
    ASSERT_EQ(b.ID, in.ID);

    c.sign_out(b);
    httpd::ResponseRecorder wb;
    // B saves first: its Save deletes in.ID and stores B's session under its new identifier.
    ASSERT_OK(manager_->Save(wb, rb, b, std::nullopt));
    a.Put("last_page", "/dashboard");
    httpd::ResponseRecorder wa;
    // A's copy was loaded, so Save only updates an existing row; with in.ID gone nothing is
    // written and no row is recreated.
    ASSERT_OK(manager_->Save(wa, ra, a, 5));

    EXPECT_FALSE(store_->Read(in.ID).has_value()) << c.name;
    // Follows each answer's cookie as the browser would: A's names the deleted in.ID, B's the new
    // identifier.
    for (httpd::ResponseRecorder* w : {&wa, &wb}) {
      std::string set = w->Header().Get("Set-Cookie");
      Session next = Visit(set.substr(0, set.find(';')));
      bool old_id = w == &wa;
      EXPECT_NE(next.ID, in.ID) << c.name;
      // Only B's new identifier after a Regenerate keeps the signed-in user; A's cookie leads to a
      // fresh session.
      EXPECT_EQ(next.Has("user_id"), !old_id && c.new_keeps_user) << c.name << " " << set;
      // A's change was never stored under any identifier.
      EXPECT_FALSE(next.Has("last_page")) << c.name;
    }
  }
}

// A session the request created is inserted even though nothing is stored
// under its identifier yet, and written back by the requests after it.
TEST_P(ManagerTest, NewSessionIsInsertedAndLaterWrittenBack) {
  // Not loaded, so Save inserts through Write.
  Session first = Visit("", [](Session& s) { s.Put("n", 1); });
  // Loaded, so Save updates the row in place.
  Session second = Visit(Jar(), [](Session& s) { s.Put("n", 2); });
  EXPECT_EQ(second.ID, first.ID);
  std::optional<Map> stored = store_->Read(first.ID);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->at("n"), Value(2.0));
  // Gone from the store (flushed), the loaded session is not written back.
  httpd::Request r = httpd::NewRequest("GET", "/");
  r.Header.Add("Cookie", Jar());
  Session third = manager_->Start(r);
  ASSERT_EQ(third.ID, first.ID);
  // Flushed between Start and Save: the later Update finds no row.
  store_->Flush();
  httpd::ResponseRecorder w;
  ASSERT_OK(manager_->Save(w, r, third, std::nullopt));
  // Update does not insert, so the session stays gone.
  EXPECT_FALSE(store_->Read(first.ID).has_value());
}

TEST_P(ManagerTest, EmptyCookieNameReadsAndSendsNoCookie) {
  config::SessionConfig cfg = DefaultConfig();
  cfg.Cookie = "";
  manager_ = std::make_unique<Manager>(store_.get(), cfg);
  Session s = Visit("");
  EXPECT_FALSE(answer_.Header().Has("Set-Cookie"));
  EXPECT_TRUE(store_->Read(s.ID).has_value());  // still written
  // With Cfg.Cookie empty Start reads no cookie at all, so even a cookie with an empty name
  // carrying the id is ignored.
  Session next = Visit("=" + s.ID);
  EXPECT_NE(next.ID, s.ID);
}

TEST_P(ManagerTest, SessionOlderThanTheLifetimeIsGone) {
  Session s = Visit("");
  clock_.Advance(minutes(120) - seconds(1));
  EXPECT_TRUE(store_->Read(s.ID).has_value());
  clock_.Advance(seconds(1));
  // Exactly 120 minutes still reads, because only rows strictly older than now minus the lifetime
  // count as expired.
  EXPECT_TRUE(store_->Read(s.ID).has_value());  // exactly the lifetime still reads
  clock_.Advance(seconds(1));
  // One second further it is expired.
  EXPECT_FALSE(store_->Read(s.ID).has_value());
}

TEST_P(ManagerTest, GCAndFlush) {
  Session old = Visit("");
  clock_.Advance(minutes(10));
  Session young = Visit("");
  // old was written 10 minutes ago and young just now, so a 5-minute age removes only old.
  store_->GC(minutes(5));
  EXPECT_FALSE(store_->Read(old.ID).has_value());
  EXPECT_TRUE(store_->Read(young.ID).has_value());
  store_->Flush();
  // Flush removes every session regardless of age.
  EXPECT_FALSE(store_->Read(young.ID).has_value());
}

// Ending a user's sessions but the kept one: the user of each session's
// last write decides, and a request that read an ended session before
// cannot bring it back.
TEST_P(ManagerTest, DestroyUserSessionsEndsTheUsersOthers) {
  // Writes a session under a random id with the given user and a "mark" value that the keep
  // predicate below inspects.
  auto write = [&](std::optional<int64_t> user, int64_t mark) {
    std::string id = support::Random(kIDLength);
    EXPECT_OK(store_->Write(id, Map{{"mark", mark}}, user, "127.0.0.1", "t"));
    return id;
  };
  const std::string kept = write(5, 1), other = write(5, 2), third = write(5, 3);
  const std::string someoneElse = write(6, 2), nobody = write(std::nullopt, 2);
  const std::string signedOut = write(5, 2);
  // Rewritten with no user: the user recorded by the last write is what DestroyUserSessions
  // matches.
  ASSERT_OK(store_->Write(signedOut, Map{{"mark", 2}}, std::nullopt, "127.0.0.1", "t"));

  httpd::Request r = httpd::NewRequest("GET", "/");
  r.Header.Add("Cookie", "vek-session=" + other);
  // Loaded before the sessions end, to show that a later Save cannot bring it back.
  Session before = manager_->Start(r);
  ASSERT_EQ(before.ID, other);

  ASSERT_OK(store_->DestroyUserSessions(
      5, [](const Map& data) { return IDOf(data, "mark") == std::optional<int64_t>(1); }));
  struct Case {
    const char* name;
    const std::string& id;
    bool kept;
  } cases[] = {{"kept", kept, true},          {"other", other, false},
               {"third", third, false},       {"another user's", someoneElse, true},
               {"without a user", nobody, true}, {"signed out since", signedOut, true}};
  for (const Case& c : cases) EXPECT_EQ(store_->Read(c.id).has_value(), c.kept) << c.name;

  httpd::ResponseRecorder w;
  // Save only updates, and the row is gone, so nothing is written.
  ASSERT_OK(manager_->Save(w, r, before, 5));
  EXPECT_FALSE(store_->Read(other).has_value()) << "written back after it was ended";
}

// Runs ManagerTest on memory, SQLite and PostgreSQL, naming each instance after its store.
INSTANTIATE_TEST_SUITE_P(Stores, ManagerTest, ::testing::Values("memory", "sqlite", "pgsql"),
                         [](const auto& info) { return info.param; });

// The SameSite comparison is exact: "strict" gives Strict, while "Strict" and an empty value fall
// back to Lax.
TEST(ManagerCookieTest, SameSiteDomainAndSecure) {
  clock::ScopedFakeTime clock(Time::FromUnix(kStart));
  Memory store(minutes(120));
  struct Case {
    std::string same_site, domain;
    bool secure, http_only;
    std::string want;
  } cases[] = {
      {"strict", "", false, true,
       "s=ID; Path=/; Expires=Fri, 15 Jan 2027 10:00:00 GMT; HttpOnly; SameSite=Strict"},
      {"Strict", "", false, true,
       "s=ID; Path=/; Expires=Fri, 15 Jan 2027 10:00:00 GMT; HttpOnly; SameSite=Lax"},
      {"none", "panel.example.com", true, false,
       "s=ID; Path=/; Domain=panel.example.com; Expires=Fri, 15 Jan 2027 10:00:00 GMT; Secure; "
       "SameSite=None"},
      {"", "", true, true,
       "s=ID; Path=/; Expires=Fri, 15 Jan 2027 10:00:00 GMT; HttpOnly; Secure; SameSite=Lax"},
  };
  for (const Case& c : cases) {
    config::SessionConfig cfg = DefaultConfig();
    cfg.Cookie = "s";
    cfg.SameSite = c.same_site;
    cfg.Domain = c.domain;
    cfg.Secure = c.secure;
    cfg.HTTPOnly = c.http_only;
    // Builds the cookie for id "ID" and compares its full Set-Cookie text.
    EXPECT_EQ(Manager(&store, cfg).SessionCookie("ID").String(), c.want);
  }
}

// Stored alike on both dialects; a User-Agent that is not valid UTF-8
// (which PostgreSQL would refuse) is kept with U+FFFD for each invalid byte,
// and the session still works, written a first time and written back.
class ManagerDatabaseRowTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ManagerDatabaseRowTest, RowHoldsPeerAddressUserAgentAndBase64Payload) {
  clock::ScopedFakeTime clock(Time::FromUnix(kStart));
  std::unique_ptr<dbx::DB> db = OpenMigrated(GetParam());
  ASSERT_NE(db, nullptr);
  Database store(db.get(), minutes(120));
  Manager manager(&store, DefaultConfig());
  struct Case {
    std::string remote, ip, agent, stored_agent;
  } cases[] = {{"192.0.2.7:51234", "192.0.2.7", "Firefox", "Firefox"},
               {"[2001:db8::1]:443", "2001:db8::1", "", ""},
               {"[::ffff:192.0.2.7]:80", "::ffff:192.0.2.7", "curl/8", "curl/8"},
               {"192.0.2.8:1", "192.0.2.8", "Caf\xe9 \xc3(", "Caf\xef\xbf\xbd \xef\xbf\xbd("}};
  for (const Case& c : cases) {
    httpd::Request r = httpd::NewRequest("GET", "/");
    r.RemoteAddr = c.remote;
    // With no header the stored agent is empty.
    if (!c.agent.empty()) r.Header.Add("User-Agent", c.agent);
    Session s = manager.Start(r);
    httpd::ResponseRecorder w;
    ASSERT_OK(manager.Save(w, r, s, 42));
    auto row = db->First(db->Pool(), "SELECT * FROM sessions WHERE id = ?", {s.ID});
    ASSERT_TRUE(row.ok() && row->has_value()) << c.agent;
    EXPECT_EQ((*row)->String("ip_address"), c.ip);
    EXPECT_EQ((*row)->String("user_agent"), c.stored_agent);
    EXPECT_EQ((*row)->Int64("user_id"), 42);
    // last_activity holds the whole Unix seconds of the write.
    EXPECT_EQ((*row)->Int64("last_activity"), kStart);
    // The payload column is Base64 of the JSON text; decoded twice it equals the session's data.
    EXPECT_EQ(DecodeData(base::Base64Decode((*row)->String("payload")).value_or("")), s.All());

    // The next request adopts the session and writes it back.
    clock.Advance(seconds(10));
    httpd::Request next = httpd::NewRequest("GET", "/");
    next.RemoteAddr = c.remote;
    next.Header.Add("Cookie", "vek-session=" + s.ID);
    if (!c.agent.empty()) next.Header.Add("User-Agent", c.agent);
    Session again = manager.Start(next);
    EXPECT_EQ(again.ID, s.ID) << c.agent;
    // Loaded this time, so Save updates the row rather than inserting.
    ASSERT_OK(manager.Save(w, next, again, 42));
    // last_activity moved forward by the 10 seconds, showing the update reached the row.
    EXPECT_EQ(db->Count(db->Pool(), "SELECT last_activity FROM sessions WHERE id = ?", {s.ID})
                  .value_or(-1),
              kStart + 10)
        << c.agent;
    // Back to kStart so the next case's last_activity check holds.
    clock.Advance(-seconds(10));
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, ManagerDatabaseRowTest, dbx::testdb::Dialects(),
                         dbx::testdb::DialectName);

// Unix seconds past 2^31 (2038-01-19) fit the stored time on both dialects.
TEST_P(ManagerDatabaseRowTest, SessionsOutliveTheYear2038) {
  // 2^32 seconds exceeds a signed 32-bit integer, so a 32-bit time column could not hold it.
  clock::ScopedFakeTime clock(Time::FromUnix(int64_t{1} << 32));  // in 2106
  std::unique_ptr<dbx::DB> db = OpenMigrated(GetParam());
  ASSERT_NE(db, nullptr);
  Database store(db.get(), minutes(120));
  ASSERT_OK(store.Write("late", Map{{"user_id", 7}}, 7, "192.0.2.1", "x"));
  std::optional<Map> back = store.Read("late");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->at("user_id"), Value(7.0));
}

TEST(ManagerDatabaseTest, FailedDestroyFailsTheSave) {
  std::unique_ptr<dbx::DB> db = OpenMigrated("sqlite");
  ASSERT_NE(db, nullptr);
  Database store(db.get(), minutes(120));
  Manager manager(&store, DefaultConfig());
  httpd::Request r = httpd::NewRequest("GET", "/logout");
  Session s = manager.Start(r);
  // Invalidate leaves an identifier for Save to delete, so Save reaches Destroy.
  s.Invalidate();
  // Without the table the DELETE in Destroy fails.
  ASSERT_OK(db->Exec(db->Pool(), "DROP TABLE sessions").error());
  httpd::ResponseRecorder w;
  Error err = manager.Save(w, r, s, std::nullopt);
  EXPECT_TRUE(err);
  // The error returns before SetCookie, so the answer carries no cookie.
  EXPECT_FALSE(w.Header().Has("Set-Cookie"));
}

// Sessions nobody comes back for are removed by later writes, in both stores.
TEST(SessionStoreTest, WritesSweepSessionsOlderThanTheLifetime) {
  clock::ScopedFakeTime clock(Time::FromUnix(kStart));
  std::unique_ptr<dbx::DB> db = OpenMigrated("sqlite");
  ASSERT_NE(db, nullptr);
  Memory memory(minutes(120));
  Database database(db.get(), minutes(120));
  auto rows = [&] { return db->Count(db->Pool(), "SELECT COUNT(*) FROM sessions").value_or(-1); };
  // Ten sessions at kStart in each store.
  for (Store* store : {static_cast<Store*>(&memory), static_cast<Store*>(&database)}) {
    for (int i = 0; i < 10; ++i) {
      ASSERT_OK(store->Write("old" + std::to_string(i), Map(), std::nullopt, "", ""));
    }
  }
  // 121 minutes later every old session is past the 120-minute lifetime.
  clock.Advance(minutes(121));
  EXPECT_FALSE(memory.Read("old0").has_value());
  EXPECT_EQ(memory.Size(), 9u);  // the expired session met by Read is gone
  for (int i = 0; i < Memory::kGCEvery; ++i) {
    ASSERT_OK(memory.Write("live", Map(), std::nullopt, "", ""));
  }
  EXPECT_EQ(memory.Size(), 1u);
  // No database write has run since, so no GC has run and all ten rows remain.
  EXPECT_EQ(rows(), 10);
  // The counter already stands at 10 from the old writes, so the 1014th live write reaches
  // kGCEvery (1024) and GC deletes the rows older than 120 minutes, keeping only live.
  for (int i = 0; i < Database::kGCEvery; ++i) {
    ASSERT_OK(database.Write("live", Map(), std::nullopt, "", ""));
  }
  EXPECT_EQ(rows(), 1);
}

TEST(PeerIPTest, HostPartOfTheAddress) {
  EXPECT_EQ(PeerIP("127.0.0.1:80"), "127.0.0.1");
  EXPECT_EQ(PeerIP("[::1]:5000"), "::1");
  // Brackets and the zone after '%' are both removed.
  EXPECT_EQ(PeerIP("[fe80::1%eth0]:5000"), "fe80::1");
  // Several colons without brackets mark a bare IPv6 address: no port is cut, only the zone.
  EXPECT_EQ(PeerIP("fe80::1%eth0"), "fe80::1");
  EXPECT_EQ(PeerIP("::1"), "::1");
  // No colon: the whole text is the host.
  EXPECT_EQ(PeerIP("localhost"), "localhost");
}

}  // namespace
}  // namespace vekplane::session
