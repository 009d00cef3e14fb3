// The server under hostile or heavy use: oversized and endless input,
// clients that hold connections, blocking handlers, running out of file
// descriptors, the connection limit, the fast path, and shutdown under load.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "httpd/raw_conn.h"
#include "httpd/server.h"
#include "httpd/test_server.h"

namespace vekplane::httpd {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr const char* kGet = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";

// Answers "ok", or what was read of the body ("/read") or its error.
void OkHandler(ResponseWriter& w, Request& r) {
  if (r.Path == "/read") {
    Result<std::string> body = ReadAll(*r.Body, 1 << 30);
    w.Write(body.ok() ? "read " + std::to_string(body->size()) : "error: " + body.error().Message());
    return;
  }
  w.Write("ok");
}

// Whether the server still answers a fresh connection.
void ExpectServing(int port) {
  auto r = RoundTrip(port, kGet);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Status, 200);
}

size_t RssBytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

int OpenFiles() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n - 3;  // ".", ".." and the directory's own descriptor
}

TEST(ServerLimits, OversizedFieldsAndUnsupportedCodingsAreRefused) {
  // Beast stores a field's length in 16 bits and threw (ending the process)
  // for a longer field, well inside the default 1 MiB header limit.
  TestServer srv(OkHandler);
  std::string big(70000, 'a');
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"long value", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n", 431},
      {"value at the edge", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(65534, 'a') + "\r\n\r\n", 431},
      {"long name", "GET / HTTP/1.1\r\nHost: h\r\nX" + big + ": v\r\n\r\n", 431},
      {"gzip then chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"identity then chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n", 501},
  };
  for (const auto& tc : cases) {
    auto r = RoundTrip(srv.Port(), tc.request);
    ASSERT_TRUE(r.ok()) << tc.name << ": " << r.error().Message();
    EXPECT_EQ(r->Status, tc.status) << tc.name;
    EXPECT_EQ(r->Header.Get("Connection"), "close") << tc.name;
  }
  // A field just short of Beast's limit still works.
  auto r = RoundTrip(srv.Port(), "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(65000, 'a') + "\r\n\r\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Status, 200);

  // The same field in a chunked body's trailer fails the body and closes.
  auto t = RoundTrip(srv.Port(), "POST /read HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "3\r\nabc\r\n0\r\nX-Trailer: " + big + "\r\n\r\n");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->Body, "error: http: request trailer too large");
  EXPECT_EQ(t->Header.Get("Connection"), "close");
  ExpectServing(srv.Port());
}

TEST(ServerLimits, EndlessChunkLineOrTrailerIsCut) {
  // Beast keeps a chunk-size line or a trailer section until it ends; sent
  // without end, it grew the process by what was sent. The server closes the
  // connection past a few KiB (the line) or the header limit (the trailer),
  // whether the handler reads the body or the server drains it.
  ServerOptions opts;
  opts.max_header_bytes = 256 << 10;
  TestServer srv(OkHandler, opts);
  std::string block(1 << 20, 'x');
  const struct {
    const char* name;
    const char* path;
    const char* start;
  } cases[] = {
      {"extension, handler reads", "/read", "5;ext="},
      {"extension, server drains", "/", "5;ext="},
      {"trailer, handler reads", "/read", "3\r\nabc\r\n0\r\nX-T: "},
      {"trailer, server drains", "/", "3\r\nabc\r\n0\r\nX-T: "},
  };
  for (const auto& tc : cases) {
    auto c = RawConn::Dial(srv.Port());
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE(c->Send(std::string("POST ") + tc.path + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         tc.start));
    size_t sent_mib = 0;
    // Loopback buffers hold a few MiB; far fewer than 64 blocks must do.
    while (sent_mib < 64 && !c->Send(block)) ++sent_mib;
    EXPECT_LT(sent_mib, 64u) << tc.name;
    EXPECT_TRUE(c->WaitClosed()) << tc.name;
  }
  ExpectServing(srv.Port());
}

TEST(ServerLimits, ClientsThatNeverSendTheirBodyHoldNoWorker) {
  // Bodies a client declares and never sends, small (read before the handler
  // runs) and large (drained after it answered), on every worker there is.
  ServerOptions opts;
  opts.workers = 2;
  opts.io_timeout = 30s;
  TestServer srv(OkHandler, opts);
  std::vector<RawConn> held;
  for (int i = 0; i < 64; ++i) {
    auto c = RawConn::Dial(srv.Port());
    ASSERT_TRUE(c.ok());
    const char* len = i % 2 == 0 ? "100" : "10000000";
    ASSERT_FALSE(c->Send(std::string("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: ") + len + "\r\n\r\n"));
    held.push_back(std::move(*c));
  }
  // The large ones are answered at once (their handler ignores the body).
  for (int i = 1; i < 64; i += 2) {
    auto r = held[i].ReadResponse();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Body, "ok");
  }
  auto start = steady::now();
  auto c = RawConn::Dial(srv.Port(), 5s);
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(c->Send(kGet));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Body, "ok");
  EXPECT_LT(steady::now() - start, 5s);
}

