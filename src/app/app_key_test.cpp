/*
 * Tests EnsureAppKey in real temporary base directories: a key is created once with owner-only
 * permissions and then reread, a configured key wins and leaves no file, hand-written file text is
 * trimmed, and a blank file is replaced.
 */
#include "app/app_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "testing/testing.h"
#include "testing/ok.h"

namespace vekplane::app {
namespace {

// Every environment lookup reads as empty, so only the key passed in decides whether EnsureAppKey
// touches the file under `base`.
config::Config InBase(const std::string& base, std::string key = "") {
  config::Config c = config::Load([](std::string_view) { return std::string(); }, base);
  c.App.Key = std::move(key);
  return c;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AppKeyTest, CreatedOnceOwnerOnlyAndReusedOnTheNextBoot) {
  const std::string base = testing::TempDir();
  config::Config first = InBase(base);
  ASSERT_OK(EnsureAppKey(first));
  const std::string key = first.App.Key;
  // 51 is the 7-character "base64:" prefix plus 44 characters of padded Base64 for 32 bytes (11
  // groups of 4).
  ASSERT_EQ(key.size(), 51u);
  ASSERT_TRUE(key.starts_with("base64:"));
  std::optional<std::string> raw = base::Base64Decode(key.substr(7));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), 32u);

  const std::string path = base + "/storage/app/app.key";
  EXPECT_EQ(AppKeyPath(first), path);
  EXPECT_EQ(ReadFile(path), key + "\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the permission bits are compared; the file-type bits of st_mode are masked off.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  config::Config second = InBase(base);
  ASSERT_OK(EnsureAppKey(second));
  EXPECT_EQ(second.App.Key, key);
  // The file lives under the base directory's storage folder whatever the
  // configured storage folder is, as in standalone mode.
  config::Config elsewhere = InBase(base);
  elsewhere.StoragePath = testing::TempDir();
  ASSERT_OK(EnsureAppKey(elsewhere));
  EXPECT_EQ(elsewhere.App.Key, key);
}

TEST(AppKeyTest, SetKeyWinsAndFileTextIsTrimmed) {
  const std::string base = testing::TempDir();
  config::Config set = InBase(base, " my key ");
  ASSERT_OK(EnsureAppKey(set));
  EXPECT_EQ(set.App.Key, " my key ");
  struct stat st {};
  EXPECT_NE(stat(AppKeyPath(set).c_str(), &st), 0) << "no file when the key is set";

  ASSERT_EQ(mkdir((base + "/storage").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((base + "/storage/app").c_str(), 0755), 0);
  std::ofstream(base + "/storage/app/app.key") << "  hand-written key \n";
  config::Config c = InBase(base);
  ASSERT_OK(EnsureAppKey(c));
  EXPECT_EQ(c.App.Key, "hand-written key");
}

TEST(AppKeyTest, BlankFileIsReplaced) {
  const std::string base = testing::TempDir();
  ASSERT_EQ(mkdir((base + "/storage").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((base + "/storage/app").c_str(), 0755), 0);
  // A file holding only whitespace counts as blank, so a new key is made and written over it.
  std::ofstream(base + "/storage/app/app.key") << " \n";
  config::Config c = InBase(base);
  ASSERT_OK(EnsureAppKey(c));
  EXPECT_TRUE(c.App.Key.starts_with("base64:"));
  EXPECT_EQ(ReadFile(base + "/storage/app/app.key"), c.App.Key + "\n");
}

}  // namespace
}  // namespace vekplane::app
