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
#include <filesystem>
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
#include "testing/ok.h"

namespace vekplane::httpd {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr const char* kGet = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";

// Answers "ok", or what was read of the body ("/read") or its error.
void OkHandler(ResponseWriter& w, Request& r) {
  if (r.Path == "/read") {
    Result<std::string> body = ReadAll(*r.Body, 1 << 30);
    (void)w.Write(body.ok() ? "read " + std::to_string(body->size()) : "error: " + body.error().Message());
    return;
  }
  (void)w.Write("ok");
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

  // The same field in a chunked body's trailer refuses the request (the
  // body is read before the handler runs) and closes.
  auto t = RoundTrip(srv.Port(), "POST /read HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "3\r\nabc\r\n0\r\nX-Trailer: " + big + "\r\n\r\n");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->Status, 431);
  EXPECT_EQ(t->Header.Get("Connection"), "close");
  ExpectServing(srv.Port());
}

TEST(ServerLimits, EndlessChunkLineOrTrailerIsCut) {
  // Beast keeps a chunk-size line or a trailer section until it ends; sent
  // without end, it grew the process by what was sent. The server closes the
  // connection past a few KiB (the line) or the header limit (the trailer),
  // whatever the route's body limit.
  ServerOptions opts;
  opts.max_header_bytes = 256 << 10;
  opts.max_body_bytes = 0;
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
    ASSERT_OK(c->Send(std::string("POST ") + tc.path + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         tc.start));
    size_t sent_mib = 0;
    // Loopback buffers hold a few MiB; far fewer than 64 blocks must do.
    while (sent_mib < 64 && !c->Send(block)) ++sent_mib;
    EXPECT_LT(sent_mib, 64u) << tc.name;
    EXPECT_TRUE(c->WaitClosed()) << tc.name;
  }
  ExpectServing(srv.Port());
}

// Sends `body` in `parts` pieces, each after the previous one has reached the
// server's socket buffer; false when a send failed.
bool SendInParts(RawConn& c, const std::string& body, int parts) {
  size_t step = (body.size() + parts - 1) / parts;
  for (size_t at = 0; at < body.size(); at += step) {
    if (c.Send(body.substr(at, step))) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(ServerLimits, SlowBodiesHoldNoWorker) {
  // Bodies sent slowly, or never finished, by Content-Length and chunked, on
  // many more connections than there are workers: the body is read on the
  // I/O threads, so the handler never runs for them, the workers stay free
  // for everyone else, and a slow body that completes is served whole.
  constexpr int kSlow = 80;
  ServerOptions opts;
  opts.workers = 2;
  std::atomic<int> bodies_seen{0};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.Method == "POST") ++bodies_seen;
        OkHandler(w, r);
      },
      opts);
  std::vector<RawConn> held;
  for (int i = 0; i < kSlow; ++i) {
    auto c = RawConn::Dial(srv.Port(), 60s);
    ASSERT_TRUE(c.ok());
    std::string head = i % 2 == 0 ? "POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 60000\r\n\r\nfirst bytes"
                                  : "POST /read HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n";
    ASSERT_OK(c->Send(head));
    held.push_back(std::move(*c));
  }
  // A body declared past the limit is refused at once, unread.
  auto big = RawConn::Dial(srv.Port(), 60s);
  ASSERT_TRUE(big.ok());
  ASSERT_OK(big->Send("POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 10000000\r\n\r\n"));
  auto refused = big->ReadResponse();
  ASSERT_TRUE(refused.ok()) << refused.error().Message();
  EXPECT_EQ(refused->Status, 413);

  // Others are answered beside them, within a generous deadline.
  for (int i = 0; i < 4; ++i) {
    auto c = RawConn::Dial(srv.Port(), 60s);
    ASSERT_TRUE(c.ok());
    ASSERT_OK(c->Send(kGet));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Body, "ok");
  }
  EXPECT_EQ(bodies_seen.load(), 0);

  // The slow bodies complete in pieces and are served with every byte.
  std::string rest(60000 - std::string("first bytes").size(), 'b');
  ASSERT_TRUE(SendInParts(held[0], rest, 5));
  std::string chunks;
  for (int i = 0; i < 5; ++i) chunks += "1000\r\n" + std::string(0x1000, 'c') + "\r\n";
  ASSERT_TRUE(SendInParts(held[1], chunks + "0\r\n\r\n", 5));
  auto r0 = held[0].ReadResponse();
  ASSERT_TRUE(r0.ok()) << r0.error().Message();
  EXPECT_EQ(r0->Body, "read 60000");
  auto r1 = held[1].ReadResponse();
  ASSERT_TRUE(r1.ok()) << r1.error().Message();
  EXPECT_EQ(r1->Body, "read " + std::to_string(5 + 5 * 0x1000));
  EXPECT_EQ(bodies_seen.load(), 2);
  // Shutdown closes the connections whose bodies are still arriving (no
  // handler has them) instead of waiting out its deadline.
  EXPECT_OK(srv.server().Shutdown(60s));
  EXPECT_TRUE(held[2].WaitClosed());
}

