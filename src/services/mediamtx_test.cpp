/*
 * Drives MediaMtxClient over HTTP against a FakeMediaMtx and checks the fake's request log. The
 * fixture's settings callback returns a copy of settings_ on every call, so a test can change the
 * API URL or the time limit between two calls and the next request uses the new value. The tests
 * cover paging, the 404 rule of each operation, status errors, loose decoding, transport failures
 * and time-outs, path escaping, the recordings query, and the headers and bodies of requests. The
 * last two tests call the static helpers directly and read the process configuration instead of
 * the fixture.
 */
#include "services/mediamtx.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "fakes/mediamtx/fake_mediamtx.h"
#include "testing/ok.h"

namespace vekplane::services {
namespace {

using namespace std::chrono_literals;
using fakes::FakeMediaMtx;

// Keeps only the target (path plus query) of each logged request, in the order the fake received
// them, so that tests can compare exact URLs.
std::vector<std::string> Targets(const std::vector<fakes::LoggedRequest>& log) {
  std::vector<std::string> out;
  for (const auto& r : log) out.push_back(r.target);
  return out;
}

// The client against the MediaMTX stand-in, with settings the test changes.
class MediaMtxTest : public ::testing::Test {
 protected:
  // The lambda captures this and is only called later, after the body has filled settings_. Both
  // URLs point at the fake. A 5 s limit keeps a hung request from stalling a test for long.
  MediaMtxTest() : client_(httpc::Client(), [this] { return settings_; }) {
    settings_.APIURL = fake_.URL();
    settings_.PlaybackURL = fake_.URL();
    settings_.Timeout = 5;
  }

  // Builds n objects named "p0" to "p<n-1>". With 250 of them a list spans pages 0, 1 and 2 of 100
  // items each (100 + 100 + 50).
  static vekplane::List Items(int n) {
    vekplane::List items;
    for (int i = 0; i < n; ++i) items.push_back(Map{{"name", Value("p" + std::to_string(i))}});
    return items;
  }

