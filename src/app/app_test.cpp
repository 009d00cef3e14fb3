/*
 * Exercises App end to end on SQLite and PostgreSQL: boot through New, the embedded migrations,
 * store choice from configuration strings, the validator's Count on a real channels table, storage
 * joins and confinement, and the embedded slate, public and bundle files. Each test builds its own
 * App on a fresh database from TestConfig, so cases share nothing but the process-wide
 * configuration that New stores. MustNew and MustNewMigrated turn boot failures into test failures
 * and return null, so callers stop with ASSERT_NE.
 */
#include "app/app.h"
#include "app/app_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "cache/database.h"
#include "cache/memory.h"
#include "httpc/curl_transport.h"
#include "queue/sync.h"
#include "session/database.h"
#include "session/memory.h"
#include "testing/testing.h"
#include "view/manifest.h"
#include "testing/ok.h"

namespace vekplane::app {
namespace {

// A configuration read from `env` over the defaults, on a fresh database of
// the dialect: a private SQLite file or a new PostgreSQL schema.
config::Config TestConfig(const std::string& dialect,
                          std::map<std::string, std::string, std::less<>> env = {}) {
  // Keys missing from `env` read as empty, and the base directory is a new temporary folder on
  // every call.
  config::Config c = config::Load(
      [&env](std::string_view key) {
        auto it = env.find(key);
        return it == env.end() ? std::string() : it->second;
      },
      testing::TempDir());
  // Any dialect other than "pgsql" runs on SQLite, with its database file in its own temporary
  // folder, so tests never share data.
  if (dialect == "pgsql") {
    c.DB.Connection = "pgsql";
    c.DB.URL = testing::FreshPostgresURL();
  } else {
    c.DB.Connection = "sqlite";
    c.DB.Database = testing::TempDir() + "/app.sqlite";
  }
  return c;
}

std::unique_ptr<App> MustNew(config::Config c, std::shared_ptr<httpc::Transport> transport = nullptr,
                             std::shared_ptr<queue::Queue> queue = nullptr) {
  Result<std::unique_ptr<App>> a = New(std::move(c), std::move(transport), std::move(queue));
  // ADD_FAILURE records a non-fatal failure because ASSERT macros only work in functions returning
  // void; the caller's ASSERT_NE on the null result stops the test.
  if (!a.ok()) {
    ADD_FAILURE() << "New: " << a.error().Message();
    return nullptr;
  }
  return std::move(a).value();
}

std::unique_ptr<App> MustNewMigrated(config::Config c) {
  std::unique_ptr<App> a = MustNew(std::move(c));
  if (a == nullptr) return nullptr;
  Result<std::vector<std::string>> applied = a->Migrate();
  if (!applied.ok()) {
    ADD_FAILURE() << "Migrate: " << applied.error().Message();
    return nullptr;
  }
  return a;
}

// Parameterised by dialect name and instantiated below for "sqlite" and "pgsql", so each TEST_P
// runs once per database.
class AppTest : public ::testing::TestWithParam<std::string> {};

TEST_P(AppTest, MigrateRunsPendingOnceThenNothing) {
  std::unique_ptr<App> a = MustNew(TestConfig(GetParam()));
  ASSERT_NE(a, nullptr);
  Result<std::vector<dbx::Migration>> migrations = a->Migrations();
  ASSERT_TRUE(migrations.ok()) << migrations.error().Message();
  ASSERT_EQ(migrations->size(), 15u);

  Result<std::vector<std::string>> first = a->Migrate();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  std::vector<std::string> names;
  for (const dbx::Migration& m : *migrations) names.push_back(m.Name);
  // On a fresh database every migration is pending, so Migrate applies all of them in the order
  // Migrations returns.
  EXPECT_EQ(*first, names);

  Result<std::vector<std::string>> second = a->Migrate();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_TRUE(second->empty());
  // Every migration must show the same "[1] Ran" state, so the second call added nothing of its
  // own.
  for (const dbx::MigrationState& s : dbx::MigrationStatus(*a->DB, *migrations)) {
    EXPECT_EQ(s.State, "[1] Ran") << s.Name;
  }
}

TEST_P(AppTest, StoresFollowTheConfiguration) {
  struct Case {
    std::string value;
    bool memory;
  };
  // Exact texts only: anything else, case variants included, is the database.
  const std::vector<Case> cache_cases = {{"memory", true}, {"null", true},      {"array", true},
                                         {"redis", false}, {"file", false},     {"database", false},
                                         {"Memory", false}};
  // Each value gets its own App because New picks the store at build time; both casts are checked,
  // so each value yields exactly one of the two types.
  for (const Case& c : cache_cases) {
    std::unique_ptr<App> a = MustNew(TestConfig(GetParam(), {{"CACHE_STORE", c.value}}));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(dynamic_cast<cache::Memory*>(a->Cache.get()) != nullptr, c.memory) << c.value;
    EXPECT_EQ(dynamic_cast<cache::Database*>(a->Cache.get()) != nullptr, !c.memory) << c.value;
  }
  // "cookie" and "redis" are not among the three memory names, so, like "database", they get the
  // database store.
  const std::vector<Case> session_cases = {{"file", true},    {"array", true},     {"memory", true},
                                           {"cookie", false}, {"database", false}, {"redis", false}};
  for (const Case& c : session_cases) {
    std::unique_ptr<App> a = MustNew(TestConfig(GetParam(), {{"SESSION_DRIVER", c.value}}));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(dynamic_cast<session::Memory*>(a->Sessions->Store) != nullptr, c.memory) << c.value;
    EXPECT_EQ(dynamic_cast<session::Database*>(a->Sessions->Store) != nullptr, !c.memory)
        << c.value;
  }
}

TEST_P(AppTest, DatabaseStoresWriteTheirTables) {
  // Migrations must run first, because the database stores write to the cache and sessions tables
  // they create.
  std::unique_ptr<App> a = MustNewMigrated(TestConfig(
      GetParam(), {{"CACHE_STORE", "database"}, {"CACHE_PREFIX", "pre-"}, {"SESSION_DRIVER", "cookie"},
                   {"SESSION_COOKIE", "vek_sess"}}));
  ASSERT_NE(a, nullptr);
  // The cache row is stored under CACHE_PREFIX plus the key, so "k" is looked up as "pre-k".
  ASSERT_OK(a->Cache->Put("k", Value("v"), cache::Duration(0)));
  Result<int64_t> rows = a->DB->Count(a->DB->Pool(), "SELECT COUNT(*) FROM cache WHERE key = ?",
                                      {"pre-k"});
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  EXPECT_EQ(*rows, 1);

  ASSERT_OK(a->Sessions->Store->Write("sid", Map{{"a", 1}}, 3, "127.0.0.1", "test"));
  rows = a->DB->Count(a->DB->Pool(), "SELECT COUNT(*) FROM sessions WHERE id = ?", {"sid"});
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  EXPECT_EQ(*rows, 1);
  // The manager carries a copy of the session settings.
  EXPECT_EQ(a->Sessions->Cfg.Cookie, "vek_sess");
}

TEST_P(AppTest, CountFormsAndArguments) {
  std::unique_ptr<App> a = MustNewMigrated(TestConfig(GetParam()));
  ASSERT_NE(a, nullptr);
  // Ids 5 and 6 are live and id 7 is softly deleted through a non-null deleted_at; source_type and
  // stream_key get constants that the counts never read.
  for (const dbx::Args& row : std::vector<dbx::Args>{
           {5, "News", "news", nullptr},
           {6, "Sports", "sports", nullptr},
           {7, "Old", "old", Time::FromUnix(1700000000)},  // softly deleted
       }) {
    dbx::Args args = row;
    Result<dbx::ExecResult> r = a->DB->Exec(
        a->DB->Pool(),
        "INSERT INTO channels (id, name, slug, deleted_at, source_type, stream_key) "
        "VALUES (?, ?, ?, ?, 1, 'k')",
        args);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }

  struct Case {
    std::string column, value, except_column;
    std::optional<std::string> except_value;
    int64_t want;
  };
  // Worked case: slug "news" with except id "5" runs SELECT COUNT(*) FROM channels WHERE slug = ?
  // AND id <> ? with ("news", "5"); the only match is row 5, which the except clause drops, so the
  // count is 0.
  const std::vector<Case> cases = {
      {"slug", "news", "", std::nullopt, 1},
      {"slug", "news", "id", "5", 0},  // the row itself is excepted
      {"slug", "news", "id", "6", 1},
      {"slug", "old", "", std::nullopt, 1},  // softly deleted rows count
      {"slug", "none", "", std::nullopt, 0},
      {"id", "6", "slug", "news", 1},
  };
  // The last case swaps the roles: id "6" matches row 6, whose slug "sports" differs from "news",
  // so the row stays and the count is 1.
  for (const Case& c : cases) {
    Result<int64_t> n = a->Count("channels", c.column, c.value, c.except_column, c.except_value);
    ASSERT_TRUE(n.ok()) << c.column << "=" << c.value << ": " << n.error().Message();
    EXPECT_EQ(*n, c.want) << c.column << "=" << c.value << " except " << c.except_column;
  }

  // A failing statement names the SQL it ran: names put in, values bound.
  Result<int64_t> bad = a->Count("channels", "nope", "news", "", std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("SELECT COUNT(*) FROM channels WHERE nope = ?"),
            std::string::npos)
      << bad.error().Message();
  // An unknown except column fails the same way, and the message shows the AND clause appended
  // after the main condition.
  bad = a->Count("channels", "slug", "news", "nope", "5");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("SELECT COUNT(*) FROM channels WHERE slug = ? AND nope <> ?"),
            std::string::npos)
      << bad.error().Message();

