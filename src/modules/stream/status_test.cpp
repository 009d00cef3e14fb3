/*
 * Tests GetServerStatus against a fake MediaMTX on each database dialect, with the snapshot and
 * the rate sample kept in the database cache. The cases cover how long the snapshot is cached, how
 * rates are measured against the kept sample under "stream:status:sample", which listings decide
 * reachability, how readers and ingress and egress totals are counted, and how oversized counters
 * saturate. The last cases test the ServerStatusData helpers and kbps directly. Each test sets
 * listings on fake_, moves the fake clock with time_ and reads a snapshot through Status, or
 * through Fresh when the cached one must be bypassed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "modules/stream/get_server_status.h"
#include "modules/stream/module.h"
#include "modules/stream/testenv.h"

namespace vekplane::modules::stream {
namespace {

using namespace std::chrono_literals;

// Runs on both dialects with the database cache, so the snapshot and the
// rate sample make the round trip through the `cache` table.
class StatusTest : public testenv::StreamTest {
 protected:
  testenv::Env Environment() override { return {{"CACHE_STORE", "database"}}; }

  void SetUp() override {
    testenv::StreamTest::SetUp();
    // Every test starts with an info endpoint that answers with a version; tests that need a
    // failure add it with fake_.Fail.
    fake_.SetInfo(Map{{"version", Value("v1.9.0")}});
  }

  ServerStatusData Status() {
    Result<ServerStatusData> s = stack_->stream->GetServerStatus.Execute();
    EXPECT_TRUE(s.ok());
    // A failed Execute is recorded as a test failure and an empty snapshot comes back, so later
    // assertions fail rather than dereference an error.
    return s.ok() ? *s : ServerStatusData{};
  }
  // A fresh snapshot regardless of the status entry's time to live.
  ServerStatusData Fresh() {
    // Only the snapshot entry is dropped; the rate sample lives under its own key and survives, so
    // the next rate is still measured against it.
    app_->Cache->Forget("stream:status");
    return Status();
  }
  // One ready path with the given counters.
  static Value Path(std::string name, double in, double out = 0) {
    // Counters are doubles, the way JSON numbers arrive; "ready" alone is enough to make the path
    // online and available.
    return Map{{"name", Value(std::move(name))},
               {"ready", Value(true)},
               {"bytesReceived", Value(in)},
               {"bytesSent", Value(out)}};
  }
  void SetPaths(List items) { fake_.SetItems("/v3/paths/list", std::move(items)); }
  double SampleAt() {
    std::optional<Value> v = app_->Cache->Get("stream:status:sample");
    // 0 means no sample is kept; "at" holds Unix seconds, compared below with T0().Unix().
    if (!v || !v->Find("at")) return 0;
    return *v->Find("at")->if_double();
  }
};

// The first snapshot has no earlier reading, so every rate is 0 and the reading becomes the sample
// at t0.
TEST_P(StatusTest, RatesAgainstTheKeptSample) {
  const double t0 = static_cast<double>(testenv::T0().Unix());
  SetPaths({Path("live/news", 5000000, 100)});
  ServerStatusData first = Status();
  ASSERT_TRUE(first.Reachable);
  EXPECT_EQ(first.Version, "v1.9.0");
  EXPECT_EQ(first.Path("live/news").InboundKbps, 0);
  EXPECT_EQ(first.IngressKbps, 0);
  EXPECT_EQ(SampleAt(), t0);

  // 3 s later (the status entry has expired): measured over 3 s against the
  // first reading, which stays.
  time_.Advance(3s);
  // 375,000 bytes in 3 s is 3,000 kilobits over 3 s, which gives 1000 kbps.
  SetPaths({Path("live/news", 5000000 + 375000, 100)});
  ServerStatusData second = Status();
  EXPECT_EQ(second.Path("live/news").InboundKbps, 1000);
  EXPECT_EQ(second.IngressKbps, 1000);
  EXPECT_EQ(SampleAt(), t0);

  // 10 s after the first: 1,250,000 more bytes give 1000 kbps, and the
  // reading is replaced.
  time_.Advance(7s);
  // Inbound is 1,250,000 bytes over 10 s, so 1000 kbps; outbound is 125,000 bytes over 10 s, so
  // 100 kbps.
  SetPaths({Path("live/news", 5000000 + 1250000, 100 + 125000)});
  ServerStatusData third = Status();
  EXPECT_EQ(third.Path("live/news").InboundKbps, 1000);
  EXPECT_EQ(third.Path("live/news").OutboundKbps, 100);
  EXPECT_EQ(SampleAt(), t0 + 10);

  // 0.2 s later the elapsed time is taken as 0.5 s; a counter that went
  // backwards (a restarted path) gives 0.
  time_.Advance(200ms);
  // Fresh is needed because 0.2 s is still inside the snapshot's time to live. 62,500 bytes over
  // 0.5 s is 500 kilobits over 0.5 s, which gives 1000 kbps; outbound fell from 125,100 to 4,000.
  SetPaths({Path("live/news", 5000000 + 1250000 + 62500, 4000)});
  ServerStatusData fourth = Fresh();
  EXPECT_EQ(fourth.Path("live/news").InboundKbps, 1000);
  EXPECT_EQ(fourth.Path("live/news").OutboundKbps, 0);
  EXPECT_EQ(SampleAt(), t0 + 10);
}

// After 301 s the kept sample is not used, so the 9,000,000-byte jump yields no rate, and the new
// reading is stored as the sample.
TEST_P(StatusTest, ExpiredSampleStartsOver) {
  SetPaths({Path("live/news", 1000)});
  Status();
  time_.Advance(301s);
  SetPaths({Path("live/news", 9000000)});
  EXPECT_EQ(Status().Path("live/news").InboundKbps, 0);
  EXPECT_EQ(SampleAt(), static_cast<double>(testenv::T0().Unix() + 301));
}

TEST_P(StatusTest, SnapshotIsCachedForItsTimeToLive) {
  SetPaths({Path("live/news", 10)});
  ServerStatusData first = Status();
  // Only requests made after the first snapshot are counted, so an empty list shows the second
  // call was served from the cache.
  fake_.ClearRequests();
  ServerStatusData cached = Status();
  EXPECT_TRUE(fake_.Requests().empty());
  // The cached form reads back as the same snapshot.
  EXPECT_EQ(cached.ToObject(), first.ToObject());
  // 2 s is past the snapshot's time to live, so exactly one new info request follows.
  time_.Advance(2s);
  Status();
  EXPECT_EQ(fake_.RequestsTo("/v3/info").size(), 1u);
}

// A failing info call gives an unreachable snapshot with the HTTP error text and no paths or
// version. That snapshot is cached like any other, and no rate sample is written for it.
TEST_P(StatusTest, UnreachableIsCachedToo) {
  fake_.Fail("/v3/info", 500);
  ServerStatusData s = Status();
  EXPECT_FALSE(s.Reachable);
  EXPECT_EQ(s.Error, "HTTP request returned status code 500");
  EXPECT_TRUE(s.Paths.empty());
  EXPECT_FALSE(s.Version);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Status().Reachable);
  EXPECT_EQ(fake_.RequestsTo("/v3/info").size(), 1u);
  EXPECT_FALSE(app_->Cache->Has("stream:status:sample"));

  // The RTSP session list is part of reachability; the others are not.
  fake_.ClearFaults();
  fake_.Fail("/v3/rtsp/sessions/list", 500);
  // Each clock advance pushes the cached snapshot past its time to live, so the next Status
  // reaches the fake with the new faults.
  time_.Advance(2s);
  EXPECT_FALSE(Status().Reachable);
  fake_.ClearFaults();
  fake_.Fail("/v3/srt/conns/list", 500);
  fake_.Fail("/v3/hls/sessions/list", 500);
  time_.Advance(2s);
  EXPECT_TRUE(Status().Reachable);
}

class StatusTTLZeroTest : public StatusTest {
 protected:
  // A configured time to live of 0 still caches within the same second, as CachesOneSecond shows.
  testenv::Env Environment() override { return {{"CACHE_STORE", "database"}, {"STREAM_STATUS_CACHE_TTL", "0"}}; }
};

// Two calls at the same clock make one info request; one second later a second request goes out.
TEST_P(StatusTTLZeroTest, CachesOneSecond) {
  Status();
  Status();
  EXPECT_EQ(fake_.RequestsTo("/v3/info").size(), 1u);
  time_.Advance(1s);
  Status();
  EXPECT_EQ(fake_.RequestsTo("/v3/info").size(), 2u);
}

TEST_P(StatusTest, ReadersFlagsTracksAndTotals) {
  fake_.SetItems("/v3/rtsp/sessions/list",
                 {Map{{"id", Value("int-1")}, {"remoteAddr", Value("127.0.0.1:40000")}, {"outboundBytes", Value(7.0)}},
                  Map{{"id", Value("int-2")}, {"remoteAddr", Value("[::1]:40001")}, {"outboundBytes", Value(7.0)}},
                  Map{{"id", Value("ext-1")}, {"remoteAddr", Value("203.0.113.5:5000")}, {"outboundBytes", Value(100.0)}}});
  fake_.SetItems("/v3/hls/sessions/list", {Map{{"remoteAddr", Value("127.0.0.1:1")}, {"bytesSent", Value(20.0)}}});
  fake_.SetItems("/v3/rtmp/conns/list", {Map{{"remoteAddr", Value("198.51.100.1:1935")}, {"bytesSent", Value(3.0)}}});
  fake_.SetItems("/v3/webrtc/sessions/list", {Map{{"remoteAddr", Value("127.0.0.1:9")}, {"bytesSent", Value(1000.0)}}});
  // For live/news, int-1 and int-2 are loopback RTSP readers and "h" is an hlsSession, so they are
  // not counted, and the non-object entry is skipped. That leaves ext-1 and "w", so Readers is 2.
  List readers = {Map{{"type", Value("rtspSession")}, {"id", Value("int-1")}},
                  Map{{"type", Value("rtspSession")}, {"id", Value("int-2")}},
                  Map{{"type", Value("hlsSession")}, {"id", Value("h")}},
                  Value("not an object"),
                  Map{{"type", Value("rtspSession")}, {"id", Value("ext-1")}},
                  Map{{"type", Value("webRTCSession")}, {"id", Value("w")}}};
  SetPaths({
      Map{{"name", Value("live/news")},
          {"ready", Value(true)},
          {"readyTime", Value("2026-03-01T11:00:00Z")},
          {"source", Map{{"type", Value("rtmpConn")}}},
          {"tracks", List{Map{{"codec", Value("H264")}}, Value("MPEG-4 Audio"), Value("")}},
          {"readers", readers},
          {"inboundBytes", Value(100.0)}},
      Map{{"name", Value("live/news_hd")}, {"online", Value(true)}, {"available", Value(false)},
          {"bytesReceived", Value("50")}},
      Map{{"name", Value("probe/news")}, {"online", Value(1.0)}, {"available", Value("true")},
          {"inboundBytes", Value(7.0)}, {"readers", Value("none")}},
  });
  ServerStatusData s = Status();
  ASSERT_TRUE(s.Reachable);
  PathStatusData news = s.Path("live/news");
  EXPECT_TRUE(news.Online);
  EXPECT_TRUE(news.Available);
  EXPECT_EQ(news.Readers, 2);
  EXPECT_EQ(news.OnlineSince, "2026-03-01T11:00:00Z");
  EXPECT_EQ(news.SourceType, "rtmpConn");
  // A codec object gives its "codec" text, a bare string is taken as is, and an empty string is
  // dropped.
  EXPECT_EQ(news.Tracks, (std::vector<std::string>{"H264", "MPEG-4 Audio"}));
  PathStatusData hd = s.Path("live/news_hd");
  EXPECT_FALSE(hd.Online);
  EXPECT_EQ(hd.InboundBytes, 50);
  EXPECT_FALSE(hd.OnlineSince);
  PathStatusData probe = s.Path("probe/news");
  EXPECT_TRUE(probe.Online);
  EXPECT_EQ(probe.Readers, 0);
  EXPECT_EQ(s.IngressBytes, 100);  // only live/news is an ingest path
  // The egress sum is ext-1's 100 RTSP bytes, the HLS session's 20 and the RTMP connection's 3.
  // The loopback RTSP bytes (7 each) and the loopback WebRTC 1000 are left out.
  EXPECT_EQ(s.EgressBytes, 100 + 20 + 3);
  EXPECT_EQ(s.PathOrder, (std::vector<std::string>{"live/news", "live/news_hd", "probe/news"}));
}

TEST_P(StatusTest, AbsurdCountersSaturateTheTotals) {
  // Counters beyond the 64-bit range are clamped; their sums stop at the
  // maximum, and negative ones add nothing, so no total goes negative.
  const double huge = 1e300;
  fake_.SetItems("/v3/rtsp/sessions/list",
                 {Map{{"id", Value("a")}, {"remoteAddr", Value("203.0.113.5:1")}, {"outboundBytes", Value(huge)}},
                  Map{{"id", Value("b")}, {"remoteAddr", Value("203.0.113.6:1")}, {"outboundBytes", Value(huge)}}});
  // The -huge HLS entry adds nothing, while 9e18 plus the two clamped RTSP maxima stops at the
  // maximum.
  fake_.SetItems("/v3/hls/sessions/list", {Map{{"bytesSent", Value(-huge)}}, Map{{"bytesSent", Value(9e18)}}});
  SetPaths({Path("live/a", huge, huge), Path("live/b", 9e18), Path("live/c", -huge)});
  ServerStatusData first = Status();
  ASSERT_TRUE(first.Reachable);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(first.IngressBytes, kMax);
  EXPECT_EQ(first.EgressBytes, kMax);
  EXPECT_EQ(first.Path("live/c").InboundBytes, std::numeric_limits<int64_t>::min());

  // Against a sample that held the lowest counter, the rate is computed
  // without overflowing, and stays at most the maximum.
  time_.Advance(10s);
  // live/c rises from the int64 minimum to the maximum, a difference of 2^64 - 1 bytes, which does
  // not fit in int64 but still gives a positive rate. The ingress total reads the maximum in both
  // snapshots, and its rate is 0.
  SetPaths({Path("live/a", huge, huge), Path("live/b", 9e18), Path("live/c", huge)});
  ServerStatusData second = Status();
  EXPECT_EQ(second.IngressBytes, kMax);
  EXPECT_GT(second.Path("live/c").InboundKbps, 0);
  EXPECT_EQ(second.IngressKbps, 0);
}

TEST(ServerStatusDataTest, PathAndOrderedPaths) {
  ServerStatusData s;
  PathStatusData a;
  a.Name = "live/a";
  a.Online = true;
  s.Paths["live/a"] = a;
  s.PathOrder = {"live/missing"};
  // The one listed name is absent, so OrderedPaths falls back to every entry of Paths.
  ASSERT_EQ(s.OrderedPaths().size(), 1u);  // nothing of the order is present: all of them
  s.PathOrder = {"live/missing", "live/a"};
  EXPECT_EQ(s.OrderedPaths()[0].Name, "live/a");

  // An unknown name gets a zero status carrying that name, and its object form still has every
  // key.
  PathStatusData zero = s.Path("live/none");
  EXPECT_EQ(zero.Name, "live/none");
  EXPECT_FALSE(zero.Online);
  Object o = zero.ToObject();
  EXPECT_EQ(o.Keys(), (std::vector<std::string>{"name", "online", "available", "online_since", "source_type",
                                                "readers", "inbound_bytes", "outbound_bytes", "inbound_kbps",
                                                "outbound_kbps", "tracks"}));
  EXPECT_TRUE(o.Get("online_since")->is_null());
  EXPECT_EQ(*o.Get("tracks"), Value(List{}));
}

// The arguments are the current counter, the previous counter and the elapsed seconds; the rate is
// bytes × 8 / 1000 / seconds, rounded. Take 1,000 bytes over 16 s: that is 8 kilobits over 16 s,
// or 0.5 kbps, which rounds to 1. With 999 bytes the rate is 0.4995, which rounds to 0.
TEST(KbpsTest, Cases) {
  EXPECT_EQ(kbps(1250000, 0, 10.0), 1000);
  EXPECT_EQ(kbps(1250000, std::nullopt, 10.0), 0);
  EXPECT_EQ(kbps(1250000, 0, std::nullopt), 0);
  EXPECT_EQ(kbps(4000, 5000000, 10.0), 0);
  EXPECT_EQ(kbps(1000, 0, 16.0), 1);  // 0.5 rounds away from zero
  EXPECT_EQ(kbps(999, 0, 16.0), 0);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  // kMax minus kMin is 2^64 - 1 bytes; × 8 / 1000 / 8 gives about 18446744073709551.6, which
  // rounds up.
  EXPECT_EQ(kbps(kMax, kMin, 8.0), 18446744073709552);  // 2^64 bytes in 8 s
  // Over 1e-9 s the same difference far exceeds int64, so the result is clamped to kMax.
  EXPECT_EQ(kbps(kMax, kMin, 1e-9), kMax);
}

// Each test runs once per dialect that dbx::testdb::Dialects lists.
INSTANTIATE_TEST_SUITE_P(Dialects, StatusTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);
INSTANTIATE_TEST_SUITE_P(Dialects, StatusTTLZeroTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::modules::stream