  FakeMediaMtx fake_;
  config::MediaMtxConfig settings_;
  MediaMtxClient client_;
};

// Null when the error is not an HTTPStatusError, for example a connection failure. The tests use
// this to tell status errors from transport errors.
const HTTPStatusError* StatusOf(const Error& err) { return err.As<HTTPStatusError>(); }

TEST_F(MediaMtxTest, ListsReadEveryAnnouncedPageInOrder) {
  fake_.SetItems("/v3/paths/list", Items(250));
  Result<std::vector<Map>> paths = client_.ListPaths();
  ASSERT_TRUE(paths.ok()) << paths.error().Message();
  ASSERT_EQ(paths->size(), 250u);
  EXPECT_EQ(paths->front().at("name"), Value("p0"));
  EXPECT_EQ(paths->back().at("name"), Value("p249"));
  // Three announced pages give exactly three requests: page 0 to page 2, each with
  // itemsPerPage=100, and no fourth request.
  EXPECT_EQ(Targets(fake_.Requests()), (std::vector<std::string>{"/v3/paths/list?itemsPerPage=100&page=0",
                                                                  "/v3/paths/list?itemsPerPage=100&page=1",
                                                                  "/v3/paths/list?itemsPerPage=100&page=2"}));
}

TEST_F(MediaMtxTest, MissingOrZeroPageCountMeansOnePage) {
  // A missing, zero or non-numeric pageCount all stop after page 0. The bare number 3 among the
  // items is dropped because only objects are kept.
  for (std::string body : {R"({"items":[{"a":1},3,{"b":2}]})", R"({"pageCount":0,"items":[{"a":1},3,{"b":2}]})",
                           R"({"pageCount":"x","items":[{"a":1},3,{"b":2}]})"}) {
    SCOPED_TRACE(body);
    // The fake keeps its log across loop passes, so it is cleared here to count only this pass's
    // requests.
    fake_.ClearRequests();
    fake_.Answer("/v3/paths/list", 200, body);
    Result<std::vector<Map>> paths = client_.ListPaths();
    ASSERT_TRUE(paths.ok()) << paths.error().Message();
    EXPECT_EQ(paths->size(), 2u);  // the number is skipped
    EXPECT_EQ(fake_.Requests().size(), 1u);
  }
}

TEST_F(MediaMtxTest, FailingLaterPageFailsTheList) {
  fake_.SetItems("/v3/paths/list", Items(250));
  // Page 1 answers 500. The call stops there, so page 2 is never requested, and the log holds only
  // two requests.
  fake_.FailPage("/v3/paths/list", 1);
  Result<std::vector<Map>> paths = client_.ListPaths();
  ASSERT_FALSE(paths.ok());
  ASSERT_NE(StatusOf(paths.error()), nullptr);
  EXPECT_EQ(StatusOf(paths.error())->Status, 500);
  EXPECT_EQ(fake_.Requests().size(), 2u);
}

TEST_F(MediaMtxTest, EachListUsesItsEndpoint) {
  struct Case {
    Result<std::vector<Map>> (MediaMtxClient::*op)() const;
    std::string route;
  };
  const Case cases[] = {
      {&MediaMtxClient::ListPaths, "/v3/paths/list"},
      {&MediaMtxClient::ListPathConfigs, "/v3/config/paths/list"},
      {&MediaMtxClient::ListRtspSessions, "/v3/rtsp/sessions/list"},
      {&MediaMtxClient::ListHlsSessions, "/v3/hls/sessions/list"},
      {&MediaMtxClient::ListSrtConns, "/v3/srt/conns/list"},
      {&MediaMtxClient::ListWebRtcSessions, "/v3/webrtc/sessions/list"},
      {&MediaMtxClient::ListRtmpConns, "/v3/rtmp/conns/list"},
  };
  fake_.SetPath("live/a", Map{{"source", Value("publisher")}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    // The config list is filled through SetPath rather than SetItems, which is why live/a is set
    // before the loop. Every other route gets one item whose id is the route itself.
    if (c.route != "/v3/config/paths/list") fake_.SetItems(c.route, {Map{{"id", Value(c.route)}}});
    fake_.ClearRequests();
    // Calling through the member pointer lets one loop check that each of the seven list methods
    // hits its own endpoint exactly once.
    Result<std::vector<Map>> items = (client_.*c.op)();
    ASSERT_TRUE(items.ok()) << items.error().Message();
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(fake_.RequestsTo(c.route).size(), 1u);
  }
}

TEST_F(MediaMtxTest, NotFoundRulesPerOperation) {
  // The fake answers 404 for an unknown path. GetPathConfig turns it into no value, DeletePath
  // into success and ListRecordings into an empty list.
  Result<std::optional<Map>> missing = client_.GetPathConfig("live/none");
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  EXPECT_FALSE(missing->has_value());

  EXPECT_OK(client_.DeletePath("live/none"));

  Result<std::vector<Recording>> recs = client_.ListRecordings("live/none", std::nullopt, std::nullopt);
  ASSERT_TRUE(recs.ok()) << recs.error().Message();
  EXPECT_TRUE(recs->empty());

  // 404 elsewhere is an error like any other status.
  Error replace = client_.ReplacePath("live/none", Map{});
  ASSERT_NE(StatusOf(replace), nullptr);
  EXPECT_EQ(StatusOf(replace)->Status, 404);
  fake_.Fail("/v3/info", 404);
  EXPECT_NE(StatusOf(client_.Info().error()), nullptr);

  // Only a 404 passes for DeletePath. A 400 with the body "bad" still comes back as a status
  // error.
  fake_.Fail("/v3/config/paths/delete", 400, "bad");
  Error del = client_.DeletePath("live/x");
  ASSERT_NE(StatusOf(del), nullptr);
  EXPECT_EQ(StatusOf(del)->Status, 400);
}

TEST_F(MediaMtxTest, StatusErrorKeepsStatusAndBody) {
  // A body that is not JSON is kept word for word in Body, while the message names only the
  // status.
  fake_.Answer("/v3/config/paths/get", 500, "boom: not JSON");
  Result<std::optional<Map>> r = client_.GetPathConfig("live/news");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "HTTP request returned status code 500");
  ASSERT_NE(StatusOf(r.error()), nullptr);
  EXPECT_EQ(StatusOf(r.error())->Status, 500);
  EXPECT_EQ(StatusOf(r.error())->Body, "boom: not JSON");

  fake_.Answer("/v3/config/paths/add", 400, R"({"status":"error","error":"invalid source"})");
  Error add = client_.AddPath("live/news", Map{{"source", Value("x")}});
  ASSERT_NE(StatusOf(add), nullptr);
  EXPECT_EQ(StatusOf(add)->Body, R"({"status":"error","error":"invalid source"})");
}

TEST_F(MediaMtxTest, UndecodableAnswersAreEmpty) {
  // An HTML answer with status 200 is not an error. DecodeMap simply gives an empty Map.
  fake_.Answer("/v3/info", 200, "<html>");
  Result<Map> info = client_.Info();
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->empty());

