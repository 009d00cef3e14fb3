// Resolving MediaMTX path names back to channels and renditions, on SQLite
// and PostgreSQL.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "modules/channel/testenv.h"
#include "testing/ok.h"

namespace vekplane::modules::channel {
namespace {

// Fixture: news has an image and the sd and hd profiles, sport has neither, news-hd has sd, plain
// is switched on with no image, off is disabled with hd, and uhd belongs to no channel.
class PathNameTest : public testenv::ChannelTest {
 protected:
  void SetUp() override {
    testenv::ChannelTest::SetUp();
    const int64_t hd = NewProfile("hd", 4000);
    const int64_t sd = NewProfile("sd", 1200);
    NewProfile("uhd", 9000);  // linked to no channel
    models::Attrs watermarked;
    watermarked.Set("watermark_enabled", true).Set("watermark_path", "watermarks/1-100.png");
    LinkProfiles(NewChannel("news", watermarked).ID, {sd, hd});
    NewChannel("sport");
    LinkProfiles(NewChannel("news-hd").ID, {sd});
    models::Attrs noImage;
    noImage.Set("watermark_enabled", true);
    NewChannel("plain", noImage);
    models::Attrs off;
    off.Set("is_enabled", false);
    LinkProfiles(NewChannel("off", off).ID, {hd});
  }
};

TEST_P(PathNameTest, Table) {
  struct Case {
    const char* leaf = "";
    const char* slug = nullptr;     // nullptr: nothing resolves
    const char* profile = nullptr;  // suffix of the rendition, nullptr for none
    bool ingest = false;
    const char* path = "";
    bool is_protected = false;
  };
  // Matching is exact and case-sensitive, so "News" and "news_HD" fail, "newsroom" and "new" match
  // no slug, and unlinked suffixes such as uhd fail. "news_hd_x" splits at its last "_", so the
  // owner it looks up is "news_hd", which does not exist. A "news" ingest reads the watermarked
  // output and counts as protected, while plain, switched on with no image, reads its own path.
  const Case cases[] = {
      {"news", "news", nullptr, true, "live/news_wm", true},
      {"News", nullptr},
      {"newsroom", nullptr},
      {"new", nullptr},
      {"news-hd", "news-hd", nullptr, true, "live/news-hd", false},
      {"news-hd_sd", "news-hd", "sd", false, "live/news-hd_sd", false},
      {"news-hd_hd", nullptr},
      {"news_hd", "news", "hd", false, "live/news_hd", false},
      {"news_sd", "news", "sd", false, "live/news_sd", false},
      {"news_HD", nullptr},
      {"news_uhd", nullptr},
      {"sport", "sport", nullptr, true, "live/sport", false},
      {"sport_hd", nullptr},
      {"news_", nullptr},
      {"_hd", nullptr},
      {"news_hd_x", nullptr},
      {"unknown_hd", nullptr},
      {"news_wm", "news", nullptr, false, "live/news_wm", false},
      {"sport_wm", nullptr},
      {"plain", "plain", nullptr, true, "live/plain", false},
      {"plain_wm", nullptr},
      {"off", "off", nullptr, true, "live/off", false},
      {"off_hd", "off", "hd", false, "live/off_hd", false},
      {"", nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.leaf);
    Result<std::optional<ResolvedPathData>> r = m_->ResolvePathName.Execute(k.leaf);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    if (k.slug == nullptr) {
      // The slug is streamed only on failure, naming the channel that should not have resolved.
      EXPECT_FALSE(r->has_value()) << (*r)->Channel.Slug;
      continue;
    }
    ASSERT_TRUE(r->has_value());
    const ResolvedPathData& d = **r;
    EXPECT_EQ(d.Channel.Slug, k.slug);
    // Every match, ingest or rendition, must carry the channel's transcode profiles.
    EXPECT_TRUE(d.Channel.ProfilesLoaded);
    EXPECT_EQ(d.Profile ? d.Profile->Suffix : "", k.profile ? k.profile : "");
    EXPECT_EQ(d.IsIngest, k.ingest);
    EXPECT_EQ(d.PathName(), k.path);
    EXPECT_EQ(d.IsProtectedIngest(), k.is_protected);
  }
}

// Once deleted_at is set, the channel is hidden for every form of leaf: ingest, rendition and
// watermarked output.
TEST_P(PathNameTest, DeletedRowsNeverResolve) {
  ASSERT_TRUE(app_->Q.Exec("UPDATE channels SET deleted_at = ? WHERE slug = ?", {clock::Now(), "news"}).ok());
  for (const char* leaf : {"news", "news_hd", "news_wm"}) {
    Result<std::optional<ResolvedPathData>> r = m_->ResolvePathName.Execute(leaf);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value()) << leaf;
  }
}

// With the App closed, the first slug lookup fails, and the error is returned rather than read as
// no match.
TEST_P(PathNameTest, DatabaseErrorsAreReturned) {
  ASSERT_OK(app_->Close());
  EXPECT_FALSE(m_->ResolvePathName.Execute("news").ok());
  EXPECT_FALSE(m_->ResolvePathName.Execute("news_hd").ok());
}

// Each test runs once per database dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, PathNameTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::modules::channel