TEST(ServerLimits, IdleConnectionsReleaseTheirLargestRequest) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed blocks in its quarantine, so the process
  // size says nothing about what the server kept.
  GTEST_SKIP() << "RSS is not measurable under AddressSanitizer";
#endif
  constexpr int kConns = 200;
  TestServer srv([](ResponseWriter& w, Request&) { w.WriteHeader(204); });
  std::string request = "GET / HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i < 15; ++i) request += "X-Pad-" + std::to_string(i) + ": " + std::string(60000, 'p') + "\r\n";
  request += "\r\n";  // 900 KB of header
  std::vector<RawConn> conns;
  malloc_trim(0);
  size_t before = RssBytes();
  for (int i = 0; i < kConns; ++i) {
    auto c = RawConn::Dial(srv.Port());
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE(c->Send(request));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().Message();
    ASSERT_EQ(r->Status, 204);
    conns.push_back(std::move(*c));
  }
  malloc_trim(0);
  size_t after = RssBytes();
  // Kept, they would pin 200 x ~1.8 MB; released, a few kB each remain.
  EXPECT_LT(after, before + (40u << 20)) << "before " << before << " after " << after;
  // The connections are alive and usable.
  ASSERT_FALSE(conns[0].Send(kGet));
  auto r = conns[0].ReadResponse();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Status, 204);
}

TEST(ServerLimits, TimeLimitsOfPipelinedAndIdleConnections) {
  ServerOptions opts;
  opts.read_header_timeout = 300ms;
  opts.idle_timeout = 0ms;  // no limit
  TestServer srv(OkHandler, opts);

  // A pipelined partial request is under the read-header limit.
  auto c = RawConn::Dial(srv.Port());
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(c->Send(std::string(kGet) + "GET /b HTTP/1.1\r\nHo"));
  auto start = steady::now();
  auto r = c->ReadResponse();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Body, "ok");
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_LT(steady::now() - start, 3s);

  // Without an idle limit a kept-alive connection waits (past the
  // read-header limit) for its next request.
  auto idle = RawConn::Dial(srv.Port());
  ASSERT_TRUE(idle.ok());
  ASSERT_FALSE(idle->Send(kGet));
  ASSERT_TRUE(idle->ReadResponse().ok());
  std::this_thread::sleep_for(700ms);
  ASSERT_FALSE(idle->Send(kGet));
  r = idle->ReadResponse();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Body, "ok");
}