  // Names that could change the statement are refused before anything runs.
  for (const auto& [table, column, except] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"channels; DROP TABLE channels", "slug", ""},
           {"channels", "slug = slug OR 1", ""},
           {"channels", "slug", "id = id OR 1"},
           {"Channels", "slug", ""},
       }) {
    // An except value goes with each non-empty except column so the except branch is reached;
    // "Channels" is refused only for its capital letter.
    Result<int64_t> n = a->Count(table, column, "news", except,
                                 except.empty() ? std::nullopt : std::optional<std::string>("5"));
    EXPECT_FALSE(n.ok()) << table << " " << column << " " << except;
  }
  // The table survives the refused names: slug "news" still counts exactly one row.
  Result<int64_t> still = a->Count("channels", "slug", "news", "", std::nullopt);
  ASSERT_TRUE(still.ok()) << still.error().Message();
  EXPECT_EQ(*still, 1);

  // The validator reaches the database through the App.
  httpx::Validator v{a.get(), {}, {{"id", "5"}}};
  EXPECT_TRUE(httpx::Validate(v, Map{{"slug", "news"}}, {{"slug", "unique:channels,slug,{id}"}}).ok());
  EXPECT_FALSE(httpx::Validate(v, Map{{"slug", "sports"}}, {{"slug", "unique:channels,slug,{id}"}}).ok());
}

