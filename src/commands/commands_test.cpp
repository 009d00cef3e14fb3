/*
 * Tests the command table, the option parser and help, and each command's Run against a real
 * application built for every database dialect, with a fake MediaMTX server or a closed port as
 * the media server. The fixture builds the app and kernel on demand. It runs a command by name
 * with a fresh output writer and given input text, and reads users back to check what AdminCreate
 * stored. Boot is tested for its start-up work and for its delayed sync, which can be cancelled.
 */
#include "commands/commands.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "app/testapp.h"
#include "commands/flags.h"
#include "dbx/testdb.h"
#include "fakes/mediamtx/fake_mediamtx.h"
#include "kernel/kernel.h"
#include "models/attrs.h"
#include "models/channel.h"
#include "models/user.h"

namespace vekplane::commands {
namespace {

// A loopback port with nothing listening on it.
int ClosedPort() {
  // Binding with port 0 lets the system pick a free loopback port, which getsockname reads back;
  // once the socket is closed, nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class CommandsTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Both MediaMTX URLs point at the given address. With `migrate` false, the app is built without
  // running migrations, for tests that run "migrate" themselves.
  void Build(std::string mediamtx_url, bool migrate = true) {
    testapp::Env env{{"MEDIAMTX_API_URL", mediamtx_url},
                     {"MEDIAMTX_PLAYBACK_URL", mediamtx_url},
                     {"MEDIAMTX_TIMEOUT", "2"},
                     {"BCRYPT_ROUNDS", "4"}};
    if (migrate) {
      app_ = testapp::NewMigrated(GetParam(), env);
    } else {
      Result<std::unique_ptr<app::App>> a = app::New(testapp::Config(GetParam(), env));
      ASSERT_TRUE(a.ok()) << a.error().Message();
      app_ = std::move(a).value();
    }
    ASSERT_NE(app_, nullptr);
    k_ = kernel::New(app_.get(), "test-install");
  }
  void SetUp() override { fake_.SetMode(fakes::FakeMediaMtx::Mode::kLikeMediaMtx); }
  // The kernel is dropped before the app is closed because it was built on a raw pointer to that
  // app.
  void TearDown() override {
    k_.reset();
    if (app_) (void)app_->Close();
  }

  // Each run gets a new writer, so Out shows only the latest command's output; an unknown name
  // fails the test and returns -1.
  int Run(std::string_view name, std::vector<std::string> args, std::string input = "") {
    out_ = std::make_unique<StringWriter>();
    StringReader in(std::move(input));
    std::optional<Command> c = Find(name);
    EXPECT_TRUE(c.has_value()) << name;
    return c ? c->Run(*k_, args, *out_, in) : -1;
  }
  std::string Out() const { return out_->Text(); }

  std::optional<models::User> User(std::string_view email) {
    Result<std::optional<models::User>> u = models::FindUserByEmail(app_->Q, email);
    EXPECT_TRUE(u.ok());
    return u.ok() ? *u : std::nullopt;
  }

  fakes::FakeMediaMtx fake_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<kernel::Kernel> k_;
  std::unique_ptr<StringWriter> out_ = std::make_unique<StringWriter>();
};

TEST(CommandTable, OrderAndExactLookup) {
  std::vector<std::string> names;
  for (const Command& c : Table()) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"migrate", "migrate:status", "admin:create",
                                             "stream:sync", "stream:sample", "stats:prune",
                                             "epg:import"}));
  // Lookup is exact: a different case or a trailing space finds no command.
  EXPECT_FALSE(Find("Migrate").has_value());
  EXPECT_FALSE(Find("migrate ").has_value());
}

TEST(Flags, DashesValuesAndErrors) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string email;
    bool flag;
    std::string message;  // the first line written on failure
  };
  // Covers one or two dashes, a value after "=" or in the next argument, and "=false" on a
  // boolean. Parsing stops at the first non-option, so "--email=x" after "rest" leaves the e-mail
  // empty.
  const std::vector<Case> cases = {
      {{"--email=a@b", "-if-missing"}, true, "a@b", true, ""},
      {{"-email", "a@b", "--if-missing=false"}, true, "a@b", false, ""},
      {{"--if-missing=1", "rest", "--email=x"}, true, "", true, ""},  // stops at "rest"
      {{"--bogus"}, false, "", false, "flag provided but not defined: -bogus"},
      {{"--email"}, false, "", false, "flag needs an argument: -email"},
      {{"--if-missing=maybe"}, false, "", false,
       "invalid boolean value \"maybe\" for -if-missing: parse error"},
  };
  for (const Case& c : cases) {
    StringWriter out;
    FlagSet fs("admin:create", out);
    std::string* email = fs.String("email", "", "Login e-mail");
    bool* flag = fs.Bool("if-missing", false, "Do nothing when any admin already exists");
    EXPECT_EQ(fs.Parse(c.args), c.ok) << c.args[0];
    if (c.ok) {
      EXPECT_EQ(*email, c.email);
      EXPECT_EQ(*flag, c.flag);
      EXPECT_EQ(out.Text(), "");
    } else {
      EXPECT_EQ(out.Text().substr(0, out.Text().find('\n')), c.message);
      // On failure the error line is followed by the option list, so the usage entry for
      // if-missing appears too.
      EXPECT_NE(out.Text().find("  -if-missing\n    \tDo nothing"), std::string::npos);
    }
  }
}