TEST(ServerLimits, ChunkedHTTP10RequestClosesTheConnection) {
  TestServer srv(OkHandler);
  auto c = RawConn::Dial(srv.Port());
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(c->Send("POST /read HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "3\r\nabc\r\n0\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Body, "read 3");
  EXPECT_EQ(r->Header.Get("Connection"), "close");
  EXPECT_TRUE(c->WaitClosed());
}

TEST(ServerLimits, HandlerFailingMidStreamLeavesTheAnswerVisiblyCut) {
  TestServer srv([](ResponseWriter& w, Request&) {
    w.Write("part");
    w.Flush();
    throw std::runtime_error("boom");
  });
  auto c = RawConn::Dial(srv.Port());
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(c->Send(kGet));
  std::string got;
  while (true) {
    auto part = c->ReadSome();
    ASSERT_TRUE(part.ok()) << part.error().Message();
    if (part->empty()) break;  // the end of the connection
    got += *part;
  }
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  EXPECT_NE(got.find("4\r\npart\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos) << got;
}

// A fast path answering "/fast" (and "/ctx" after leaving a value for the
// Handler), declining the rest, and failing on "/throw".
bool FastPath(ResponseWriter& w, Request& r) {
  if (r.Path == "/fast") {
    w.Write("fast " + ReadAll(*r.Body, 1000).value_or("error"));
    return true;
  }
  if (r.Path == "/throw") throw std::runtime_error("boom");
  if (r.Path == "/ctx") r.SetContext(std::string("from the fast path"));
  return false;
}

TEST(ServerLimits, FastPathAnswersOrHandsOn) {
  ServerOptions opts;
  opts.inline_handler = FastPath;
  TestServer srv(
      [](ResponseWriter& w, Request& r) {
        std::string* ctx = r.Context<std::string>();
        w.Write("slow " + (ctx != nullptr ? *ctx : std::string("-")) + " " + ReadAll(*r.Body, 1000).value_or("error"));
      },
      opts);
  auto c = RawConn::Dial(srv.Port());
  ASSERT_TRUE(c.ok());
  const struct {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"POST /fast HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", 200, "fast abc"},
      {"POST /other HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz", 200, "slow - xyz"},
      {"GET /ctx HTTP/1.1\r\nHost: h\r\n\r\n", 200, "slow from the fast path "},
      // A chunked body is not read ahead: the Handler gets it.
      {"POST /fast HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", 200, "slow - hi"},
  };
  for (const auto& tc : cases) {
    ASSERT_FALSE(c->Send(tc.request));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r.ok()) << tc.request << ": " << r.error().Message();
    EXPECT_EQ(r->Status, tc.status) << tc.request;
    EXPECT_EQ(r->Body, tc.body) << tc.request;
  }
  ASSERT_FALSE(c->Send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Status, 500);
  EXPECT_EQ(r->Header.Get("Connection"), "close");
}

TEST(ServerLimits, BlockingHandlersLeaveTheFastPathAnswering) {
  std::atomic<int> sleeping{0};
  ServerOptions opts;
  opts.inline_handler = FastPath;
  TestServer srv(
      [&](ResponseWriter& w, Request&) {
        sleeping++;
        std::this_thread::sleep_for(1s);
        w.Write("slept");
      },
      opts);
  std::vector<RawConn> sleepers;
  for (int i = 0; i < 64; ++i) {  // every worker
    auto c = RawConn::Dial(srv.Port());
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE(c->Send("GET /sleep HTTP/1.1\r\nHost: h\r\n\r\n"));
    sleepers.push_back(std::move(*c));
  }
  for (int i = 0; i < 200 && sleeping.load() < 64; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(sleeping.load(), 64);
  auto start = steady::now();
  for (int i = 0; i < 20; ++i) {
    auto r = RoundTrip(srv.Port(), "GET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Body, "fast ");
  }
  // Twenty answers while every worker sleeps for a second; generous for a
  // loaded machine, far below one wait for a worker.
  EXPECT_LT(steady::now() - start, 500ms);
  for (auto& c : sleepers) {
    auto r = c.ReadResponse();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Body, "slept");
  }
}

TEST(ServerLimits, PipelinedAnswersKeepTheirOrderBehindASlowOne) {
  ServerOptions opts;
  opts.inline_handler = FastPath;
  TestServer srv(
      [](ResponseWriter& w, Request& r) {
        if (r.Path == "/slow") std::this_thread::sleep_for(300ms);
        w.Write(r.Path);
      },
      opts);
  auto c = RawConn::Dial(srv.Port());
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(c->Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"
                       "GET /fast HTTP/1.1\r\nHost: h\r\n\r\n"
                       "POST /next HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab"
                       "GET /last HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (const char* want : {"/slow", "fast ", "/next", "/last"}) {
    auto r = c->ReadResponse();
    ASSERT_TRUE(r.ok()) << want << ": " << r.error().Message();
    EXPECT_EQ(r->Body, want);
  }
}

TEST(ServerLimits, OutOfFileDescriptorsKeepsServingQuietly) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime checks memory through a pipe of its own; with
  // every descriptor taken it reports readable objects as invalid.
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors of its own";
#endif
  std::mutex mu;
  std::vector<std::string> log;
  ServerOptions opts;
  opts.io_threads = 2;
  opts.error_log = [&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    log.emplace_back(line);
  };
  TestServer srv(OkHandler, opts);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(saved.rlim_cur, saved.rlim_max);  // raised by Listen

  auto held = RawConn::Dial(srv.Port());
  ASSERT_TRUE(held.ok());
  ASSERT_FALSE(held->Send(kGet));
  ASSERT_TRUE(held->ReadResponse().ok());

  // Each connection costs this process two descriptors (both ends); with an
  // odd number free, the last dial leaves one the server cannot accept.
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(OpenFiles() + 41);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<RawConn> conns;
  for (int i = 0; i < 100; ++i) {
    auto c = RawConn::Dial(srv.Port());
    if (!c.ok()) break;
    conns.push_back(std::move(*c));
  }
  const auto dialed = steady::now();
  auto logged = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return log.size();
  };
  // The first refusal is logged once the loop gets to it; then the log is
  // watched a while longer.
  while (logged() == 0 && steady::now() - dialed < 30s) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1500ms);
  const auto watched = std::chrono::duration_cast<std::chrono::seconds>(steady::now() - dialed).count();
  size_t lines;
  {
    std::lock_guard<std::mutex> lock(mu);
    lines = log.size();
    ASSERT_GE(lines, 1u);
    EXPECT_NE(log[0].find("accept error"), std::string::npos) << log[0];
  }
  EXPECT_LE(lines, static_cast<size_t>(2 + watched));  // at most one a second

  // The connection it has is served meanwhile.
  ASSERT_FALSE(held->Send(kGet));
  auto r = held->ReadResponse();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Body, "ok");

  // Once connections drop, new ones are accepted again, under the same limit.
  conns.clear();
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    auto fresh = RoundTrip(srv.Port(), kGet);
    served = fresh.ok() && fresh->Status == 200;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(served);
}