TEST(ServerLimits, BodyTimeLimitsCloseStalledAndEndlessBodies) {
  // A body that stops arriving (io_timeout), and one that keeps trickling
  // past the whole-body limit, lose their connection without a handler.
  ServerOptions opts;
  opts.io_timeout = 200ms;
  opts.read_body_timeout = 600ms;
  std::atomic<int> calls{0};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        ++calls;
        OkHandler(w, r);
      },
      opts);
  auto stalled = RawConn::Dial(srv.Port(), 60s);
  ASSERT_TRUE(stalled.ok());
  ASSERT_OK(stalled->Send("POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc"));
  EXPECT_TRUE(stalled->WaitClosed());

  auto trickle = RawConn::Dial(srv.Port(), 60s);
  ASSERT_TRUE(trickle.ok());
  ASSERT_OK(trickle->Send("POST /read HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // One byte each 50 ms keeps every read well within io_timeout; the whole
  // body's limit ends it. Bounded: a server that never closes fails here.
  bool closed = false;
  for (int i = 0; i < 2000 && !closed; ++i) {
    closed = static_cast<bool>(trickle->Send("1\r\nx\r\n"));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(closed || trickle->WaitClosed());
  EXPECT_EQ(calls.load(), 0);
  ExpectServing(srv.Port());
}

TEST(ServerLimits, RequestLinePastTheLimitGets414) {
  TestServer srv(OkHandler);
  std::string fits = "/" + std::string(kMaxRequestLine - std::string("GET / HTTP/1.1").size(), 'p');
  std::string too_long = "/" + std::string(9 << 10, 'p');
  auto r = RoundTrip(srv.Port(), "GET " + fits + " HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Status, 200);
  for (const std::string& path : {fits + "p", too_long}) {
    r = RoundTrip(srv.Port(), "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Status, 414) << path.size();
    EXPECT_EQ(r->Header.Get("Connection"), "close");
  }
  // Refused as soon as the limit has passed, without waiting for the line
  // to end; a pipelined second request is measured on its own.
  auto c = RawConn::Dial(srv.Port());
  ASSERT_TRUE(c.ok());
  ASSERT_OK(c->Send("GET " + too_long));
  r = c->ReadResponse();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Status, 414);
  c = RawConn::Dial(srv.Port());
  ASSERT_TRUE(c.ok());
  std::string one = "GET " + fits + " HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_OK(c->Send(one + one));
  for (int i = 0; i < 2; ++i) {
    r = c->ReadResponse();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Status, 200);
  }
}

TEST(ServerLimits, BodyLimitsOfEachRequest) {
  // The limits come from the request's header section: an upload where no
  // files are taken, or a length past the limit, is refused before the body
  // is read (and before "100 Continue"); a body past the memory threshold is
  // handed over from a temporary file that goes when the request ends.
  std::string dir = ::testing::TempDir() + "vek-body-limits-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  ServerOptions opts;
  opts.body_memory_bytes = 1000;
  opts.temp_dir = dir;
  opts.body_limits = [](const Request& r) {
    if (r.Path == "/read" && r.Header.Get("X-Upload") == "1") return BodyLimits{100000, true};
    return BodyLimits{2000, false};
  };
  std::atomic<int> spooled_seen{0};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        spooled_seen = static_cast<int>(std::distance(std::filesystem::directory_iterator(dir), {}));
        OkHandler(w, r);
      },
      opts);
  auto files = [&] { return std::distance(std::filesystem::directory_iterator(dir), {}); };
  const struct {
    const char* name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"upload where none is taken", "POST /read HTTP/1.1\r\nHost: h\r\nContent-Type: Multipart/Form-Data; boundary=x\r\n"
                                     "Content-Length: 10\r\n\r\n0123456789", 413, ""},
      {"declared past the limit", "POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 2001\r\n\r\n", 413, ""},
      {"chunked past the limit", "POST /read HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "7d1\r\n" + std::string(2001, 'x') + "\r\n0\r\n\r\n", 413, ""},
      {"at the limit", "POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'x'),
       200, "read 2000"},
      {"upload where taken", "POST /read HTTP/1.1\r\nHost: h\r\nX-Upload: 1\r\nContent-Type: multipart/form-data; boundary=x\r\n"
                             "Content-Length: 50000\r\n\r\n" + std::string(50000, 'u'), 200, "read 50000"},
  };
  for (const auto& tc : cases) {
    spooled_seen = -1;
    auto r = RoundTrip(srv.Port(), tc.request);
    ASSERT_TRUE(r.ok()) << tc.name << ": " << r.error().Message();
    EXPECT_EQ(r->Status, tc.status) << tc.name;
    if (tc.status == 200) {
      EXPECT_EQ(r->Body, tc.body) << tc.name;
    }
    EXPECT_EQ(files(), 0) << tc.name;
  }
  // Only the bodies past 1000 bytes were in a file while they were served.
  EXPECT_EQ(spooled_seen.load(), 1);

  // "100 Continue" only for a body within the limit.
  auto c = RawConn::Dial(srv.Port());
  ASSERT_TRUE(c.ok());
  ASSERT_OK(c->Send("POST /read HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Status, 413);
  c = RawConn::Dial(srv.Port());
  ASSERT_TRUE(c.ok());
  ASSERT_OK(c->Send("POST /read HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto cont = c->ReadSome();
  ASSERT_TRUE(cont.ok());
  EXPECT_EQ(*cont, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_OK(c->Send("hello"));
  r = c->ReadResponse();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Body, "read 5");
  std::filesystem::remove_all(dir);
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
    ASSERT_OK(c->Send(request));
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
  ASSERT_OK(conns[0].Send(kGet));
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
  ASSERT_OK(c->Send(std::string(kGet) + "GET /b HTTP/1.1\r\nHo"));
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
  ASSERT_OK(idle->Send(kGet));
  ASSERT_TRUE(idle->ReadResponse().ok());
  std::this_thread::sleep_for(700ms);
  ASSERT_OK(idle->Send(kGet));
  r = idle->ReadResponse();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Body, "ok");
}

TEST(ServerLimits, ChunkedHTTP10RequestClosesTheConnection) {
  TestServer srv(OkHandler);
  auto c = RawConn::Dial(srv.Port());
  ASSERT_TRUE(c.ok());
  ASSERT_OK(c->Send("POST /read HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "3\r\nabc\r\n0\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Body, "read 3");
  EXPECT_EQ(r->Header.Get("Connection"), "close");
  EXPECT_TRUE(c->WaitClosed());
}

TEST(ServerLimits, HandlerFailingMidStreamLeavesTheAnswerVisiblyCut) {
  TestServer srv([](ResponseWriter& w, Request&) {
    (void)w.Write("part");
    (void)w.Flush();
    throw std::runtime_error("boom");
  });
  auto c = RawConn::Dial(srv.Port());
  ASSERT_TRUE(c.ok());
  ASSERT_OK(c->Send(kGet));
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
    (void)w.Write("fast " + ReadAll(*r.Body, 1000).value_or("error"));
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
        (void)w.Write("slow " + (ctx != nullptr ? *ctx : std::string("-")) + " " + ReadAll(*r.Body, 1000).value_or("error"));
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
      // A chunked body is read ahead as well.
      {"POST /fast HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", 200, "fast hi"},
      // One past the memory threshold is in a file: the Handler gets it.
      {"POST /fast HTTP/1.1\r\nHost: h\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'z'), 200,
       "slow - " + std::string(1000, 'z')},
  };
  for (const auto& tc : cases) {
    ASSERT_OK(c->Send(tc.request));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r.ok()) << tc.request << ": " << r.error().Message();
    EXPECT_EQ(r->Status, tc.status) << tc.request;
    EXPECT_EQ(r->Body, tc.body) << tc.request;
  }
  ASSERT_OK(c->Send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"));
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
        (void)w.Write("slept");
      },
      opts);
  std::vector<RawConn> sleepers;
  for (int i = 0; i < 64; ++i) {  // every worker
    auto c = RawConn::Dial(srv.Port());
    ASSERT_TRUE(c.ok());
    ASSERT_OK(c->Send("GET /sleep HTTP/1.1\r\nHost: h\r\n\r\n"));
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
        (void)w.Write(r.Path);
      },
      opts);
  auto c = RawConn::Dial(srv.Port());
  ASSERT_TRUE(c.ok());
  ASSERT_OK(c->Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"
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
  ASSERT_OK(held->Send(kGet));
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
  ASSERT_OK(held->Send(kGet));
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
    ASSERT_OK(c->Send(kGet));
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
    (void)w.Write("done " + r.Path);
  });
  ASSERT_OK(server.Listen("127.0.0.1:0"));
  std::vector<RawConn> conns;
  for (int i = 0; i < 60; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (loops_seen.size() == kLoops && i >= kLoops) break;
    }
    auto c = RawConn::Dial(server.Port());
    ASSERT_TRUE(c.ok());
    ASSERT_OK(c->Send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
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
  EXPECT_OK(shut.get());
}

}  // namespace
}  // namespace vekplane::httpd
