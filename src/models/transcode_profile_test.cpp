// Transcode profile records: accessors, counts, search and the profile
// queries over the real schema on SQLite and PostgreSQL.

#include "models/transcode_profile.h"

#include <gtest/gtest.h>

#include "models/channel.h"
#include "models/testrecords.h"
#include "testing/ok.h"

namespace vekplane::models {
namespace {

// Checks that the codec accessors cast the stored number as it is. The raw 7 comes back unchanged
// instead of being replaced by a default.
TEST(TranscodeProfileTest, AccessorsKeepStoredValues) {
  TranscodeProfile p;
  p.VideoCodec = 7;
  p.AudioCodec = 3;
  EXPECT_EQ(p.WidthInt(), 0);
  EXPECT_EQ(p.HeightInt(), 0);
  EXPECT_EQ(p.FpsInt(), 0);
  EXPECT_EQ(p.ExtraArgsString(), "");
  EXPECT_EQ(static_cast<int64_t>(p.VideoCodecEnum()), 7);  // no default substituted
  EXPECT_EQ(p.AudioCodecEnum(), enums::AudioCodec::kOpus);
  p.Width = 1280;
  p.Height = 720;
  p.Fps = 25;
  p.ExtraArgs = "-tune zerolatency";
  EXPECT_EQ(p.WidthInt(), 1280);
  EXPECT_EQ(p.HeightInt(), 720);
  EXPECT_EQ(p.FpsInt(), 25);
  EXPECT_EQ(p.ExtraArgsString(), "-tune zerolatency");
}

class TranscodeProfileDBTest : public testrecords::RecordsTest {};

TEST_P(TranscodeProfileDBTest, CreateUsesSchemaDefaultsAndHasNoCount) {
  Attrs a;
  a.Set("name", "HD").Set("suffix", "hd");
  // Only name and suffix are given, so every other column comes from the schema defaults checked
  // below.
  auto p = CreateTranscodeProfile(q_, a);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ASSERT_TRUE(*p);
  EXPECT_EQ((*p)->VideoCodecEnum(), enums::VideoCodec::kH264);
  EXPECT_EQ((*p)->VideoBitrateKbps, 2000);
  EXPECT_EQ((*p)->Preset, "veryfast");
  EXPECT_EQ((*p)->AudioCodecEnum(), enums::AudioCodec::kAAC);
  EXPECT_EQ((*p)->AudioBitrateKbps, 128);
  EXPECT_FALSE((*p)->Width || (*p)->Height || (*p)->Fps || (*p)->ExtraArgs);
  EXPECT_FALSE((*p)->ChannelsCount);
  EXPECT_TRUE((*p)->CreatedAt);

  Attrs dup;
  dup.Set("name", "again").Set("suffix", "hd");
  // The second profile reuses suffix "hd", and the insert error comes back through
  // CreateTranscodeProfile.
  EXPECT_FALSE(CreateTranscodeProfile(q_, dup).ok());  // unique suffix

  Attrs change;
  // An empty `extra_args` is stored as a present empty string, not as absent.
  change.Set("width", 1280).Set("extra_args", "");
  ASSERT_OK(UpdateTranscodeProfile(q_, (*p)->ID, change));
  auto plain = FindTranscodeProfilePlain(q_, (*p)->ID);
  ASSERT_TRUE(plain.ok() && *plain);
  EXPECT_EQ((*plain)->Width, 1280);
  EXPECT_EQ((*plain)->ExtraArgs, std::optional<std::string>(""));
  EXPECT_FALSE((*plain)->ChannelsCount);
}

TEST_P(TranscodeProfileDBTest, ChannelsCountLeavesOutDeletedChannels) {
  // The profile is linked to b, a and gone. Gone is soft-deleted, so the count is 2. The unlinked
  // profile gets 0 rather than absent, because its query computes the column.
  int64_t linked = NewProfile("hd", 3000);
  int64_t lonely = NewProfile("sd", 800);
  int64_t a = NewChannel("alpha");
  int64_t b = NewChannel("bravo");
  int64_t gone = NewChannel("gone");
  SoftDelete("channels", gone);
  for (int64_t ch : {b, a, gone}) {
    Link("channel_transcode_profile", "channel_id", ch, "transcode_profile_id", linked);
  }

  auto page = ListTranscodeProfiles(q_, "", 1, 15);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  ASSERT_EQ(page->Items.size(), 2u);
  // 3000 kbps sorts ahead of 800 kbps.
  EXPECT_EQ(page->Items[0].ID, linked);  // highest bitrate first
  EXPECT_EQ(page->Items[0].ChannelsCount, 2);
  EXPECT_EQ(page->Items[1].ChannelsCount, 0);

  auto found = FindTranscodeProfile(q_, linked);
  ASSERT_TRUE(found.ok() && *found);
  EXPECT_EQ((*found)->ChannelsCount, 2);
  auto zero = FindTranscodeProfile(q_, lonely);
  ASSERT_TRUE(zero.ok() && *zero);
  EXPECT_EQ((*zero)->ChannelsCount, 0);
  auto plain = FindTranscodeProfilePlain(q_, linked);
  ASSERT_TRUE(plain.ok() && *plain);
  EXPECT_FALSE((*plain)->ChannelsCount);

  auto of = ChannelsOfProfile(q_, linked);
  ASSERT_TRUE(of.ok()) << of.error().Message();
  ASSERT_EQ(of->size(), 2u);
  // Channel a was created before b, so it comes first by id even though b was linked first.
  EXPECT_EQ((*of)[0].ID, a);  // by id
  EXPECT_EQ((*of)[1].ID, b);
  EXPECT_FALSE((*of)[0].ProfilesLoaded);
}

TEST_P(TranscodeProfileDBTest, SearchOrderAndSoftDelete) {
  // The name "Mobile 72" matches the search. "720p" matches by suffix, the deleted "old72" is
  // filtered out and "1080p" does not match, so Total is 2, ordered 2500 kbps then 500 kbps.
  Attrs named;
  named.Set("name", "Mobile 72");
  int64_t mobile = NewProfile("mob", 500, named);
  int64_t p720 = NewProfile("720p", 2500);
  NewProfile("1080p", 5000);
  Attrs gone;
  gone.Set("deleted_at", testrecords::At(2026, 1, 1));
  int64_t old = NewProfile("old72", 9000, gone);

  auto page = ListTranscodeProfiles(q_, "72", 1, 15);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_EQ(page->Total, 2);
  ASSERT_EQ(page->Items.size(), 2u);
  EXPECT_EQ(page->Items[0].ID, p720);
  EXPECT_EQ(page->Items[1].ID, mobile);

  // Page 0 with perPage 0 still returns the first page with the default size of 15. All three live
  // profiles count, and 5000 kbps leads.
  auto all = ListTranscodeProfiles(q_, "", 0, 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->Total, 3);
  EXPECT_EQ(all->PerPage, 15);
  EXPECT_EQ(all->Items[0].VideoBitrateKbps, 5000);

  // Both lookups treat the soft-deleted profile as missing.
  for (auto find : {FindTranscodeProfile, FindTranscodeProfilePlain}) {
    auto r = find(q_, old);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
  }
  struct Exists {
    const char* suffix;
    bool want;
  } cases[] = {{"720p", true}, {"720P", false}, {"720", false}, {"old72", false}};
  for (const Exists& tc : cases) {
    auto r = TranscodeProfileSuffixExists(q_, tc.suffix);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, tc.want) << tc.suffix;
  }
  auto any = TranscodeProfilesExist(q_);
  ASSERT_TRUE(any.ok());
  EXPECT_TRUE(*any);
}

TEST_P(TranscodeProfileDBTest, DeleteWithItsLinksInOneTransaction) {
  int64_t p = NewProfile("hd", 3000);
  int64_t ch = NewChannel("alpha");
  ASSERT_OK(SyncChannelProfiles(q_, ch, {p}));
  // Links go first, inside one transaction. Afterwards both tables are empty and
  // TranscodeProfilesExist reports false.
  ASSERT_OK(q_.Transaction([&](Q tx) -> Error {
    VEK_RETURN_IF_ERROR(DetachTranscodeProfileChannels(tx, p));
    return ForceDeleteTranscodeProfile(tx, p);
  }));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM channel_transcode_profile"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM transcode_profiles"), 0);
  auto none = TranscodeProfilesExist(q_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

INSTANTIATE_TEST_SUITE_P(Dialects, TranscodeProfileDBTest, dbx::testdb::Dialects(),
                         dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::models