TEST(ServerLimits, ConnectionsPastTheLimitAreRefusedAtOnce) {
  ServerOptions opts;
  opts.max_connections = 3;
  TestServer srv(OkHandler, opts);
  std::vector<RawConn> conns;
  for (int i = 0; i < 3; ++i) {
    auto c = RawConn::Dial(srv.Port());
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE(c->Send(kGet));
    ASSERT_TRUE(c->ReadResponse().ok());
    conns.push_back(std::move(*c));
  }
  auto start = steady::now();
  auto extra = RawConn::Dial(srv.Port());
  ASSERT_TRUE(extra.ok());  // the kernel completes the handshake
  EXPECT_TRUE(extra->WaitClosed());
  EXPECT_LT(steady::now() - start, 2s);

  conns.pop_back();
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    auto r = RoundTrip(srv.Port(), kGet);
    served = r.ok() && r->Status == 200;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

TEST(ServerLimits, ShutdownFinishesRequestsInFlightOnEveryIOThread) {
  constexpr int kLoops = 4;
  std::mutex mu;
  std::set<std::thread::id> loops_seen;  // guarded by mu
  std::atomic<int> started{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ServerOptions opts;
  opts.io_threads = kLoops;
  opts.inline_handler = [&](ResponseWriter&, Request&) {
    std::lock_guard<std::mutex> lock(mu);
    loops_seen.insert(std::this_thread::get_id());
    return false;
  };
  Server server(opts, [&](ResponseWriter& w, Request& r) {
    started++;
    released.wait_for(10s);
    w.Write("done " + r.Path);
  });
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  std::vector<RawConn> conns;
  for (int i = 0; i < 60; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (loops_seen.size() == kLoops && i >= kLoops) break;
    }
    auto c = RawConn::Dial(server.Port());
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE(c->Send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    conns.push_back(std::move(*c));
    for (int k = 0; k < 200 && started.load() < static_cast<int>(conns.size()); ++k) std::this_thread::sleep_for(1ms);
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(loops_seen.size(), static_cast<size_t>(kLoops));
  }
  std::future<Error> shut = std::async(std::launch::async, [&] { return server.Shutdown(10s); });
  // No longer accepting, once the shutdown has got that far: a bare dial
  // (no request, so nothing for the shutdown to wait for) until one fails.
  for (auto end = steady::now() + 30s; steady::now() < end && RawConn::Dial(server.Port()).ok();) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(RoundTrip(server.Port(), kGet).ok());
  release.set_value();
  for (size_t i = 0; i < conns.size(); ++i) {
    auto r = conns[i].ReadResponse();
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().Message();
    EXPECT_EQ(r->Body, "done /" + std::to_string(i));
    EXPECT_EQ(r->Header.Get("Connection"), "close");
  }
  EXPECT_FALSE(shut.get());
}

}  // namespace
}  // namespace vekplane::httpd