// The name generator gives each instance the dialect as its suffix, such as
// Dialects/AppTest.CountFormsAndArguments/pgsql.
INSTANTIATE_TEST_SUITE_P(Dialects, AppTest, ::testing::Values("sqlite", "pgsql"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

// A transport that fails every request; the test only compares it by identity and never calls it.
class FakeTransport : public httpc::Transport {
 public:
  Result<httpc::Response> RoundTrip(const httpc::Request&, const httpc::RoundTripOptions&) override {
    return Error("fake");
  }
};

TEST(AppNewTest, DefaultsAndGivenParts) {
  config::Config c = TestConfig("sqlite", {{"APP_NAME", "Boot Check"}});
  std::string storage = c.StoragePath;
  std::unique_ptr<App> a = MustNew(c);
  ASSERT_NE(a, nullptr);
  // The configuration is the process-wide one from now on.
  EXPECT_EQ(config::Get()->App.Name, "Boot Check");
  EXPECT_EQ(a->Config.App.Name, "Boot Check");
  EXPECT_EQ(a->StoragePath, storage);
  EXPECT_EQ(a->Q.DB, a->DB.get());
  EXPECT_EQ(a->Q.Ex, &a->DB->Pool());
  EXPECT_EQ(a->HTTP.transport(), httpc::DefaultTransport());
  EXPECT_EQ(a->HTTP.timeout().count(), 0);
  EXPECT_NE(dynamic_cast<queue::Sync*>(a->Queue.get()), nullptr);

  auto transport = std::make_shared<FakeTransport>();
  auto queue = std::make_shared<queue::Sync>();
  // With both parts given, New must keep the very same shared objects rather than wrap or replace
  // them.
  std::unique_ptr<App> b = MustNew(TestConfig("sqlite"), transport, queue);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->HTTP.transport(), transport);
  EXPECT_EQ(b->Queue, queue);
}

TEST(AppNewTest, Failures) {
  // The database cannot be opened: nothing else is built.
  config::Config c = TestConfig("sqlite");
  // The IPv6 host bracket is never closed, so the URL cannot be opened.
  c.DB.Connection = "pgsql";
  c.DB.URL = "postgres://[::1";
  Result<std::unique_ptr<App>> a = New(c);
  EXPECT_FALSE(a.ok());

  // A template that does not parse fails New with the file's name.
  std::string dir = testing::TempDir();
  std::filesystem::create_directories(dir + "/pages");
  // An if block with no end fails to parse, and the message must name the file relative to the
  // views folder.
  std::ofstream(dir + "/pages/broken.html") << "{{if .X}}never closed";
  base::DirFS views(dir);
  a = NewWithViews(TestConfig("sqlite"), views);
  ASSERT_FALSE(a.ok());
  EXPECT_NE(a.error().Message().find("pages/broken.html: "), std::string::npos)
      << a.error().Message();

  // A new NewWithViews rereads the rewritten file; the output "hi x" shows the defined "content"
  // block is not emitted in place and only the text outside it renders.
  std::ofstream(dir + "/pages/broken.html", std::ios::trunc) << "{{define \"content\"}}ok{{end}}hi {{.Name}}";
  a = NewWithViews(TestConfig("sqlite"), views);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  std::string out;
  ASSERT_OK((*a)->Views->Render(&out, "pages/broken", "", Value(Map{{"Name", "x"}})));
  EXPECT_EQ(out, "hi x");
}

TEST(AppNewTest, EmptyAppKeyComesFromTheKeyFileAndStays) {
  config::Config c = TestConfig("sqlite");
  // With APP_KEY unset the loaded key is empty, which is the case New must fill from the key file.
  ASSERT_EQ(c.App.Key, "");
  std::unique_ptr<App> first = MustNew(c);
  ASSERT_NE(first, nullptr);
  const std::string key = first->Config.App.Key;
  EXPECT_EQ(key.rfind("base64:", 0), 0u) << key;
  EXPECT_EQ(config::Get()->App.Key, key);
  struct stat st {};
  ASSERT_EQ(stat(AppKeyPath(c).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  first.reset();
  // The same config, still with an empty key: the key file written by the first boot is reused,
  // not replaced.
  std::unique_ptr<App> second = MustNew(c);  // the next boot reads the same key
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Config.App.Key, key);
}

TEST(AppNewTest, CloseEndsTheDatabase) {
  std::unique_ptr<App> a = MustNew(TestConfig("sqlite"));
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->DB->Exec(a->DB->Pool(), "SELECT 1").ok());
  EXPECT_OK(a->Close());
  EXPECT_FALSE(a->DB->Exec(a->DB->Pool(), "SELECT 1").ok());
  EXPECT_OK(a->Close());
}

TEST(AppStorageTest, JoinCleansButDoesNotConfine) {
  // A fixed absolute STORAGE_PATH lets the expected joins be written out in full.
  config::Config c = TestConfig("sqlite", {{"STORAGE_PATH", "/srv/vek/storage"}});
  std::unique_ptr<App> a = MustNew(c);
  ASSERT_NE(a, nullptr);
  // Worked cases: "../logs" climbs out to /srv/vek/logs, and a leading "/" is joined rather than
  // treated as absolute, giving /srv/vek/storage/etc.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"app/private", "/srv/vek/storage/app/private"},
      {"app//./private/", "/srv/vek/storage/app/private"},
      {"", "/srv/vek/storage"},
      {"../logs", "/srv/vek/logs"},
      {"/etc", "/srv/vek/storage/etc"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(a->Storage(in), want) << in;
}

TEST(AppStorageTest, ConfinedJoinRefusesWhatLeaves) {
  config::Config c = TestConfig("sqlite", {{"STORAGE_PATH", "/srv/vek/storage"}});
  std::unique_ptr<App> a = MustNew(c);
  ASSERT_NE(a, nullptr);
  // "a/b/../../c" cleans to "c" before the check, so it stays inside; ".." counts only as a whole
  // element, so "..x" and "..." are ordinary names.
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"app/private/watermarks/logo.png", "/srv/vek/storage/app/private/watermarks/logo.png"},
      {"app/../app/./x.png", "/srv/vek/storage/app/x.png"},
      {"a/b/../../c", "/srv/vek/storage/c"},
      {"..x/y", "/srv/vek/storage/..x/y"},  // a name that only begins with two dots
      {"...", "/srv/vek/storage/..."},
  };
  for (const auto& [in, want] : ok) {
    Result<std::string> r = a->StorageConfined(in);
    ASSERT_TRUE(r.ok()) << in << ": " << r.error().Message();
    EXPECT_EQ(*r, want) << in;
  }
  // Refused: cleaned forms that climb above the folder, absolute paths with one or two leading
  // slashes, and any NUL byte; the lengths 10 and 3 keep the embedded NUL in the std::string.
  for (const std::string& in : {std::string(".."), std::string("../storage2/x"),
                                std::string("a/../../x"), std::string("a/b/../../../x"),
                                std::string("/etc/passwd"), std::string("//etc/passwd"),
                                std::string("a/..\0/../x", 10), std::string("x\0y", 3)}) {
    EXPECT_FALSE(a->StorageConfined(in).ok()) << in;
  }
}

