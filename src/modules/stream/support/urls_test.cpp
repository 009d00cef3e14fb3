#include "modules/stream/support/urls.h"

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "modules/stream/support/testsupport.h"

namespace vekplane::modules::stream::support {
namespace {

using testsupport::Channel;
using testsupport::Load;
using testsupport::Profile;
using testsupport::ScopedConfig;

class ChannelUrlTest : public ::testing::Test {
 protected:
  ChannelUrlTest() {
    models::TranscodeProfile hd = Profile("720p");
    Load(profiled_, {hd});
    marked_.WatermarkEnabled = true;
    marked_.WatermarkPath = "logo.png";
  }

  ScopedConfig config_{{"STREAM_PUBLIC_URL", "https://tv.example:8443/base"},
                       {"STREAM_PUBLIC_HOST", "media.example"},
                       {"STREAM_RTSP_PORT", "8554"},
                       {"STREAM_SRT_PORT", "8890"}};
  ChannelUrlBuilder urls_;
  models::Channel plain_ = Channel();
  models::Channel profiled_ = Channel();
  models::Channel marked_ = Channel();
};

TEST_F(ChannelUrlTest, ViewerURLs) {
  const models::TranscodeProfile hd = Profile("720p");
  const std::string pub = "https://tv.example:8443/base";
  struct Case {
    std::string got, want;
  } cases[] = {
      {urls_.PublicURL(), pub},
      {urls_.Hls(plain_, ""), pub + "/live/news/index.m3u8"},
      {urls_.Hls(plain_, "tok"), pub + "/live/tok/news/index.m3u8"},
      {urls_.Hls(plain_, "tok", &hd), pub + "/live/tok/news_720p/index.m3u8"},
      {urls_.Hls(plain_, "", &hd), pub + "/live/news_720p/index.m3u8"},
      {urls_.HlsMaster(plain_, "tok"), pub + "/live/tok/news/master.m3u8"},
      {urls_.HlsMaster(plain_, ""), pub + "/live/news/master.m3u8"},
      {urls_.HlsBest(profiled_, "tok"), pub + "/live/tok/news/master.m3u8"},
      {urls_.HlsBest(plain_, "tok"), pub + "/live/tok/news/index.m3u8"},
      {urls_.VodPlaylist(plain_, "tok"), pub + "/vod/tok/news.m3u"},
      {urls_.VodPlaylist(plain_, ""), pub + "/vod/news.m3u"},
      {urls_.DvrList(plain_, "tok"), pub + "/dvr/tok/news/list"},
      {urls_.DvrList(plain_, ""), pub + "/dvr/news/list"},
      {urls_.DvrGet(plain_, "tok"), pub + "/dvr/tok/news/get"},
      {urls_.DvrGet(plain_, ""), pub + "/dvr/news/get"},
      {urls_.Xmltv("tok"), pub + "/xmltv/tok.xml"},
      {urls_.Xmltv(""), pub + "/xmltv.xml"},
      // Written unchanged, however special in URLs.
      {urls_.Hls(plain_, "a/b?c=d&e#f%20"), pub + "/live/a/b?c=d&e#f%20/news/index.m3u8"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(ChannelUrlTest, HlsBestOfAnUnloadedListIsThePlainPlaylist) {
  // Linked profiles that were never loaded leave the list empty.
  models::Channel unloaded = Channel();
  ASSERT_FALSE(unloaded.ProfilesLoaded);
  EXPECT_EQ(urls_.HlsBest(unloaded, ""), "https://tv.example:8443/base/live/news/index.m3u8");
}

TEST_F(ChannelUrlTest, TrailingSlashesOfThePublicURLAreDropped) {
  for (const char* suffix : {"", "/", "//"}) {
    SCOPED_TRACE(suffix);
    // Set directly, as the builder does not rely on the loader's trimming.
    config::Config c = *config::Get();
    c.Stream.PublicURL = std::string("https://tv.example") + suffix;
    config::Set(c);
    EXPECT_EQ(urls_.PublicURL(), "https://tv.example");
    EXPECT_EQ(urls_.Hls(plain_, ""), "https://tv.example/live/news/index.m3u8");
    EXPECT_EQ(urls_.Xmltv(""), "https://tv.example/xmltv.xml");
  }
}

TEST_F(ChannelUrlTest, MediaServerURLs) {
  plain_.StreamKey = "k&y?=/@";
  marked_.StreamKey = "key123";
  struct Case {
    std::string got, want;
  } cases[] = {
      {urls_.RtmpPublish(plain_), "rtmp://media.example:1935/live/news?key=k&y?=/@"},
      {urls_.RtspPublish(plain_), "rtsp://publisher:k&y?=/@@media.example:8554/live/news"},
      {urls_.SrtPublish(plain_),
       "srt://media.example:8890?streamid=publish:live/news:publisher:k&y?=/@&pkt_size=1316"},
      {urls_.WhipPublish(plain_), "http://media.example:8889/live/news/whip"},
      {urls_.RtspPlay(plain_, ""), "rtsp://media.example:8554/live/news"},
      {urls_.RtspPlay(plain_, "tok"), "rtsp://viewer:tok@media.example:8554/live/news"},
      {urls_.SrtPlay(plain_, ""), "srt://media.example:8890?streamid=read:live/news"},
      {urls_.SrtPlay(plain_, "tok"), "srt://media.example:8890?streamid=read:live/news:viewer:tok"},
      // Publishing names the ingest path; playing the watermarked output.
      {urls_.RtmpPublish(marked_), "rtmp://media.example:1935/live/news?key=key123"},
      {urls_.WhipPublish(marked_), "http://media.example:8889/live/news/whip"},
      {urls_.RtspPlay(marked_, "tok"), "rtsp://viewer:tok@media.example:8554/live/news_wm"},
      {urls_.SrtPlay(marked_, ""), "srt://media.example:8890?streamid=read:live/news_wm"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(ChannelUrlTest, MissingPortIsZero) {
  config::Config c = *config::Get();
  c.Stream.MediaMtx.Ports.erase("srt");
  c.Stream.MediaMtx.Ports.erase("webrtc");
  config::Set(c);
  EXPECT_EQ(urls_.SrtPlay(plain_, ""), "srt://media.example:0?streamid=read:live/news");
  EXPECT_EQ(urls_.WhipPublish(plain_), "http://media.example:0/live/news/whip");
  EXPECT_EQ(urls_.RtspPlay(plain_, ""), "rtsp://media.example:8554/live/news");
}

}  // namespace
}  // namespace vekplane::modules::stream::support