  // A body cut after the header counts with what arrived (half a JSON
  // object: nothing decodes).
  fake_.SetPath("live/news", Map{{"source", Value("publisher")}, {"record", Value(false)}});
  // The status is not 404, so a configuration is present. The half object that arrived decodes to
  // nothing, which leaves that configuration empty.
  fake_.Cut("/v3/config/paths/get");
  Result<std::optional<Map>> cut = client_.GetPathConfig("live/news");
  ASSERT_TRUE(cut.ok()) << cut.error().Message();
  ASSERT_TRUE(cut->has_value());
  EXPECT_TRUE((*cut)->empty());
}

TEST_F(MediaMtxTest, TransportFailuresAreReturned) {
  // Drop ends the connection without an answer. That is a transport error, so StatusOf finds no
  // HTTPStatusError.
  fake_.Drop("/v3/info");
  Result<Map> dropped = client_.Info();
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(StatusOf(dropped.error()), nullptr);

  // Binding to port 0 gets a free port from the kernel. Closing the socket right away leaves
  // nothing listening there, so the connection is refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  settings_.APIURL = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Result<Map> refused = client_.Info();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "request failed: connection refused");
}

TEST_F(MediaMtxTest, TimeoutComesFromTheSettings) {
  // A limit of 0 or below falls back to 4 s; a positive value is read as seconds.
  for (auto [configured, want] : {std::pair<int64_t, std::chrono::milliseconds>{0, 4s}, {-2, 4s}, {10, 10s}}) {
    settings_.Timeout = configured;
    EXPECT_EQ(client_.Timeout(), want) << configured;
  }
  settings_.Timeout = 1;
  // With a 1 s limit and a 10 s stall, the call has to fail as a time-out after about one second.
  // The window from 900 ms to 3 s allows for scheduling delays.
  fake_.Stall("/v3/info", 10s);
  auto start = std::chrono::steady_clock::now();
  Result<Map> info = client_.Info();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(info.ok());
  EXPECT_TRUE(httpc::IsTimeout(info.error())) << info.error().Message();
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
}

TEST_F(MediaMtxTest, PathNamesAreEscapedPerSegment) {
  ASSERT_TRUE(client_.GetPathConfig("live/a b").ok());
  ASSERT_TRUE(client_.GetPathConfig("live/news").ok());
  EXPECT_EQ(Targets(fake_.Requests()),
            (std::vector<std::string>{"/v3/config/paths/get/live/a%20b", "/v3/config/paths/get/live/news"}));

  struct Case {
    std::string name, want;
  };
  // "?", ";", "," and "%" are escaped inside a segment, and non-ASCII bytes become upper-case %XX
  // one byte at a time. The characters of the fourth case stay as they are. Every "/", including
  // leading, doubled and trailing ones, is kept as a separator.
  for (const Case& c : {Case{"live/news", "live/news"}, Case{"a?b;c,d%/e", "a%3Fb%3Bc%2Cd%25/e"},
                        Case{"live/\xc3\xa9t\xc3\xa9", "live/%C3%A9t%C3%A9"}, Case{"x-._~$&+:=@", "x-._~$&+:=@"},
                        Case{"/lead//double/", "/lead//double/"}}) {
    EXPECT_EQ(MediaMtxClient::EncodePath(c.name), c.want) << c.name;
  }
}

TEST_F(MediaMtxTest, RecordingsQueryAndDecoding) {
  // Three entries: a complete one, one with a numeric start and a text duration, and a null. Str
  // and Num turn the second into "5" and 12.5, and the null still yields a Recording with an empty
  // start and a duration of 0.
  fake_.SetRecordings("live/news", {Map{{"start", Value("2024-01-02T03:04:05Z")}, {"duration", Value(60.5)},
                                        {"url", Value("http://pb/get?x")}},
                                    Map{{"start", Value(5.0)}, {"duration", Value("12.5")}}, Value()});
  Result<std::vector<Recording>> recs =
      client_.ListRecordings("live/news", "2024-01-01T00:00:00+00:00", std::nullopt);
  ASSERT_TRUE(recs.ok()) << recs.error().Message();
  ASSERT_EQ(recs->size(), 3u);
  EXPECT_EQ((*recs)[0].Start, "2024-01-02T03:04:05Z");
  EXPECT_EQ((*recs)[0].Duration, 60.5);
  EXPECT_EQ((*recs)[0].URL, "http://pb/get?x");
  EXPECT_EQ((*recs)[1].Start, "5");
  EXPECT_EQ((*recs)[1].Duration, 12.5);
  EXPECT_EQ((*recs)[2].Start, "");
  EXPECT_EQ((*recs)[2].Duration, 0);

  // An empty start is still sent as "start=". In the query a blank becomes "+", while "/", ":" and
  // "+" are percent-escaped.
  ASSERT_TRUE(client_.ListRecordings("live/news", "", "2030-01-01 00:00:00").ok());
  EXPECT_EQ(Targets(fake_.Requests()),
            (std::vector<std::string>{"/list?path=live%2Fnews&start=2024-01-01T00%3A00%3A00%2B00%3A00",
                                      "/list?path=live%2Fnews&start=&end=2030-01-01+00%3A00%3A00"}));

  // An object, a list containing a non-object, and text that is not JSON each give an empty list
  // rather than an error.
  for (std::string body : {R"({"start":"x"})", R"([{"start":"x"},3])", "not json"}) {
    fake_.Answer("/list", 200, body);
    Result<std::vector<Recording>> odd = client_.ListRecordings("live/news", std::nullopt, std::nullopt);
    ASSERT_TRUE(odd.ok()) << body;
    EXPECT_TRUE(odd->empty()) << body;
  }
}

TEST_F(MediaMtxTest, HeadersAndBodies) {
  Map config{{"source", Value("publisher")},
             {"runOnInit", Value("ffmpeg -i rtsp://h/x " + std::string(2000, 'a'))},
             {"runOnInitRestart", Value(true)}};
  ASSERT_OK(client_.AddPath("live/big", config));
  ASSERT_OK(client_.ReplacePath("live/big", config));
  ASSERT_TRUE(client_.GetPathConfig("live/big").ok());
  ASSERT_OK(client_.DeletePath("live/big"));
  ASSERT_TRUE(client_.Info().ok());

  std::vector<fakes::LoggedRequest> log = fake_.Requests();
  ASSERT_EQ(log.size(), 5u);
  for (const auto& r : log) {
    SCOPED_TRACE(r.method + " " + r.target);
    EXPECT_EQ(r.header.Get("Accept"), "application/json");
    bool posts = r.method == "POST";
    // Content-Type goes only with the POSTs that carry a body. GET and DELETE send an empty body.
    EXPECT_EQ(r.header.Has("Content-Type"), posts);
    if (posts) {
      EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
      EXPECT_GT(r.body.size(), 1024u);
      EXPECT_NE(r.body.find("rtsp://h/x"), std::string::npos);  // "/" not escaped
      Result<Value> sent = base::ReadJSON(r.body);
      ASSERT_TRUE(sent.ok());
      // Reading the sent body back must give the same Map, so AddPath and ReplacePath send the
      // configuration unchanged.
      EXPECT_EQ(sent.value(), Value(config));
    } else {
      EXPECT_TRUE(r.body.empty());
    }
  }
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/v3/config/paths/add/live/big");
  EXPECT_EQ(log[1].target, "/v3/config/paths/replace/live/big");
  EXPECT_EQ(log[3].method, "DELETE");
  EXPECT_EQ(log[3].target, "/v3/config/paths/delete/live/big");
}

TEST(MediaMtxClient, ReadsTheProcessConfiguration) {
  FakeMediaMtx fake;
  fake.SetInfo(Map{{"version", Value("v1.2.3")}});
  config::Config cfg;
  cfg.Stream.MediaMtx.APIURL = fake.URL();
  cfg.Stream.MediaMtx.Timeout = 7;
  // This client has no settings callback and reads config::Get() on each call, so config::Set has
  // to come before Timeout and Info.
  config::Set(cfg);
  MediaMtxClient client{httpc::Client()};
  EXPECT_EQ(client.Timeout(), 7s);
  Result<Map> info = client.Info();
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->at("version"), Value("v1.2.3"));
}