// A request for help is not an error: Parse writes nothing and says so, and
// the help lists the options under the command's usage line.
TEST(Flags, HelpIsAskedNotFailed) {
  // Help is recognised even after another flag, as in "-if-missing -help".
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"--help"}, {"-if-missing", "-help"}}) {
    StringWriter out;
    FlagSet fs("admin:create", out);
    fs.String("email", "", "Login e-mail");
    fs.Bool("if-missing", false, "Do nothing when any admin already exists");
    EXPECT_FALSE(fs.Parse(args));
    EXPECT_TRUE(fs.HelpRequested());
    EXPECT_EQ(out.Text(), "");
    StringWriter help;
    fs.PrintHelp(help, "Create an administrator");
    EXPECT_EQ(help.Text(),
              "Usage: vekplane admin:create [options]\n\nCreate an administrator\n\nOptions:\n"
              "  -email string\n    \tLogin e-mail\n  -if-missing\n    \tDo nothing when any admin already exists\n");
  }
  StringWriter out;
  FlagSet fs("admin:create", out);
  fs.String("email", "", "Login e-mail");
  // An argument taken as the value of a string flag is never read as a help request.
  EXPECT_TRUE(fs.Parse({"--email", "-h"}));  // the value of --email
  EXPECT_FALSE(fs.HelpRequested());

  // "--bogus -help" still asks for help, since scanning goes past an unknown flag. "x", "-" and
  // "--" end option scanning before "-h", and "-hx" is not a help flag.
  struct Case {
    std::vector<std::string> args;
    bool asks;
  } cases[] = {
      {{"-h"}, true},           {{"--help"}, true},       {{"--bogus", "-help"}, true}, {{"--h"}, true},
      {{"x", "-h"}, false},     {{"--", "-h"}, false},    {{"-hx"}, false},             {{}, false},
      {{"-", "-h"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(AsksForHelp(c.args), c.asks) << (c.args.empty() ? "" : c.args[0]);
}

// Every command's help, through its Run too (the scheduler's way in): usage,
// description and options, and the command does not run.
TEST(CommandTable, HelpOfEveryCommand) {
  for (const Command& c : Table()) {
    SCOPED_TRACE(c.Name);
    StringWriter out;
    EXPECT_TRUE(Help(c, {"--help"}, out));
    const std::string text = out.Text();
    // rfind with position 0 only matches at the start, so this checks that the text begins with
    // the usage line and description.
    EXPECT_EQ(text.rfind("Usage: vekplane " + c.Name + (c.Options ? " [options]" : "") + "\n\n" + c.Description +
                             "\n",
                         0),
              0u)
        << text;
    // The Options section appears exactly for the commands that declare options.
    EXPECT_EQ(text.find("Options:\n") != std::string::npos, c.Options != nullptr) << text;
    StringWriter none;
    // Without a help argument, Help writes nothing and returns false, so the caller runs the
    // command.
    EXPECT_FALSE(Help(c, {}, none));
    EXPECT_EQ(none.Text(), "");
  }
}

// Starts unmigrated so that the first "migrate" lists what it applied and the second has nothing
// left.
TEST_P(CommandsTest, MigrateTwiceThenStatus) {
  Build(fake_.URL(), /*migrate=*/false);
  ASSERT_EQ(Run("migrate", {}), 0);
  std::string first = Out();
  EXPECT_NE(first.find(" ... DONE\n"), std::string::npos) << first;
  EXPECT_EQ(Run("migrate", {}), 0);
  EXPECT_EQ(Out(), "Nothing to migrate.\n");

  ASSERT_EQ(Run("migrate:status", {}), 0);
  std::string status = Out();
  std::string name = first.substr(0, first.find(" ... DONE"));
  // Rebuilds the expected first status row: the first applied name padded to 70 columns, then "
  // [1] Ran".
  std::string row = name + std::string(70 - name.size(), ' ') + " [1] Ran\n";
  EXPECT_EQ(status.substr(0, row.size()), row);
  EXPECT_EQ(status.find("Pending"), std::string::npos);
}

TEST_P(CommandsTest, AdminCreate) {
  Build(fake_.URL());
  // Both prompts, an empty e-mail: refused.
  EXPECT_EQ(Run("admin:create", {}), 1);
  // Empty input answers both prompts with nothing, so both labels are written before the refusal.
  EXPECT_EQ(Out(),
            "E-mail: Password: An e-mail and a password of at least 8 characters are required.\n");
  // Seven characters.
  EXPECT_EQ(Run("admin:create", {"--email=Ada@Example.com", "--password=1234567"}), 1);
  EXPECT_EQ(Out(), "An e-mail and a password of at least 8 characters are required.\n");
  // More than bcrypt takes: refused, not cut.
  EXPECT_EQ(Run("admin:create", {"--email=Ada@Example.com", "--password=" + std::string(73, 'x')}),
            1);
  // 73 bytes is one more than the bcrypt limit the command enforces.
  EXPECT_EQ(Out(), "The password must not be longer than 72 bytes.\n");
  EXPECT_FALSE(User("Ada@Example.com").has_value());

  // Addresses that no sign-in could match: refused, nothing stored.
  for (const char* bad : {"not-an-email", "two words@example.com", "a@b@c", "@example.com"}) {
    EXPECT_EQ(Run("admin:create", {std::string("--email=") + bad, "--password=long-enough"}), 1) << bad;
    EXPECT_EQ(Out(), std::string("Not a valid e-mail address: \"") + bad + "\"\n");
  }
  // 251 letters plus "@b.cd" make 256 code points, one over the 255 allowed.
  EXPECT_EQ(Run("admin:create", {"--email=" + std::string(251, 'a') + "@b.cd", "--password=long-enough"}), 1);
  // None of the refused runs above stored a user.
  EXPECT_EQ(models::CountUsers(app_->Q).value_or(-1), 0);

  // Asked on the input; stored trimmed and lower-cased, as the API stores
  // addresses and the sign-in looks them up.
  EXPECT_EQ(Run("admin:create", {"-name", "Ada"}, "  Ada@Example.com \r\nsecret-pass\n"), 0);
  EXPECT_EQ(Out(), "E-mail: Password: Admin ada@example.com is ready.\n");
  std::optional<models::User> ada = User("ada@example.com");
  ASSERT_TRUE(ada.has_value());
  EXPECT_EQ(ada->Name, "Ada");
  EXPECT_TRUE(models::CheckPassword("secret-pass", ada->Password));

  // The same e-mail again, written otherwise: name and password change, no
  // second row.
  EXPECT_EQ(Run("admin:create", {"--email= ADA@example.com", "--password=another-pass"}), 0);
  EXPECT_EQ(Out(), "Admin ada@example.com is ready.\n");
  ada = User("ada@example.com");
  ASSERT_TRUE(ada.has_value());
  // No --name was given, so the update resets the name to the default.
  EXPECT_EQ(ada->Name, "Administrator");
  EXPECT_TRUE(models::CheckPassword("another-pass", ada->Password));
  EXPECT_EQ(models::CountUsers(app_->Q).value_or(0), 1);

  // if-missing with a user present: skipped without reading the input.
  EXPECT_EQ(Run("admin:create", {"--if-missing"}, "x@y\nlong-enough\n"), 0);
  // A user exists, so the command stops before the prompts and "x@y" is never read.
  EXPECT_EQ(Out(), "An admin already exists, skipping.\n");
  EXPECT_FALSE(User("x@y").has_value());

  // An administrator stored with capitals by an earlier version is updated,
  // not doubled.
  models::Attrs legacy;
  // Written straight through the model, so the capitals are kept as stored.
  legacy.Set("name", "Old").Set("email", "Bob@Example.com").Set("password", "x");
  ASSERT_TRUE(models::CreateUser(app_->Q, legacy).ok());
  // The lower-cased lookup misses this row, and the second lookup with the typed address finds it.
  EXPECT_EQ(Run("admin:create", {"--email=Bob@Example.com", "--password=bobs-password"}), 0);
  EXPECT_EQ(Out(), "Admin Bob@Example.com is ready.\n");
  // Ada and Bob: the legacy row was updated, not doubled.
  EXPECT_EQ(models::CountUsers(app_->Q).value_or(0), 2);
  std::optional<models::User> bob = User("Bob@Example.com");
  ASSERT_TRUE(bob.has_value());
  EXPECT_TRUE(models::CheckPassword("bobs-password", bob->Password));

  EXPECT_EQ(Run("admin:create", {"--nope"}), 1);
  EXPECT_EQ(Out().substr(0, Out().find('\n')), "flag provided but not defined: -nope");
}

TEST_P(CommandsTest, StreamSyncQuietUnchanged) {
  Build(fake_.URL());
  models::Attrs c;
  c.Set("name", "News").Set("slug", "news").Set("stream_key", "key-news").Set("source_type", 1);
  ASSERT_TRUE(models::CreateChannel(app_->Q, c).ok());

  ASSERT_EQ(Run("stream:sync", {}), 0);
  std::string first = Out();
  // "add" is padded to 10 columns before the path.
  EXPECT_NE(first.find("add        live/news\n"), std::string::npos) << first;
  ASSERT_EQ(first.substr(first.rfind("Synced")), "Synced 1 path(s).\n");

  ASSERT_EQ(Run("stream:sync", {"--quiet-unchanged"}), 0);
  // The second sync finds the path unchanged, so quiet mode prints only the total.
  EXPECT_EQ(Out(), "Synced 1 path(s).\n");
  ASSERT_EQ(Run("stream:sync", {}), 0);
  EXPECT_EQ(Out(), "unchanged  live/news\nSynced 1 path(s).\n");

  // With the fake's path list failing with status 500, the sync reports the error and exits 1 even
  // in quiet mode.
  fake_.Fail("/v3/config/paths/list", 500);
  EXPECT_EQ(Run("stream:sync", {"--quiet-unchanged"}), 1);
  EXPECT_EQ(Out().rfind("MediaMTX sync failed: ", 0), 0u) << Out();
}

TEST_P(CommandsTest, StreamSampleOnClosedPortStillSucceeds) {
  Build("http://127.0.0.1:" + std::to_string(ClosedPort()));
  // Connecting to the closed port fails, and the command still exits 0 with nothing stored.
  EXPECT_EQ(Run("stream:sample", {}), 0);
  EXPECT_EQ(Out(), "media server unreachable, nothing stored\n");
}

// A fresh database has no EPG sources, so a forced import processes none; an invalid boolean value
// for --force exits 1.
TEST_P(CommandsTest, StatsPruneAndEpgImport) {
  Build(fake_.URL());
  EXPECT_EQ(Run("stats:prune", {}), 0);
  EXPECT_EQ(Out(), "Old samples and events pruned.\n");
  EXPECT_EQ(Run("epg:import", {"--force"}), 0);
  EXPECT_EQ(Out(), "0 source(s) processed.\n");
  EXPECT_EQ(Run("epg:import", {"--force=nope"}), 1);
}

TEST_P(CommandsTest, BootRefusesShortAdminPasswordAndGoesOn) {
  Build(fake_.URL(), /*migrate=*/false);
  ::setenv("ADMIN_EMAIL", "boot@example.com", 1);
  ::setenv("ADMIN_PASSWORD", "short", 1);
  ::unsetenv("ADMIN_NAME");
  StringWriter out;
  {
    // Destroying the jthread requests a stop and joins it, so with an hour's delay the sync never
    // runs.
    std::jthread delayed = Boot(*k_, out, std::chrono::hours(1));  // cancelled on scope exit
  }
  // The migrations ran without writing anything, so the refused password is the only line.
  EXPECT_EQ(out.Text(), "An e-mail and a password of at least 8 characters are required.\n");
  EXPECT_FALSE(User("boot@example.com").has_value());
  // The migrations ran.
  EXPECT_EQ(Run("migrate", {}), 0);
  EXPECT_EQ(Out(), "Nothing to migrate.\n");

  // A usable password: created once; the delayed sync runs after its delay.
  ::setenv("ADMIN_PASSWORD", "long-enough", 1);
  StringWriter out2;
  {
    std::jthread delayed = Boot(*k_, out2, std::chrono::milliseconds(10));
    // Polls every 10 ms, up to 500 times (about 5 seconds), for the delayed sync's total line.
    for (int i = 0; i < 500 && out2.Text().find("Synced") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The admin is created first, then the sync finds no channels.
  EXPECT_EQ(out2.Text(), "Admin boot@example.com is ready.\nSynced 0 path(s).\n");
  ::unsetenv("ADMIN_EMAIL");
  ::unsetenv("ADMIN_PASSWORD");
}

// Every TEST_P above runs once for each dialect that testdb lists.
INSTANTIATE_TEST_SUITE_P(Dialects, CommandsTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::commands
