#include "fakes/mediamtx/fake_mediamtx.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "base/json_read.h"
#include "httpc/client.h"
#include "testing/ports.h"
#include "testing/ok.h"

// posix_spawn needs the environment passed explicitly; the spawned fake gets this process's own.
extern char** environ;

namespace vekplane::fakes {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh fake on its own free loopback port, in Mode::kEcho, with no paths, faults
// or secret.
class FakeMediaMtxTest : public ::testing::Test {
 protected:
  struct Got {
    int status = 0;
    std::string body;
    Value json;
  };

  // Sends one request with a 5 s timeout; a transport failure fails the test and yields status 0.
  // The body is parsed as JSON when it can be; otherwise json stays an empty Value, so a Find on
  // it returns null.
  Got Call(std::string method, std::string path, std::string body = "") {
    httpc::Request req;
    req.method = std::move(method);
    req.url = fake_.URL() + path;
    req.body = std::move(body);
    Result<httpc::Response> r = httpc::Client().WithTimeout(5s).Do(req);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (!r.ok()) return {};
    Got g{r->status, r->body, Value()};
    if (Result<Value> v = base::ReadJSON(r->body); v.ok()) g.json = *v;
    return g;
  }

  std::string ErrorOf(const Got& g) {
    const Value* e = g.json.Find("error");
    return e && e->is_string() ? *e->if_string() : "<none>";
  }

