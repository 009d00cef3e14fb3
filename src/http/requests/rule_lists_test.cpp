/*
 * Tests the request rule lists by running httpx::Validate on sample bodies and comparing the
 * attributes that fail, in list order, with the expected ones. A global environment registers the
 * ffmpeg argument rules first, so the lists using them compile. Most cases use a Validator with no
 * SQL checker. RuleListsDBTest builds real tables on each test dialect and a SQLChecker over them
 * to exercise the unique and exists rules, passing the route id that "{id}" in those rules refers
 * to.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/requests/built.h"
#include "http/requests/catalogue.h"
#include "http/requests/system.h"
#include "http/requests/requests.h"
#include "httpx/validation_db.h"
#include "dbx/testdb.h"
#include "modules/stream/support/ffmpeg_args.h"
#include "testing/testing.h"
#include "testing/ok.h"

namespace vekplane::http::requests {
namespace {

using Rules = httpx::RuleList;

// The kernel's stream module adds the ffmpeg argument rules; here they are
// added before any test compiles a list.
class StreamRules : public ::testing::Environment {
 public:
  // A global environment's SetUp runs before any test, so the channel and transcode profile lists
  // find their ffmpeg argument rules already registered when they compile.
  void SetUp() override { modules::stream::support::RegisterFfmpegArgsRules(); }
};
::testing::Environment* const kStreamRules = ::testing::AddGlobalTestEnvironment(new StreamRules);
using Errs = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Turns a validation result into (attribute, messages) pairs, in the error's own order. An ok
// result gives none. An error that is not a ValidationError becomes a single "<error>" entry
// carrying its message, so a case expecting no failures shows it instead of passing.
Errs ErrorsOf(const Result<httpx::Validated>& r) {
  Errs out;
  if (r.ok()) return out;
  const httpx::ValidationError* ve = r.error().As<httpx::ValidationError>();
  if (ve == nullptr) return {{"<error>", {r.error().Message()}}};
  for (const base::ObjectMember& m : ve->Errors) {
    std::vector<std::string> msgs;
    for (const Value& s : *m.value.if_list()) msgs.push_back(*s.if_string());
    out.push_back({m.key, msgs});
  }
  return out;
}

// The attributes that failed, in list order.
std::vector<std::string> Failed(const Errs& errs) {
  // Keeps only the attribute names, so cases compare which attributes failed, not the message
  // wording.
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.first);
  return out;
}

// Start-up compiles every list (CompileRuleLists), so a misspelt rule name
// or a malformed parameter stops the start, not a request.
TEST(RuleListsTest, EveryListCompiles) {
  // Unlike CompileRuleLists, which aborts on the first failure, this reports every list that
  // fails, with its name.
  for (const Rules* rules : AllRuleLists()) {
    Error err = rules->Compile();
    EXPECT_OK(err) << rules->Name() << ": " << err.Message();
  }
}

// Returns the rule string of the first entry for that attribute; "<absent>" turns a missing
// attribute into a readable mismatch.
std::string RuleOf(const Rules& rules, std::string_view attribute) {
  for (const httpx::Rule& r : rules) {
    if (r.Attribute == attribute) return r.Rules;
  }
  return "<absent>";
}

// The built lists take their allowed values from the system's tables, in
// table order.
TEST(RuleListsTest, BuiltListsNameTheTables) {
  // The expected strings give the tables' values in table order, wildcard entries included, so
  // reordering or adding a scope or event type must be reflected here.
  const std::string kScopes = "string|in:*,channels,lines,bouquets,profiles,epg,stats";
  const std::string kEvents =
      "string|in:*,channel.*,channel.online,channel.offline,channel.failover,channel.created,"
      "channel.updated,channel.deleted,line.*,line.created,line.updated,line.regenerated,"
      "line.deleted,update.*,support.login,epg.failed,webhook.test";
  EXPECT_EQ(RuleOf(StoreIntegrationKey(), "scopes.*"), kScopes);
  EXPECT_EQ(RuleOf(UpdateIntegrationKey(), "scopes.*"), kScopes);
  EXPECT_EQ(RuleOf(StoreWebhook(), "events.*"), kEvents);
  EXPECT_EQ(RuleOf(UpdateWebhook(), "events.*"), kEvents);
  EXPECT_EQ(RuleOf(StoreInstall(), "profiles.*"), "string|in:1080p,720p,480p,360p,240p");
}

TEST(RuleListsTest, BuiltListsValidate) {
  const std::string kPass = "correct horse";
  // Builds a complete install body in which only the password and its confirmation vary, so each
  // case can fail on password alone.
  auto install = [&](std::string password, std::string confirmation) {
    return Map{{"name", "Ann"}, {"email", "ann@x.io"}, {"password", password},
               {"password_confirmation", confirmation}, {"profiles", List{"1080p", "240p"}}};
  };
  struct BuiltCase {
    std::string what;
    Rules rules;
    Map data;
    std::vector<std::string> failed;
  };
  // An empty scopes or events array fails on the array itself, while an unknown element fails
  // under its index, as scopes.0 or events.1. A mismatched confirmation is reported under
  // password. The password bound falls between 72 bytes, which passes, and 73, which fails.
  const std::vector<BuiltCase> cases = {
      {"key with every scope", StoreIntegrationKey(), Map{{"name", "K"}, {"scopes", List{"*"}}},
       {}},
      {"key without scopes", StoreIntegrationKey(), Map{{"name", "K"}, {"scopes", List{}}},
       {"scopes"}},
      {"unknown scope", UpdateIntegrationKey(), Map{{"scopes", List{"admin", "epg"}}},
       {"scopes.0"}},
      {"empty key update", UpdateIntegrationKey(), Map{}, {}},
      {"hook on patterns", StoreWebhook(),
       Map{{"name", "H"}, {"url", "https://h.example/x"}, {"events", List{"*", "channel.*"}}},
       {}},
      {"hook over ftp", StoreWebhook(),
       Map{{"name", "H"}, {"url", "ftp://h.example/x"}, {"events", List{"line.deleted"}}},
       {"url"}},
      {"unknown event", UpdateWebhook(), Map{{"events", List{"line.created", "line.x"}}},
       {"events.1"}},
      {"no events", UpdateWebhook(), Map{{"events", List{}}}, {"events"}},
      {"install", StoreInstall(), install(kPass, kPass), {}},
      {"install mistyped", StoreInstall(), install(kPass, "correct horsE"), {"password"}},
      {"install 73 bytes", StoreInstall(), install(std::string(73, 'a'), std::string(73, 'a')),
       {"password"}},
      {"install 72 bytes", StoreInstall(), install(std::string(72, 'a'), std::string(72, 'a')),
       {}},
      {"install unknown preset", StoreInstall(),
       Map{{"name", "Ann"}, {"email", "ann@x.io"}, {"password", kPass},
           {"password_confirmation", kPass}, {"profiles", List{"4k"}}},
       {"profiles.0"}},
  };
  // The Validator is value-initialized, so it has no checker and no route parameters.
  for (const BuiltCase& c : cases) {
    EXPECT_EQ(Failed(ErrorsOf(httpx::Validate(httpx::Validator{}, c.data, c.rules))), c.failed)
        << c.what;
  }
}

// Update lists leave every absent attribute alone, so an empty body passes.
TEST(RuleListsTest, EmptyUpdatesPass) {
  // Each update list begins its attributes with sometimes, so an empty body yields no errors, even
  // for attributes marked required.
  for (const Rules* rules : {&UpdateAccessToken(), &UpdateBouquet(), &UpdateChannel(),
                             &UpdateEpgSource(), &UpdateTranscodeProfile(), &UpdateSetting(),
                             &UpdateUser()}) {
    EXPECT_EQ(ErrorsOf(httpx::Validate(httpx::Validator{}, Map{}, *rules)), Errs{});
  }
}

// The settings update writes exactly the keys its list names, in that order.
TEST(RuleListsTest, SettingKeysFollowTheSettingList) {
  // Collects UpdateSetting's attribute names in list order; SettingKeys must match them one for
  // one, and the count of 15 also fails when a key is added to both.
  std::vector<std::string_view> attrs;
  for (const httpx::Rule& r : UpdateSetting()) attrs.push_back(r.Attribute);
  EXPECT_EQ(attrs, SettingKeys());
  EXPECT_EQ(SettingKeys().size(), 15u);
}

// Builds ids 1..n as Number values made from their decimal text, so Ids(3) holds 1, 2 and 3.
List Ids(int n) {
  List out;
  for (int i = 1; i <= n; ++i) out.push_back(Number{std::to_string(i)});
  return out;
}

// Concatenates s n times; Repeat("ab", 2) is "abab".
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One validation case: the list to run, the body, and the attributes expected to fail, in the
// order the list names them.
struct Case {
  std::string what;
  const Rules* rules;
  Map data;
  std::vector<std::string> failed;  // empty: passes
};

TEST(RuleListsTest, Bounds) {
  // A pull channel (source_type 2) with no source_url, which on its own fails on source_url. The
  // pull lambda adds one key to it, so any pull case that does not set source_url also expects
  // that failure; the file backup case therefore lists both source_url and backup_source_url.
  const Map kPull = {{"name", "News"}, {"source_type", Number{"2"}}};
  auto pull = [&](std::string key, Value v) {
    Map m = kPull;
    m[key] = std::move(v);
    return m;
  };
  // A push channel (source_type 1) needs no URL, so a case built with push fails only on the key
  // it sets.
  auto push = [](std::string key, Value v) {
    Map m = {{"name", "N"}, {"source_type", Number{"1"}}};
    m[key] = std::move(v);
    return m;
  };
  // Numbers arrive both as Number values and as strings such as "101", and both are held to
  // integer bounds. With no SQL checker the exists rules do not reject these ids, so Ids(8) and
  // Ids(1000) test only the array sizes.
  const std::vector<Case> cases = {
      {"channel needs name and type", &StoreChannel(), Map{}, {"name", "source_type"}},
      {"push channel needs no url", &StoreChannel(),
       Map{{"name", "News"}, {"source_type", Number{"1"}}}, {}},
      {"pull channel needs a url", &StoreChannel(), kPull, {"source_url"}},
      {"upper-case scheme", &StoreChannel(), pull("source_url", "RTSP://h/x"), {}},
      {"srt listener", &StoreChannel(), pull("source_url", "srt://:9000?mode=listener"), {}},
      {"udp multicast", &StoreChannel(), pull("source_url", "udp://@239.0.0.1:1234"), {}},
      {"file url", &StoreChannel(), pull("source_url", "file:///etc/passwd"), {"source_url"}},
      {"concat url", &StoreChannel(), pull("source_url", "concat://a|b"), {"source_url"}},
      {"data url", &StoreChannel(), pull("source_url", "data://x"), {"source_url"}},
      {"environment in url", &StoreChannel(), pull("source_url", "rtsp://h/$HOME"),
       {"source_url"}},
      {"apostrophe in url", &StoreChannel(), pull("source_url", "rtsp://h/a'b"), {"source_url"}},
      {"file backup", &StoreChannel(),
       pull("backup_source_url", "file:///x"), {"source_url", "backup_source_url"}},
      {"file backup on update", &UpdateChannel(), Map{{"backup_source_url", "file:///x"}},
       {"backup_source_url"}},
      {"shell in args", &StoreChannel(),
       Map{{"name", "N"}, {"source_type", Number{"1"}}, {"source_args", "-re; rm x"}},
       {"source_args"}},
      {"listed args", &StoreChannel(), push("source_args", "-re -user_agent VLC"), {}},
      {"args writing a file", &StoreChannel(), push("source_args", "-f mpegts -y x.ts"),
       {"source_args"}},
      {"args naming an input", &UpdateChannel(), Map{{"source_args", "-re x.ts"}}, {"source_args"}},
      {"args with a filter", &StoreChannel(), push("source_args", "-vf movie=x"), {"source_args"}},
      {"args with a double quote", &StoreChannel(), push("source_args", "-user_agent \"a\""),
       {"source_args"}},
      {"args with a variable", &UpdateChannel(), Map{{"source_args", "-user_agent $HOME"}},
       {"source_args"}},
      {"profile args", &StoreTranscodeProfile(),
       Map{{"name", "N"}, {"suffix", "hd"}, {"extra_args", "-tune zerolatency"}}, {}},
      {"profile args writing a file", &UpdateTranscodeProfile(), Map{{"extra_args", "-y x.ts"}},
       {"extra_args"}},
      {"NUL in a name", &StoreChannel(),
       Map{{"name", std::string("a\0b", 3)}, {"source_type", Number{"1"}}}, {"name"}},
      {"underscore slug", &StoreChannel(),
       Map{{"name", "N"}, {"source_type", Number{"1"}}, {"slug", "a_b"}}, {"slug"}},
      {"8 profiles", &StoreChannel(),
       Map{{"name", "N"}, {"source_type", Number{"1"}}, {"transcode_profile_ids", Ids(8)}}, {}},
      {"9 profiles", &UpdateChannel(), Map{{"transcode_profile_ids", Ids(9)}},
       {"transcode_profile_ids"}},
      {"update type needs a value", &UpdateChannel(), Map{{"source_type", Value{}}},
       {"source_type"}},
      {"switch to source 3", &SwitchSource(), Map{{"source", Number{"3"}}}, {"source"}},
      {"per_page 101", &IndexChannel(), Map{{"per_page", "101"}}, {"per_page"}},
      {"end before start", &IndexRecording(),
       Map{{"start", "2026-01-02T00:00:00Z"}, {"end", "2026-01-01T00:00:00Z"}}, {"end"}},
      {"suffix wm", &StoreTranscodeProfile(), Map{{"name", "N"}, {"suffix", "wm"}}, {"suffix"}},
      {"suffix src", &UpdateTranscodeProfile(), Map{{"suffix", "src"}}, {"suffix"}},
      {"suffix with dash", &UpdateTranscodeProfile(), Map{{"suffix", "hd-1"}}, {"suffix"}},
      {"suffix hd720", &StoreTranscodeProfile(), Map{{"name", "N"}, {"suffix", "hd720"}}, {}},
      {"unknown preset", &UpdateTranscodeProfile(), Map{{"preset", "placebo"}}, {"preset"}},
      {"1000 channels", &StoreBouquet(), Map{{"name", "B"}, {"channel_ids", Ids(1000)}}, {}},
      {"1001 channels", &UpdateBouquet(), Map{{"channel_ids", Ids(1001)}}, {"channel_ids"}},
      {"101 bouquets", &StoreAccessToken(), Map{{"name", "L"}, {"bouquet_ids", Ids(101)}},
       {"bouquet_ids"}},
      {"short token", &StoreAccessToken(), Map{{"name", "L"}, {"token", "abc"}}, {"token"}},
      {"guide source without a url", &StoreEpgSource(), Map{{"name", "G"}, {"url", "not a url"}}, {"url"}},
      // The guide download speaks HTTP only.
      {"guide source over https", &StoreEpgSource(), Map{{"name", "G"}, {"url", "HTTPS://g.example/x.xml"}}, {}},
      {"guide source over ftp", &StoreEpgSource(), Map{{"name", "G"}, {"url", "ftp://g.example/x.xml"}}, {"url"}},
      {"guide source from a file", &UpdateEpgSource(), Map{{"url", "file://localhost/etc/passwd"}}, {"url"}},
      {"switch after 9", &UpdateSetting(), Map{{"failover_switch_after_seconds", Number{"9"}}},
       {"failover_switch_after_seconds"}},
      {"switch after 10 to 3600", &UpdateSetting(),
       Map{{"failover_switch_after_seconds", Number{"10"}},
           {"failover_restore_after_seconds", Number{"3600"}}},
       {}},
      {"restore after 14", &UpdateSetting(), Map{{"failover_restore_after_seconds", "14"}},
       {"failover_restore_after_seconds"}},
      {"host with slash", &UpdateSetting(), Map{{"public_host", "a/b"}}, {"public_host"}},
      {"port 65536", &UpdateSetting(), Map{{"http_port", Number{"65536"}}}, {"http_port"}},
      {"stats of 169 hours", &IndexStats(), Map{{"hours", "169"}}, {"hours"}},
      {"login needs both", &LoginCredentials(), Map{{"email", "a@x.io"}}, {"password"}},
  };
  // The streamed c.what names the failing case, since all cases share one test.
  for (const Case& c : cases) {
    EXPECT_EQ(Failed(ErrorsOf(httpx::Validate(httpx::Validator{}, c.data, *c.rules))), c.failed)
        << c.what;
  }
}

// The operator learns which word to take out.
TEST(RuleListsTest, RefusedArgsNameTheFirstWordRefused) {
  // In "-f mpegts -y x.ts" the first refused word is -y, so -f and mpegts pass the argument rule;
  // the message quotes that one word.
  const Errs want = {{"source_args", {"The source args option \"-y\" is not allowed."}}};
  EXPECT_EQ(ErrorsOf(httpx::Validate(httpx::Validator{}, Map{{"source_args", "-f mpegts -y x.ts"}},
                                     UpdateChannel())),
            want);
  const Errs profile = {{"extra_args", {"The extra args option \"-vf\" is not allowed."}}};
  EXPECT_EQ(ErrorsOf(httpx::Validate(httpx::Validator{}, Map{{"extra_args", "-vf movie=x"}},
                                     UpdateTranscodeProfile())),
            profile);
}

// A bcrypt hash reads 72 bytes of a password: the lists whose passwords are
// hashed refuse longer ones, counted in bytes, not characters; the lists that
// only compare with a stored hash accept them.
TEST(RuleListsTest, HashedPasswordsAreBoundedTo72Bytes) {
  // Both hashing lists are expected to give this single message, which names the 72-byte bound.
  const std::vector<std::string> kTooLong = {
      "The password field must not be greater than 72 bytes."};
  struct PasswordCase {
    std::string password;
    bool fits;
  };
  const std::vector<PasswordCase> cases = {
      {std::string(72, 'a'), true},
      {std::string(73, 'a'), false},
      {Repeat("\xC3\xA9", 36), true},   // 36 characters, 72 bytes
      {Repeat("\xC3\xA9", 37), false},  // 37 characters, 74 bytes
      {std::string(71, 'a') + "\xE2\x82\xAC", false},  // the euro sign's bytes cross 72
  };
  // Each password is run through StoreUser, with name and email filled in, and through UpdateUser
  // alone; both must match the same expectation.
  for (const PasswordCase& c : cases) {
    Map store = {{"name", "Ann"}, {"email", "ann@x.io"}, {"password", c.password}};
    Errs want = c.fits ? Errs{} : Errs{{"password", kTooLong}};
    EXPECT_EQ(ErrorsOf(httpx::Validate(httpx::Validator{}, store, StoreUser())), want)
        << c.password.size();
    EXPECT_EQ(ErrorsOf(httpx::Validate(httpx::Validator{}, Map{{"password", c.password}},
                                       UpdateUser())),
              want)
        << c.password.size();
  }
  // A 200-byte password must pass both LoginCredentials and ConfirmPassword, so neither of them
  // carries the 72-byte bound.
  std::string long_password(200, 'a');
  EXPECT_EQ(ErrorsOf(httpx::Validate(
                httpx::Validator{},
                Map{{"email", "ann@x.io"}, {"password", long_password}}, LoginCredentials())),
            Errs{});
  EXPECT_EQ(ErrorsOf(httpx::Validate(httpx::Validator{}, Map{{"password", long_password}},
                                     ConfirmPassword())),
            Errs{});
  // An update may still leave the password out or send it empty.
  EXPECT_EQ(ErrorsOf(httpx::Validate(httpx::Validator{}, Map{{"password", Value{}}}, UpdateUser())),
            Errs{});
}

// The unique and exists rules against real tables, on SQLite and on the test
// PostgreSQL server.
class RuleListsDBTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Each dialect gets a fresh database holding the five tables that the unique and exists rules
  // name, seeded with ids 1 and 2 and one access token. ASSERT_TRUE stops SetUp at the first
  // statement that fails.
  void SetUp() override {
    db_ = dbx::testdb::Open(GetParam());
    ASSERT_TRUE(db_);
    for (const char* sql : {
             "CREATE TABLE channels (id BIGINT PRIMARY KEY, slug TEXT NOT NULL)",
             "CREATE TABLE transcode_profiles (id BIGINT PRIMARY KEY, suffix TEXT NOT NULL)",
             "CREATE TABLE users (id BIGINT PRIMARY KEY, email TEXT NOT NULL)",
             "CREATE TABLE bouquets (id BIGINT PRIMARY KEY)",
             "CREATE TABLE access_tokens (id BIGINT PRIMARY KEY, token TEXT NOT NULL)",
             "INSERT INTO channels (id, slug) VALUES (1, 'news'), (2, 'sport')",
             "INSERT INTO transcode_profiles (id, suffix) VALUES (1, 'hd'), (2, 'sd')",
             "INSERT INTO users (id, email) VALUES (1, 'ann@x.io'), (2, 'bob@x.io')",
             "INSERT INTO bouquets (id) VALUES (1), (2)",
             "INSERT INTO access_tokens (id, token) VALUES (1, 'abcdefghijklmnop')",
         }) {
      auto r = db_->Exec(db_->Pool(), sql);
      ASSERT_TRUE(r.ok()) << r.error().Message();
    }
    // The checker is built over the seeded database, so the rules it resolves see those rows.
    checker_ = std::make_unique<httpx::SQLChecker>(*db_);
  }

  // A non-empty id becomes the route's id parameter, which replaces "{id}" in the update lists'
  // unique rules; store cases leave it empty.
  std::vector<std::string> Run(const Rules& rules, const Map& data, std::string id = "") {
    httpx::Validator v{checker_.get(), {}, {}};
    if (!id.empty()) v.Params["id"] = id;
    return Failed(ErrorsOf(httpx::Validate(v, data, rules)));
  }

  std::unique_ptr<dbx::DB> db_;
  // Declared after db_, so it is destroyed first, before the database it was built over.
  std::unique_ptr<httpx::SQLChecker> checker_;
};

// Seed rows: channels 1 and 2 with slugs news and sport, profiles 1 and 2 with suffixes hd and sd,
// users 1 and 2, bouquets 1 and 2, and one access token.
TEST_P(RuleListsDBTest, UniqueAndExists) {
  using V = std::vector<std::string>;
  const Map kPush = {{"name", "N"}, {"source_type", Number{"1"}}};
  auto push = [&](std::string key, Value v) {
    Map m = kPush;
    m[key] = std::move(v);
    return m;
  };
  // A record keeps its own slug, suffix or address; another's is taken.
  EXPECT_EQ(Run(UpdateChannel(), Map{{"slug", "news"}}, "1"), V{});
  EXPECT_EQ(Run(UpdateChannel(), Map{{"slug", "news"}}, "2"), V{"slug"});
  EXPECT_EQ(Run(StoreChannel(), push("slug", "news")), V{"slug"});
  EXPECT_EQ(Run(StoreChannel(), push("slug", "weather")), V{});
  EXPECT_EQ(Run(UpdateTranscodeProfile(), Map{{"suffix", "hd"}}, "1"), V{});
  EXPECT_EQ(Run(UpdateTranscodeProfile(), Map{{"suffix", "hd"}}, "2"), V{"suffix"});
  // sd belongs to profile 2, and a store has no id to except, so the suffix is taken.
  EXPECT_EQ(Run(StoreTranscodeProfile(), Map{{"name", "N"}, {"suffix", "sd"}}), V{"suffix"});
  EXPECT_EQ(Run(UpdateUser(), Map{{"email", "ann@x.io"}}, "1"), V{});
  EXPECT_EQ(Run(UpdateUser(), Map{{"email", "ann@x.io"}}, "2"), V{"email"});
  // The email already belongs to user 2, so StoreUser fails on email alone; the other fields are
  // valid.
  EXPECT_EQ(Run(StoreUser(),
                Map{{"name", "B"}, {"email", "bob@x.io"}, {"password", "long enough"}}),
            V{"email"});
  EXPECT_EQ(Run(StoreAccessToken(), Map{{"name", "L"}, {"token", "abcdefghijklmnop"}}),
            V{"token"});
  // Every linked id must name a row, reported under its index.
  EXPECT_EQ(Run(StoreChannel(), push("transcode_profile_ids", List{Number{"1"}, Number{"9"}})),
            V{"transcode_profile_ids.1"});
  // Channel 7 does not exist and channel 2 does, so only index 0 fails.
  EXPECT_EQ(Run(UpdateBouquet(), Map{{"channel_ids", List{Number{"7"}, Number{"2"}}}}, "1"),
            V{"channel_ids.0"});
  EXPECT_EQ(Run(UpdateAccessToken(), Map{{"bouquet_ids", List{Number{"1"}, Number{"2"}}}}, "1"),
            V{});
  // A non-integer element fails under its index.
  EXPECT_EQ(Run(StoreAccessToken(), Map{{"name", "L"}, {"bouquet_ids", List{"x"}}}),
            V{"bouquet_ids.0"});
  // Channels hold ids 1 and 2 only, so channel_id 3 fails IndexStats's existence check.
  EXPECT_EQ(Run(IndexStats(), Map{{"channel_id", "3"}}), V{"channel_id"});
}

// Runs the suite once for each dialect that dbx::testdb::Dialects returns, naming each instance
// with DialectName.
INSTANTIATE_TEST_SUITE_P(Dialects, RuleListsDBTest, dbx::testdb::Dialects(),
                         dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::http::requests