TEST(AppFilesTest, EmbeddedSets) {
  std::unique_ptr<App> a = MustNew(TestConfig("sqlite"));
  ASSERT_NE(a, nullptr);

  std::string_view clip = a->Slates.Data("slates/limit-exceeded/slate.ts");
  ASSERT_FALSE(clip.empty());
  EXPECT_EQ(clip.size() % 188, 0u);  // whole transport-stream packets
  EXPECT_EQ(clip[0], '\x47');
  EXPECT_TRUE(a->Slates.Exists("slates/limit-exceeded/slate.html"));
  EXPECT_TRUE(a->Slates.Exists("slates/README.md"));

  // robots.txt must allow everything: an empty Disallow line blocks nothing.
  EXPECT_EQ(a->Public.Data("robots.txt"), "User-agent: *\nDisallow:\n");
  EXPECT_TRUE(a->Public.Exists("favicon.ico"));
  // favicon.ico is present but empty, so Exists and non-empty Data are different checks.
  EXPECT_TRUE(a->Public.Data("favicon.ico").empty());
  EXPECT_TRUE(a->Public.Data("favicon.svg").starts_with("<svg"));
  std::string_view icon = a->Public.Data("apple-touch-icon.png");
  EXPECT_TRUE(icon.starts_with("\x89PNG\r\n\x1a\n"));
  // width and height, big-endian, in the header chunk
  ASSERT_GE(icon.size(), 24u);
  EXPECT_EQ(icon.substr(16, 8), std::string_view("\0\0\x04\0\0\0\x04\0", 8)) << "not 1024 by 1024";
}

