/*
 * Tests the `.env` loader through files and streams, the helpers that decide standalone mode and
 * its port, and how RestartChannel times a requested restart. The tests set and unset process
 * environment variables directly, so each clears what it reads before checking.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "entry/dotenv/dotenv.h"
#include "entry/entry.h"
#include "entry/serve.h"
#include "testing/testing.h"

namespace vekplane::entry {
namespace {

// "<unset>" tells a missing variable apart from an empty one.
std::string Get(const char* key) {
  const char* v = std::getenv(key);
  return v == nullptr ? "<unset>" : v;
}

// Writes `content` as .env under a fresh APP_BASE_PATH and loads it.
void Load(const std::string& content) {
  std::string dir = vekplane::testing::TempDir();
  // The file is written under a fresh directory and APP_BASE_PATH is pointed at it, so LoadDotEnv
  // joins ".env" under that directory.
  std::ofstream(dir + "/.env", std::ios::binary) << content;
  ::setenv("APP_BASE_PATH", dir.c_str(), 1);
  LoadDotEnv(".env");
}

TEST(DotEnv, TheFileForms) {
  ::setenv("DE_EMPTY_IN_ENV", "", 1);
  // Cleared first: LoadDotEnv never overrides, so a value left in the environment would hide the
  // file's.
  for (const char* k : {"DE_A", "DE_B", "DE_C", "DE_D", "DE_E", "DE_F", "DE_CRLF", "DE_REP"}) {
    ::unsetenv(k);
  }
  Load("# comment\n"
       "export DE_A  =  \"quoted value\"  \n"
       "DE_B='single\"\n"
       "DE_C=value   # not a comment\n"
       "=skipped\n"
       "no equals sign\n"
       "DE_D=\n"
       "DE_E='kept'\n"
       "DE_EMPTY_IN_ENV=from file\n"
       "DE_CRLF=windows\r\n"
       "DE_REP=first\n"
       "DE_REP=second\n"
       "  DE_F = \"\"\n");
  EXPECT_EQ(Get("DE_A"), "quoted value");
  // A value whose quotes do not match keeps both quote characters.
  EXPECT_EQ(Get("DE_B"), "'single\"");
  // A "#" after the value is part of it.
  EXPECT_EQ(Get("DE_C"), "value   # not a comment");
  EXPECT_EQ(Get("DE_D"), "");
  EXPECT_EQ(Get("DE_E"), "kept");
  EXPECT_EQ(Get("DE_EMPTY_IN_ENV"), "");
  EXPECT_EQ(Get("DE_CRLF"), "windows");
  EXPECT_EQ(Get("DE_REP"), "first");
  EXPECT_EQ(Get("DE_F"), "");
}

TEST(DotEnv, LongLineStopsTheReadingThere) {
  std::istringstream in("K1=a\nK2=" + std::string(kMaxDotEnvLine, 'x') + "\nK3=c\n");
  std::vector<std::string> keys;
  size_t stopped = ParseDotEnv(in, [&](std::string_view k, std::string_view) {
    keys.emplace_back(k);
  });
  EXPECT_EQ(stopped, 2u);
  EXPECT_EQ(keys, std::vector<std::string>{"K1"});

  // Just under the limit, with "\r\n": read whole.
  std::string value(kMaxDotEnvLine - 4, 'y');
  // "K1=" plus 65,532 bytes is 65,535 bytes, one under the limit; the "\r" before "\n" does not
  // count, so the whole input is read.
  std::istringstream fits("K1=" + value + "\r\nK2=b");
  keys.clear();
  EXPECT_EQ(ParseDotEnv(fits, [&](std::string_view k, std::string_view) { keys.emplace_back(k); }),
            0u);
  EXPECT_EQ(keys, (std::vector<std::string>{"K1", "K2"}));
}

TEST(CommandLine, StandaloneAndItsPort) {
  ::unsetenv("STANDALONE");
  ::unsetenv("SERVER_LISTEN");
  ::unsetenv("HTTP_PORT");
  EXPECT_TRUE(isStandalone({"--standalone"}));
  EXPECT_TRUE(isStandalone({"x", "-standalone"}));
  EXPECT_FALSE(isStandalone({"--standalone=true"}));
  EXPECT_FALSE(isStandalone({"--Standalone"}));

  EXPECT_EQ(standalonePort({"--standalone", "-listen", "127.0.0.1:8080"}), "8080");
  EXPECT_EQ(standalonePort({"--listen=[::1]:8081"}), "8081");
  // "8080" has no colon, so the split fails and the default "1996" is used.
  EXPECT_EQ(standalonePort({"-listen", "8080"}), "1996");
  ::setenv("HTTP_PORT", "2000", 1);
  EXPECT_EQ(standalonePort({"-listen", "8080"}), "2000");
  ::setenv("SERVER_LISTEN", ":3000", 1);
  // "-listen=8080" is passed over for the same reason, and SERVER_LISTEN's port wins over
  // HTTP_PORT.
  EXPECT_EQ(standalonePort({"-listen=8080"}), "3000");
  ::unsetenv("SERVER_LISTEN");
  ::unsetenv("HTTP_PORT");

  std::string host, port;
  EXPECT_TRUE(SplitHostPort(":80", &host, &port));
  EXPECT_EQ(host, "");
  EXPECT_EQ(port, "80");
  EXPECT_FALSE(SplitHostPort("::1:80", &host, &port));
  EXPECT_FALSE(SplitHostPort("[::1]", &host, &port));
}

// A restart asked for later is taken once due; of two, the earlier counts.
TEST(RestartChannel, ARequestIsTakenOnceDue) {
  using namespace std::chrono_literals;
  RestartChannel c;
  EXPECT_FALSE(c.Take());
  // With nothing requested, DueIn returns the value it is given.
  EXPECT_EQ(c.DueIn(200ms), 200ms);
  c.Request(1h);
  EXPECT_FALSE(c.Take());
  // Just under an hour is left, so 59 minutes leaves room for the time the test takes.
  EXPECT_GT(c.DueIn(200ms), 59min);
  c.Request(0ms);
  EXPECT_EQ(c.DueIn(200ms), 0ms);
  // A later request does not replace the earlier due time.
  c.Request(1h);  // the earlier stays
  EXPECT_TRUE(c.Take());
  // Take clears the request, so a second Take fails and DueIn falls back to its argument.
  EXPECT_FALSE(c.Take());
  EXPECT_EQ(c.DueIn(200ms), 200ms);
}

}  // namespace
}  // namespace vekplane::entry
