// Transcode profiles over a migrated App of either dialect, with the real
// stream module talking to the MediaMTX stand-in: the inputs and their
// defaults, and the re-sync of linked channels after an update or a
// deletion.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "httpx/errors.h"
#include "modules/stream/testenv.h"
#include "modules/transcodeprofile/module.h"
#include "testing/ok.h"

namespace vekplane::modules::transcodeprofile {
namespace {

// Builds a Validated from key/value pairs; a default Value() sets the key to null, which the
// update reader treats differently from leaving the key out.
httpx::Validated Input(std::initializer_list<std::pair<const char*, Value>> values) {
  httpx::Validated v;
  for (const auto& [k, val] : values) v.Set(k, val);
  return v;
}

class TranscodeProfileTest : public stream::testenv::StreamTest {
 protected:
  // The module is built only when the base fixture produced an App.
  void SetUp() override {
    StreamTest::SetUp();
    if (app_) m_ = New(app_.get(), stack_->stream.get());
  }
  // m_ is released before the base tear-down, since its use cases point at the App and the stream
  // module that the base fixture holds.
  void TearDown() override {
    m_.reset();
    StreamTest::TearDown();
  }
  // On failure it records a non-fatal expectation and returns an empty profile, so the test keeps
  // running and later checks fail instead.
  models::TranscodeProfile Create(httpx::Validated v) {
    auto p = m_->CreateTranscodeProfile.Execute(CreateTranscodeProfileDataFromAdmin(v));
    EXPECT_TRUE(p.ok() && p->has_value()) << (p.ok() ? "none" : p.error().Message());
    return p.ok() && p->has_value() ? **p : models::TranscodeProfile{};
  }
  models::TranscodeProfile Stored(int64_t id) {
    auto p = m_->FindTranscodeProfileByID.Execute(id);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.value_or(models::TranscodeProfile{});
  }
  bool HasPath(const std::string& name) { return fake_.Path(name).has_value(); }