// The panel's bundle goes in with the build: the manifest names both entries,
// and every file it names, and every font the stylesheet loads, is embedded.
TEST(AppFilesTest, EmbeddedBundle) {
  // Read straight from embedded::public_files rather than through an App, so this test needs no
  // database.
  const base::EmbeddedFS files = embedded::public_files();
  std::string_view json = files.Data("build/manifest.json");
  ASSERT_FALSE(json.empty()) << "no build/manifest.json among the public files";
  // The manifest is parsed twice: by view::ParseManifest, as the templates read it, and as raw
  // JSON for the name, src and isEntry fields checked below.
  const view::Manifest manifest = view::ParseManifest(json);
  const boost::json::value doc = boost::json::parse(boost::json::string_view(json.data(), json.size()));

  struct Entry {
    std::string key, ext;
  };
  for (const Entry& want : {Entry{"resources/css/app.css", ".css"}, Entry{"resources/js/app.js", ".js"}}) {
    SCOPED_TRACE(want.key);
    auto it = manifest.find(want.key);
    ASSERT_NE(it, manifest.end());
    const std::string& file = it->second.File;
    EXPECT_TRUE(file.starts_with("assets/app-") && file.ends_with(want.ext)) << file;
    // A name that is only "assets/app-" plus the extension has no hash part, so the name must be
    // longer than those two together.
    EXPECT_GT(file.size(), std::string("assets/app-").size() + want.ext.size()) << "no hash in " << file;
    EXPECT_FALSE(files.Data("build/" + file).empty()) << "build/" << file << " is not embedded";
    for (const std::string& css : it->second.CSS) {
      EXPECT_FALSE(files.Data("build/" + css).empty()) << "build/" << css << " is not embedded";
    }
    const boost::json::object& entry = doc.at(want.key).as_object();
    EXPECT_EQ(entry.at("name").as_string(), "app");
    EXPECT_EQ(entry.at("src").as_string(), want.key);
    EXPECT_TRUE(entry.at("isEntry").as_bool());
  }
  EXPECT_EQ(boost::json::serialize(doc.at("resources/css/app.css").at("names")), R"(["app.css"])");

  // Fonts are served by the panel itself: each url() of the stylesheet is a
  // file of the bundle.
  const std::string css(files.Data("build/" + manifest.at("resources/css/app.css").File));
  int fonts = 0;
  // The search resumes four characters on, past the current "url(", so the same occurrence is not
  // found again.
  for (size_t at = css.find("url("); at != std::string::npos; at = css.find("url(", at + 4)) {
    size_t end = css.find(')', at);
    ASSERT_NE(end, std::string::npos);
    std::string url = css.substr(at + 4, end - at - 4);
    // A quoted URL loses its first and last characters, the quotes; data: URLs are inline and have
    // no file to check.
    if (!url.empty() && (url.front() == '"' || url.front() == '\'')) url = url.substr(1, url.size() - 2);
    if (url.starts_with("data:")) continue;
    ASSERT_TRUE(url.starts_with("/build/")) << url;
    // Dropping the leading "/" turns the served URL into the embedded name, so "/build/x.woff2"
    // becomes "build/x.woff2".
    EXPECT_FALSE(files.Data(url.substr(1)).empty()) << url << " is not embedded";
    if (url.ends_with(".woff2")) ++fonts;
  }
  EXPECT_EQ(fonts, 8);  // Geist 400-800, Geist Mono 400-600
}

}  // namespace
}  // namespace vekplane::app