TEST(MediaMtxClient, LooseReaders) {
  EXPECT_TRUE(MediaMtxClient::DecodeMap("null").empty());
  EXPECT_TRUE(MediaMtxClient::DecodeMap("[1]").empty());
  EXPECT_TRUE(MediaMtxClient::DecodeMap("{").empty());
  // A JSON number decodes as a double, so 2 compares equal to Value(2.0).
  EXPECT_EQ(MediaMtxClient::DecodeMap(R"({"a":2})").at("a"), Value(2.0));

  Value null_value;
  struct StrCase {
    Value v;
    std::string want;
  };
  EXPECT_EQ(MediaMtxClient::Str(nullptr), "");
  // Whole doubles print without a fraction, and 1e21 prints as plain digits rather than in
  // exponent form.
  for (const StrCase& c : {StrCase{Value(), ""}, StrCase{Value(2.0), "2"}, StrCase{Value(2.5), "2.5"},
                           StrCase{Value(1e21), "1000000000000000000000"}, StrCase{Value("t"), "t"},
                           StrCase{Value(true), "true"}, StrCase{Value(false), "false"}}) {
    EXPECT_EQ(MediaMtxClient::Str(&c.v), c.want);
  }
  struct NumCase {
    Value v;
    double want;
  };
  EXPECT_EQ(MediaMtxClient::Num(nullptr), 0);
  // Only numbers and numeric texts give a value. Non-numeric text, true, lists and null all read
  // as 0.
  for (const NumCase& c : {NumCase{Value(3.5), 3.5}, NumCase{Value("12.5"), 12.5}, NumCase{Value("abc"), 0},
                           NumCase{Value(true), 0}, NumCase{Value(vekplane::List{Value(1.0)}), 0},
                           NumCase{Value(), 0}}) {
    EXPECT_EQ(MediaMtxClient::Num(&c.v), c.want);
  }
}

}  // namespace
}  // namespace vekplane::services