  std::unique_ptr<Module> m_;
};

TEST_P(TranscodeProfileTest, CreateAppliesDefaultsAndUpdateWritesOnlyWhatWasSent) {
  // Blank extra_args trims to NULL, and every other omitted field takes its default.
  models::TranscodeProfile p =
      Create(Input({{"name", Value("HD")}, {"suffix", Value("hd")}, {"extra_args", Value("   ")}}));
  EXPECT_EQ(p.VideoCodec, 2);
  EXPECT_EQ(p.VideoBitrateKbps, 2000);
  EXPECT_EQ(p.Preset, "veryfast");
  EXPECT_EQ(p.AudioCodec, 2);
  EXPECT_EQ(p.AudioBitrateKbps, 128);
  EXPECT_FALSE(p.Width || p.Height || p.Fps || p.ExtraArgs);

  models::TranscodeProfile sized = Create(Input({{"name", Value("SD")},
                                                 {"suffix", Value("sd")},
                                                 {"width", Value(int64_t{854})},
                                                 {"fps", Value(int64_t{25})},
                                                 {"extra_args", Value("-tune zerolatency")}}));
  // The clock moves on so that the updated_at written by the updates below differs from the
  // creation time.
  time_.Advance(std::chrono::seconds(5));
  // The cases run in turn against the same row, so the checks after the loop see their combined
  // effect: width NULL from the second case, and name, preset and extra_args from the third.
  struct Case {
    const char* name;
    httpx::Validated input;
    std::vector<std::string> columns;
  } cases[] = {
      {"no keys: nothing written", Input({}), {}},
      {"width null clears it, fps omitted stays",
       Input({{"width", Value()}, {"video_codec", Value()}, {"audio_bitrate_kbps", Value("")}}),
       {"width"}},
      {"columns in the fixed order whatever the input order",
       Input({{"extra_args", Value("")}, {"preset", Value("fast")}, {"name", Value("SD 2")}}),
       {"name", "preset", "extra_args"}},
  };
  for (Case& tc : cases) {
    UpdateTranscodeProfileData d = UpdateTranscodeProfileDataFromArray(tc.input);
    // Keys() follows the reader's fixed call order: the third case yields name, preset, extra_args
    // even though the input sends them as extra_args, preset, name.
    EXPECT_EQ(d.ToFillable().Keys(), tc.columns) << tc.name;
    auto r = m_->UpdateTranscodeProfile.Execute(sized, d);
    ASSERT_TRUE(r.ok() && r->has_value()) << tc.name;
    EXPECT_FALSE((*r)->ChannelsCount) << "read again without the count";
  }
  // Fps is still 25 because no case sent it; video_codec and audio_bitrate_kbps keep 2 and 128
  // because the null and the empty string were skipped; ExtraArgs is NULL because of the empty
  // string in the third case.
  models::TranscodeProfile after = Stored(sized.ID);
  EXPECT_FALSE(after.Width);
  EXPECT_EQ(after.Fps, 25);
  EXPECT_EQ(after.VideoCodec, 2);
  EXPECT_EQ(after.AudioBitrateKbps, 128);
  EXPECT_EQ(after.Name, "SD 2");
  EXPECT_EQ(after.Preset, "fast");
  EXPECT_FALSE(after.ExtraArgs);
  EXPECT_EQ(after.UpdatedAt, time_.Get());

  // "No keys" writes nothing at all: updated_at stays.
  time_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(m_->UpdateTranscodeProfile.Execute(after, UpdateTranscodeProfileData{}).ok());
  EXPECT_EQ(Stored(sized.ID).UpdatedAt, after.UpdatedAt);

  // An id 100 past the last created row has no profile, which exercises the 404 path.
  auto missing = m_->FindTranscodeProfileByID.Execute(sized.ID + 100);
  ASSERT_FALSE(missing.ok());
  const httpx::HTTPError* h = missing.error().As<httpx::HTTPError>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Status, 404);
  EXPECT_EQ(h->Message, "Transcode profile not found");
}

TEST_P(TranscodeProfileTest, UpdateResyncsLinkedChannelsInIdOrderStoppingAtAFailure) {
  std::vector<models::Channel> channels;
  // Nine channels give ids 1 to 9, which the assertion below checks; linking 9, 2 and 5 out of
  // order then shows that the re-sync goes in id order.
  for (int i = 1; i <= 9; ++i) channels.push_back(NewChannel("c" + std::to_string(i)));
  ASSERT_EQ(channels[1].ID, 2);
  const models::TranscodeProfile hd = Create(Input({{"name", Value("HD")}, {"suffix", Value("hd")}}));
  for (int id : {9, 2, 5}) LinkProfiles(id, {hd.ID});
  // The add call for c5's path fails with status 500, so the loop syncs channel 2 and then stops
  // at channel 5.
  fake_.Fail("/v3/config/paths/add/live/c5", 500);

  // No keys: nothing written, and the channels are still brought in line.
  auto r = m_->UpdateTranscodeProfile.Execute(hd, UpdateTranscodeProfileData{});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE(HasPath("live/c2"));
  EXPECT_TRUE(HasPath("live/c2_hd"));
  EXPECT_FALSE(HasPath("live/c5"));
  EXPECT_FALSE(HasPath("live/c9"));
  EXPECT_FALSE(HasPath("live/c9_hd"));
  EXPECT_TRUE(fake_.RequestsTo("/v3/config/paths/get/live/c9").empty()) << "9 never attempted";
  EXPECT_FALSE(HasPath("live/c1")) << "unlinked channels are left alone";

  // A suffix change moves every linked channel's rendition.
  fake_.ClearFaults();
  // Only the suffix is sent; with the faults cleared, all three linked channels get renditions
  // under the new suffix and the old c2_hd path goes away.
  UpdateTranscodeProfileData d = UpdateTranscodeProfileDataFromArray(Input({{"suffix", Value("fhd")}}));
  ASSERT_TRUE(m_->UpdateTranscodeProfile.Execute(hd, d).ok());
  for (const char* name : {"live/c2_fhd", "live/c5_fhd", "live/c9_fhd"}) EXPECT_TRUE(HasPath(name)) << name;
  EXPECT_FALSE(HasPath("live/c2_hd"));
}

TEST_P(TranscodeProfileTest, DeleteDropsLinksRowAndRenditionPaths) {
  const models::Channel news = NewChannel("news");
  const models::Channel sport = NewChannel("sport");
  const models::TranscodeProfile hd = Create(Input({{"name", Value("HD")}, {"suffix", Value("hd")}}));
  const models::TranscodeProfile sd = Create(Input({{"name", Value("SD")}, {"suffix", Value("sd")}}));
  LinkProfiles(news.ID, {hd.ID, sd.ID});
  LinkProfiles(sport.ID, {hd.ID});
  // A full sync runs first so the renditions exist before the delete has to remove them.
  ASSERT_TRUE(stack_->stream->SyncAllChannels.Execute().ok());
  ASSERT_TRUE(HasPath("live/news_hd") && HasPath("live/sport_hd"));

  ASSERT_OK(m_->DeleteTranscodeProfile.Execute(hd));
  EXPECT_FALSE(HasPath("live/news_hd"));
  EXPECT_FALSE(HasPath("live/sport_hd"));
  EXPECT_TRUE(HasPath("live/news_sd"));
  // news keeps only its SD link; its HD link was detached in the same transaction as the row.
  EXPECT_EQ(Fresh(news.ID).TranscodeProfiles.size(), 1u);
  EXPECT_FALSE(m_->FindTranscodeProfileByID.Execute(hd.ID).ok());

  // An unlinked profile: the two deletes and nothing sent to MediaMTX.
  const models::TranscodeProfile lone =
      Create(Input({{"name", Value("Lone")}, {"suffix", Value("lone")}}));
  // Requests are cleared so that only the traffic from this delete is counted; with no linked
  // channels, the re-sync loop never runs.
  fake_.ClearRequests();
  ASSERT_OK(m_->DeleteTranscodeProfile.Execute(lone));
  EXPECT_TRUE(fake_.Requests().empty());

  // Deleted channels are not counted.
  models::Attrs gone;
  // sport is soft-deleted through deleted_at and then linked to SD; the count stays at 1 (news
  // alone), so soft-deleted channels are left out of ChannelsCount.
  gone.Set("deleted_at", stream::testenv::T0());
  ASSERT_OK(models::UpdateChannel(app_->Q, sport.ID, gone));
  LinkProfiles(sport.ID, {sd.ID});
  EXPECT_EQ(Stored(sd.ID).ChannelsCount, 1);
}

TEST_P(TranscodeProfileTest, ListSearchesAndOrdersByBitrate) {
  Create(Input({{"name", Value("Low")}, {"suffix", Value("low")}, {"video_bitrate_kbps", Value(int64_t{800})}}));
  Create(Input({{"name", Value("High")}, {"suffix", Value("high")}, {"video_bitrate_kbps", Value(int64_t{6000})}}));
  Create(Input({{"name", Value("Mid")}, {"suffix", Value("mid")}}));
  // per_page 0 is raised to 1; the test then sets 15 again so that all three rows fit on one page.
  TranscodeProfileListData all = TranscodeProfileListDataFromAdmin(Input({{"per_page", Value(int64_t{0})}}), 1);
  EXPECT_EQ(all.PerPage, 1);
  all.PerPage = 15;
  auto page = m_->ListTranscodeProfiles.Execute(all);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->Items.size(), 3u);
  // The order is by video bitrate, highest first: High at 6000, Mid at the default 2000, Low at
  // 800.
  EXPECT_EQ(page->Items[0].Suffix, "high");
  EXPECT_EQ(page->Items[2].Suffix, "low");
  EXPECT_EQ(page->Items[0].ChannelsCount, 0);
  auto found = m_->ListTranscodeProfiles.Execute(
      TranscodeProfileListDataFromAdmin(Input({{"search", Value("  mi ")}}), 1));
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->Items.size(), 1u);
  EXPECT_EQ(found->Items[0].Suffix, "mid");
}

// Runs every test once for each database dialect from dbx::testdb::Dialects, named by DialectName.
INSTANTIATE_TEST_SUITE_P(Dialects, TranscodeProfileTest, dbx::testdb::Dialects(),
                         dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::modules::transcodeprofile