  FakeMediaMtx fake_;
};

// Each case traces one duration through MediaMTX's form: 72h is whole days, "3d"; 25h is one day
// and one hour, "1d1h0m0s"; 90s becomes "1m30s"; a value already in that form ("1d", "1h30m0s")
// comes back unchanged.
TEST_F(FakeMediaMtxTest, LikeMediaMtxMergesDefaultsAndRewritesDurations) {
  fake_.SetMode(FakeMediaMtx::Mode::kLikeMediaMtx);
  struct Case {
    std::string given, shown;
  };
  for (const Case& c : {Case{"72h", "3d"}, Case{"1h", "1h0m0s"}, Case{"25h", "1d1h0m0s"}, Case{"90s", "1m30s"},
                        Case{"1d", "1d"}, Case{"1h30m0s", "1h30m0s"}}) {
    SCOPED_TRACE(c.given);
    ASSERT_EQ(Call("POST", "/v3/config/paths/add/live/a",
                   R"({"source":"rtsp://cam/x","record":true,"recordDeleteAfter":")" + c.given + R"("})")
                  .status,
              200);
    Got got = Call("GET", "/v3/config/paths/get/live/a");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(*got.json.Find("recordDeleteAfter"), Value(c.shown));
    EXPECT_EQ(*got.json.Find("source"), Value("rtsp://cam/x"));
    EXPECT_EQ(*got.json.Find("name"), Value("live/a"));
    // runOnInit and sourceOnDemand were never sent, so they can only come from the merged
    // defaults.
    EXPECT_EQ(*got.json.Find("runOnInit"), Value(""));  // a default
    EXPECT_EQ(*got.json.Find("sourceOnDemand"), Value(false));
    // Deleting each round lets the next case add the same name without "path already exists".
    ASSERT_EQ(Call("DELETE", "/v3/config/paths/delete/live/a").status, 200);
  }
}

// Every case must be refused with 400 and MediaMTX's error body, and none may be stored.
TEST_F(FakeMediaMtxTest, LikeMediaMtxRefusesWhatMediaMtxRefuses) {
  fake_.SetMode(FakeMediaMtx::Mode::kLikeMediaMtx);
  struct Case {
    std::string body, error;
  };
  for (const Case& c : {Case{R"({"sourse":"publisher"})", "json: unknown field \"sourse\""},
                        Case{R"({"source":"RTSP://cam/x"})", "invalid source"},
                        Case{R"({"source":"ftp://cam/x"})", "invalid source"},
                        Case{R"({"source":""})", "invalid source"},
                        Case{R"({"record":"yes"})", "json: invalid value for field \"record\""},
                        Case{R"({"recordDeleteAfter":"3 days"})", "invalid duration in field \"recordDeleteAfter\""},
                        Case{"[1]", "invalid JSON"}}) {
    SCOPED_TRACE(c.body);
    Got got = Call("POST", "/v3/config/paths/add/live/a", c.body);
    EXPECT_EQ(got.status, 400);
    EXPECT_EQ(ErrorOf(got), c.error);
    EXPECT_EQ(*got.json.Find("status"), Value("error"));
  }
  // Refused adds leave nothing behind.
  EXPECT_TRUE(fake_.Paths().empty());
  // Naming each add by the current count gives live/0, live/1 and so on, so no add collides with
  // an earlier accepted one.
  for (std::string source : {"publisher", "rtsp://cam/x", "srt://h:9000?streamid=x", "https://h/live.m3u8"}) {
    EXPECT_EQ(Call("POST", "/v3/config/paths/add/live/" + std::to_string(fake_.Paths().size()),
                   R"({"source":")" + source + R"("})")
                  .status,
              200)
        << source;
  }
}

// The same lifecycle must hold in both modes; only what a replace shows afterwards differs.
TEST_F(FakeMediaMtxTest, PathConfigurationLifecycle) {
  for (FakeMediaMtx::Mode mode : {FakeMediaMtx::Mode::kEcho, FakeMediaMtx::Mode::kLikeMediaMtx}) {
    fake_.SetMode(mode);
    // Get, replace and delete on a path not yet added all answer 404.
    EXPECT_EQ(Call("GET", "/v3/config/paths/get/live/a").status, 404);
    EXPECT_EQ(Call("POST", "/v3/config/paths/replace/live/a", "{}").status, 404);
    EXPECT_EQ(Call("DELETE", "/v3/config/paths/delete/live/a").status, 404);
    EXPECT_EQ(Call("POST", "/v3/config/paths/add/live/a", R"({"source":"publisher","runOnInit":"x"})").status, 200);
    Got again = Call("POST", "/v3/config/paths/add/live/a", "{}");
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(ErrorOf(again), "path already exists");
    // A replace is the whole configuration: keys it lacks are gone.
    EXPECT_EQ(Call("POST", "/v3/config/paths/replace/live/a", R"({"record":false})").status, 200);
    Got got = Call("GET", "/v3/config/paths/get/live/a");
    const Value* init = got.json.Find("runOnInit");
    // In Mode::kEcho the replace is stored exactly, so runOnInit is gone; in Mode::kLikeMediaMtx
    // the missing key comes back as its default "".
    if (mode == FakeMediaMtx::Mode::kEcho) {
      EXPECT_EQ(init, nullptr);
      EXPECT_EQ(*fake_.Path("live/a"), (Map{{"record", Value(false)}}));
    } else {
      EXPECT_EQ(*init, Value(""));
    }
    EXPECT_EQ(Call("DELETE", "/v3/config/paths/delete/live/a").status, 200);
    EXPECT_FALSE(fake_.Path("live/a").has_value());
  }
}

// Pages count from zero: with five items and two per page, page 0 holds p0 and p1, page 1 p2 and
// p3, page 2 only p4, so pageCount is 3.
TEST_F(FakeMediaMtxTest, ListsArePaged) {
  for (int i = 0; i < 5; ++i) fake_.SetPath("live/p" + std::to_string(i), Map{});
  Got page = Call("GET", "/v3/config/paths/list?itemsPerPage=2&page=2");
  // JSON numbers read back as doubles, hence 5.0.
  EXPECT_EQ(*page.json.Find("itemCount"), Value(5.0));
  EXPECT_EQ(*page.json.Find("pageCount"), Value(3.0));
  ASSERT_TRUE(page.json.Find("items")->is_list());
  ASSERT_EQ(page.json.Find("items")->if_list()->size(), 1u);
  EXPECT_EQ(*page.json.Find("items")->if_list()->at(0).Find("name"), Value("live/p4"));

  // An empty list has zero pages, not one.
  Got empty = Call("GET", "/v3/rtsp/sessions/list");
  EXPECT_EQ(*empty.json.Find("pageCount"), Value(0.0));
  EXPECT_EQ(Call("GET", "/v3/paths/list?page=-1").status, 400);
  // The joined names of older releases are not served.
  EXPECT_EQ(Call("GET", "/v3/rtspsessions/list").status, 404);
}

// The two recordings span 10:00 to 11:00 and 12:00 to 13:00.
TEST_F(FakeMediaMtxTest, PlaybackListFiltersByTime) {
  fake_.SetRecordings("live/a", {Map{{"start", Value("2024-01-01T10:00:00Z")}, {"duration", Value(3600.0)}},
                                 Map{{"start", Value("2024-01-01T12:00:00Z")}, {"duration", Value(3600.0)}}});
  EXPECT_EQ(Call("GET", "/list?path=live%2Fa").json.if_list()->size(), 2u);
  // A start of 10:30 still keeps the first recording, which runs until 11:00; %2B keeps the "+" of
  // the offset from being read as a space.
  EXPECT_EQ(Call("GET", "/list?path=live%2Fa&start=2024-01-01T10%3A30%3A00%2B00%3A00").json.if_list()->size(), 2u);
  // A start of 11:30 is after the first recording ends, leaving only the second.
  EXPECT_EQ(Call("GET", "/list?path=live%2Fa&start=2024-01-01T11%3A30%3A00%2B00%3A00").json.if_list()->size(), 1u);
  EXPECT_EQ(Call("GET", "/list?path=live%2Fa&end=2024-01-01T11%3A00%3A00Z").json.if_list()->size(), 1u);
  // A filter that leaves nothing answers 404, as an unknown path does; a missing path parameter
  // answers 400.
  EXPECT_EQ(Call("GET", "/list?path=live%2Fa&start=2024-01-02T00%3A00%3A00Z").status, 404);
  EXPECT_EQ(Call("GET", "/list?path=live%2Fb").status, 404);
  EXPECT_EQ(Call("GET", "/list").status, 400);
}

// One route gets each fault in turn; setting a new fault on the route replaces the previous one.
TEST_F(FakeMediaMtxTest, FaultsPerRoute) {
  fake_.SetPath("live/a", Map{{"source", Value("publisher")}});
  fake_.Cut("/v3/config/paths/get");
  httpc::Request req;
  req.url = fake_.URL() + "/v3/config/paths/get/live/a";
  Result<httpc::Response> cut = httpc::Client().WithTimeout(5s).Do(req);
  ASSERT_TRUE(cut.ok()) << cut.error().Message();
  // A cut answer still reads as a response: the client reports the short body through its cut flag
  // rather than failing.
  EXPECT_EQ(cut->cut, httpc::Cut::kError);
  EXPECT_FALSE(cut->body.empty());

  fake_.Drop("/v3/config/paths/get");
  EXPECT_FALSE(httpc::Client().WithTimeout(5s).Do(req).ok());

  // The stall outlasts the 300 ms client timeout, so the call must end as a timeout; the fake
  // keeps holding the request until the faults are cleared.
  fake_.Stall("/v3/config/paths/get", 10s);
  Result<httpc::Response> stalled = httpc::Client().WithTimeout(300ms).Do(req);
  ASSERT_FALSE(stalled.ok());
  EXPECT_TRUE(httpc::IsTimeout(stalled.error()));

  // Other routes are untouched; clearing the faults brings the route back.
  EXPECT_EQ(Call("GET", "/v3/info").status, 200);
  fake_.ClearFaults();
  EXPECT_EQ(Call("GET", "/v3/config/paths/get/live/a").status, 200);

  // Every request is logged as it arrived.
  std::vector<LoggedRequest> gets = fake_.RequestsTo("/v3/config/paths/get");
  // Four requests: the cut, the dropped, the stalled and the final one, each logged on arrival
  // whatever its fault did.
  ASSERT_EQ(gets.size(), 4u);
  EXPECT_EQ(gets[0].target, "/v3/config/paths/get/live/a");
  EXPECT_EQ(gets[0].method, "GET");
}

// The helper returns an empty Response after a transport failure so the case checks fail instead
// of crashing.
TEST_F(FakeMediaMtxTest, HLSFilesOnlyForTheBearerSecret) {
  auto get = [&](const std::string& path, const std::string& auth) {
    httpc::Request req;
    req.url = fake_.URL() + path;
    if (!auth.empty()) req.headers.Set("Authorization", auth);
    Result<httpc::Response> r = httpc::Client().WithTimeout(5s).Do(req);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : httpc::Response{};
  };
  // No secret set: nothing is served.
  EXPECT_EQ(get("/live/a/index.m3u8", "Bearer ").status, 401);
  fake_.SetHLSSecret("s3cret");
  struct Case {
    std::string path, auth;
    int status;
    std::string type, body;
  };
  // Refusals cover a missing header, a secret one character short and the right secret under
  // another scheme; an unknown file name with the right secret gets 404.
  const Case cases[] = {
      {"/live/a/index.m3u8", "Bearer s3cret", 200, "application/vnd.apple.mpegurl", FakeMediaMtx::CannedPlaylist()},
      {"/live/a/seg1.ts", "Bearer s3cret", 200, "video/mp2t", FakeMediaMtx::CannedSegment()},
      {"/live/a/index.m3u8", "", 401, "", ""},
      {"/live/a/index.m3u8", "Bearer s3cre", 401, "", ""},
      {"/live/a/index.m3u8", "Basic s3cret", 401, "", ""},
      {"/live/a/other.txt", "Bearer s3cret", 404, "", ""},
  };
  for (const Case& c : cases) {
    httpc::Response r = get(c.path, c.auth);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.auth;
    // The CORS header is checked on every answer, including 401 and 404.
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*");
    if (c.status == 200) {
      EXPECT_EQ(r.headers.Get("Content-Type"), c.type) << c.path;
      EXPECT_EQ(r.body, c.body) << c.path;
    }
  }
  // MPEG-TS packets are 188 bytes each and start with the sync byte 0x47, so the canned segment
  // must be whole packets.
  EXPECT_EQ(FakeMediaMtx::CannedSegment().size() % 188, 0u);
  EXPECT_EQ(FakeMediaMtx::CannedSegment()[0], '\x47');

  // A file set as chunks arrives piece by piece, the gap apart.
  fake_.SetHLSFile("/live/a/slow.ts", {"one", "two", "three"}, 150ms);
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::string body;
  httpc::Request req;
  req.url = fake_.URL() + "/live/a/slow.ts";
  req.headers.Set("Authorization", "Bearer s3cret");
  auto begin = std::chrono::steady_clock::now();
  Result<httpc::Response> r = httpc::Client().WithTimeout(5s).Do(
      req, {.sink = [&](const httpc::Response&, std::string_view chunk) {
        arrivals.push_back(std::chrono::steady_clock::now());
        body.append(chunk);
        return Error();
      }});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(body, "onetwothree");
  // Chunks read together can reach the sink as one, so only the first and last arrival times are
  // checked.
  ASSERT_GE(arrivals.size(), 2u);
  EXPECT_LT(arrivals.front() - begin, 150ms);
  EXPECT_GE(arrivals.back() - begin, 300ms);
  // HLS requests are logged like any other, with their headers.
  std::vector<LoggedRequest> logged = fake_.RequestsTo("/live/a/slow.ts");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].header.Get("Authorization"), "Bearer s3cret");
}

// A port that is free now (the program is told its ports).
int FreePort() { return vekplane::testing::PickPort(); }

// The control routes drive the fake from another process: what they set is
// what the API then answers, a fault they inject cuts the API but not them,
// and they refuse what they cannot apply.
TEST_F(FakeMediaMtxTest, ControlRoutesChangeWhatTheApiAnswers) {
  // Until EnableControl, /_control/ is just another HLS name, and with no secret set HLS answers
  // 401.
  EXPECT_EQ(Call("GET", "/_control/paths").status, 401) << "off until enabled: an HLS name";
  fake_.EnableControl();

  ASSERT_EQ(Call("POST", "/v3/config/paths/add/live/news", R"({"source":"publisher"})").status, 200);
  Got paths = Call("GET", "/_control/paths");
  ASSERT_EQ(paths.status, 200) << paths.body;
  ASSERT_NE(paths.json.Find("live/news"), nullptr) << paths.body;
  EXPECT_EQ(*paths.json.Find("live/news")->Find("source"), Value("publisher"));

  // The kind "rtsp/sessions" sets the items of "/v3/rtsp/sessions/list".
  EXPECT_EQ(Call("PUT", "/_control/list/rtsp/sessions", R"([{"id":"a"},{"id":"b"}])").status, 200);
  Got sessions = Call("GET", "/v3/rtsp/sessions/list");
  EXPECT_EQ(*sessions.json.Find("itemCount"), Value(2.0)) << sessions.body;

  EXPECT_EQ(Call("PUT", "/_control/recordings/live/news",
                 R"([{"start":"2026-01-01T10:00:00Z","duration":60,"url":"u"}])").status, 200);
  // The path may also be sent unencoded, slash and all.
  Got list = Call("GET", "/list?path=live/news");
  EXPECT_EQ(list.status, 200);
  ASSERT_TRUE(list.json.is_list()) << list.body;
  EXPECT_EQ(list.json.if_list()->size(), 1u);

  EXPECT_EQ(Call("PUT", "/_control/info", R"({"version":"v1.2.3"})").status, 200);
  EXPECT_EQ(*Call("GET", "/v3/info").json.Find("version"), Value("v1.2.3"));

  fake_.ClearRequests();
  EXPECT_EQ(Call("POST", "/_control/fault", R"({"prefix":"/v3","kind":"fail","status":503,"message":"down"})").status,
            200);
  Got failed = Call("GET", "/v3/info");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(ErrorOf(failed), "down");
  // The "/v3" fault does not match "/_control", and control routes never meet a fault anyway.
  EXPECT_EQ(Call("GET", "/_control/paths").status, 200) << "a fault never reaches the control routes";
  EXPECT_EQ(Call("DELETE", "/_control/faults").status, 200);
  EXPECT_EQ(Call("GET", "/v3/info").status, 200);
  for (const LoggedRequest& r : fake_.Requests()) EXPECT_FALSE(r.path.starts_with("/_control")) << r.path;

  struct Bad {
    std::string method, path, body;
    int status;
  };
  // An unknown kind, a prefix not starting with "/" or one covering the control routes, a body
  // that is not an array or not JSON are each refused with 400; an empty list kind or an unknown
  // control route is 404.
  for (const Bad& b : std::vector<Bad>{
           {"POST", "/_control/fault", R"({"prefix":"/v3","kind":"melt"})", 400},
           {"POST", "/_control/fault", R"({"prefix":"v3","kind":"drop"})", 400},
           {"POST", "/_control/fault", R"({"prefix":"/_control","kind":"drop"})", 400},
           {"PUT", "/_control/list/paths", R"({"not":"a list"})", 400},
           {"PUT", "/_control/recordings/live/news", "not json", 400},
           {"PUT", "/_control/list/", "[]", 404},
           {"GET", "/_control/nothing", "", 404},
       }) {
    SCOPED_TRACE(b.method + " " + b.path + " " + b.body);
    EXPECT_EQ(Call(b.method, b.path, b.body).status, b.status);
  }
  // Had any refused fault been installed, the "/v3" drop would break this call.
  EXPECT_EQ(Call("GET", "/v3/info").status, 200) << "a refused fault is not installed";
}

// --listen with port 0: the program prints the port it bound, serves the
// control routes there and stops on SIGTERM.
TEST(FakeMediaMtxProgramTest, ListensOnAFreePortAndPrintsIt) {
  // The child's stdout goes into the pipe; the parent closes its copy of the write end so a read
  // reports EOF once the child exits.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string bin = FAKE_MEDIAMTX_BIN, listen = "--listen", addr = "127.0.0.1:0";
  char* argv[] = {bin.data(), listen.data(), addr.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Reads until the banner line ends with ")\n" or 20 s pass; polling in 200 ms steps keeps the
  // deadline checked while the child is silent.
  while (text.find(")\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  const std::string head = "fake-mediamtx listening on 127.0.0.1:";
  ASSERT_TRUE(text.starts_with(head)) << text;
  // atoi stops at the first non-digit, so the port is read straight out of the banner text.
  int port = std::atoi(text.c_str() + head.size());
  ASSERT_GT(port, 0) << text;

  httpc::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/_control/paths";
  Result<httpc::Response> got = httpc::Client().WithTimeout(5s).Do(req);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->status, 200);
  // A fresh fake holds no paths, so the control listing is the empty object.
  EXPECT_EQ(got->body, "{}");

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(out[0]);
}

// The program run as MediaMTX is: its configuration file as the argument.
TEST(FakeMediaMtxProgramTest, RunsFromTheConfigurationFile) {
  // Three ports: API and playback share one, HLS has another, and the auth hook a third that no
  // one listens on yet.
  int api = FreePort(), hls = FreePort(), hook_port = FreePort();
  char tmpl[] = "/tmp/fakemtx-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string yml = std::string(tmpl) + "/mediamtx.yml";
  std::ofstream(yml) << "# stand-in test\nlogLevel: info\nauthMethod: http\n"
                     << "authHTTPAddress: http://127.0.0.1:" << hook_port << "/api/internal/mediamtx/auth\n"
                     << "authHTTPExclude:\n  - action: api\n"
                     << "apiAddress: 127.0.0.1:" << api << "\nplaybackAddress: 127.0.0.1:" << api << "\n"
                     << "hlsAddress: 127.0.0.1:" << hls << "\n"
                     << R"(hlsCDNSecret: "a\"b\\c")" << "\npathDefaults:\n  record: no\n";

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // Stderr joins stdout so wait_for sees everything the program writes.
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string bin = FAKE_MEDIAMTX_BIN;
  char* argv[] = {bin.data(), yml.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);

  std::string text;
  // The text read so far is kept across calls, so a later wait also finds lines that arrived
  // during an earlier one.
  auto wait_for = [&](const std::string& want) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (text.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text.find(want) != std::string::npos;
  };
  ASSERT_TRUE(wait_for("fake-mediamtx listening on")) << text;

  // The hook's server comes up late, as the system's HTTP server does after
  // the supervisor has started the media server.
  std::this_thread::sleep_for(300ms);
  std::mutex mu;
  std::vector<std::string> hook_bodies;
  httpd::Server hook(httpd::ServerOptions{}, [&](httpd::ResponseWriter& w, httpd::Request& r) {
    Result<std::string> body = httpd::ReadAll(*r.Body, 1 << 16);
    std::lock_guard<std::mutex> lock(mu);
    hook_bodies.push_back(r.Method + " " + r.Path + " " + (body.ok() ? *body : ""));
    w.WriteHeader(204);
  });
  ASSERT_OK(hook.Listen("127.0.0.1:" + std::to_string(hook_port)));
  std::string hook_url = "http://127.0.0.1:" + std::to_string(hook_port) + "/api/internal/mediamtx/auth";
  // The program reports each hook answer; the URL comes from authHTTPAddress.
  EXPECT_TRUE(wait_for("auth hook " + hook_url + " answered 204\n")) << text;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Exactly one body: after the 204 the program makes no further hook call.
    ASSERT_EQ(hook_bodies.size(), 1u);
    EXPECT_TRUE(hook_bodies[0].starts_with("POST /api/internal/mediamtx/auth {")) << hook_bodies[0];
    Result<Value> json = base::ReadJSON(hook_bodies[0].substr(hook_bodies[0].find('{')));
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(*json->Find("action"), Value("publish"));
    EXPECT_EQ(*json->Find("ip"), Value("127.0.0.1"));
  }

  // Where the file says: the API (with playback) on one port, HLS on the
  // other, HLS for the file's unquoted secret.
  httpc::Request info;
  info.url = "http://127.0.0.1:" + std::to_string(api) + "/v3/info";
  Result<httpc::Response> got = httpc::Client().WithTimeout(5s).Do(info);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->status, 200);
  httpc::Request playlist;
  playlist.url = "http://127.0.0.1:" + std::to_string(hls) + "/live/x/index.m3u8";
  // The secret as sent is the unescaped YAML value.
  playlist.headers.Set("Authorization", "Bearer a\"b\\c");
  got = httpc::Client().WithTimeout(5s).Do(playlist);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, FakeMediaMtx::CannedPlaylist());

  ::kill(pid, SIGINT);
  EXPECT_TRUE(wait_for("stopping on SIGINT\n")) << text;
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(out[0]);
  // Removes the file before the directory, since rmdir only removes an empty directory.
  std::remove(yml.c_str());
  ::rmdir(tmpl);
}

}  // namespace
}  // namespace vekplane::fakes
