/*
 * Exercises Client end to end against a loopback test server whose routes the fixture defines and
 * which records every request it receives. A bare listening socket, a scripted peer that drops its
 * second connection, and an in-memory transport cover the cases the server cannot. The tests check
 * redirect method rewriting and the redirect limit, credential stripping, refusal of other
 * schemes, and deadlines over whole redirect chains. They also cover cancellation, body caps,
 * streaming sinks and error texts that omit the URL. Handlers that stall wait on a gate that
 * TearDown opens, so server shutdown never waits out their full delay.
 */
#include "httpc/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httpc/curl_transport.h"
#include "httpd/test_server.h"
#include "testing/one_answer_peer.h"
#include "testing/testing.h"

namespace vekplane::httpc {
namespace {

using namespace std::chrono_literals;
using Kind = TransportError::Kind;

// What the server saw of one request.
struct Seen {
  std::string method;
  std::string target;
  std::string body;
  // These are the header fields as received, used to check which fields libcurl added and which
  // ones Client removed.
  base::Header header;
};

// A loopback server whose routes the tests choose, recording every request.
// Handlers that wait do so on `gate`, which TearDown opens, so no test leaves
// a handler sleeping.
class ClientTest : public ::testing::Test {
 protected:
  // server_ is declared after the mutex, condition variable and log, so those are built before the
  // handler can run and are destroyed after the server.
  ClientTest()
      : server_([this](httpd::ResponseWriter& w, httpd::Request& r) { Serve(w, r); }) {}

  // gtest runs TearDown before the fixture's destructor, so every handler blocked in Hold returns
  // before server_ shuts down.
  void TearDown() override {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

  // Waits for the gate, at most `d`.
  void Hold(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    // Hold returns as soon as the gate opens; otherwise it returns after d.
    cv_.wait_for(lock, d, [&] { return open_; });
  }

  void Serve(httpd::ResponseWriter& w, httpd::Request& r) {
    // The body is read before routing, capped at 1 MiB. A read failure is recorded as "<read
    // error>" instead of failing the handler.
    Result<std::string> body = httpd::ReadAll(*r.Body, 1 << 20);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Each request is recorded before its route runs, so a request that then stalls is already
      // counted; the cancellation test relies on this.
      seen_.push_back(Seen{r.Method, r.RequestURI, body.ok() ? *body : "<read error>", r.Header});
    }
    const std::string& p = r.Path;
    base::Values q = r.Query();
    if (p == "/echo") {
      w.Header().Add("X-Multi", "one");
      w.Header().Add("X-Multi", "two");
      w.WriteHeader(200);
      (void)w.Write("echo");
    } else if (p == "/redirect") {
      // /redirect?status=302&to=/echo
      w.Header().Set("Location", q.Get("to"));
      // The status comes from the query. An empty `to` yields an empty Location, which Do returns
      // as the answer.
      w.WriteHeader(std::stoi(q.Get("status")));
    } else if (p.starts_with("/hop/")) {
      // /hop/K?end=N redirects to /hop/K+1 until K reaches N.
      int k = std::stoi(p.substr(5));
      // For example, /hop/0?end=10 answers 302 ten times and then serves "arrived" at /hop/10,
      // which makes 11 requests in all.
      int end = std::stoi(q.Get("end"));
      if (k >= end) {
        (void)w.Write("arrived");
        return;
      }
      w.Header().Set("Location", "/hop/" + std::to_string(k + 1) + "?end=" + std::to_string(end));
      w.WriteHeader(302);
    } else if (p == "/stall") {
      // The 3-second hold is far longer than the 300 ms test timeouts, so the answer's header
      // never arrives in time.
      Hold(3s);
      (void)w.Write("late");
    } else if (p == "/hold") {
      // This route only finishes when the gate opens or the client cancels.
      Hold(60s);
      (void)w.Write("late");
    } else if (p == "/hold-body") {
      // The status and "partial" are flushed before stalling, so the client already has the final
      // header and ends with a cut body instead of an error.
      w.WriteHeader(200);
      (void)w.Write("partial");
      (void)w.Flush();
      Hold(60s);
      (void)w.Write(" rest");
    } else if (p == "/slow-body") {
      w.WriteHeader(200);
      (void)w.Write("partial");
      (void)w.Flush();
      Hold(3s);
      (void)w.Write(" rest");
    } else if (p == "/short-body") {
      // Content-Length promises 100 bytes but only 10 are sent, so the body ends early.
      w.Header().Set("Content-Length", "100");
      w.WriteHeader(200);
      (void)w.Write("only ten b");
    } else if (p == "/bytes") {
      (void)w.Write(std::string(std::stoul(q.Get("n")), 'x'));
    } else {
      w.WriteHeader(404);
    }
  }

  // seen() returns a copy taken under the lock, so tests can inspect it while handlers still run.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  std::string URL(const std::string& path) const { return server_.URL() + path; }

  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;        // guarded by mu_
  std::vector<Seen> seen_;   // guarded by mu_
  httpd::TestServer server_;
};

Request Req(std::string method, std::string url, std::string body = "") {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

// -1 is no Kind, so any error that is not a TransportError fails every EXPECT_EQ against a real
// Kind.
Kind KindOf(const Error& err) {
  const TransportError* t = err.As<TransportError>();
  return t ? t->kind : static_cast<Kind>(-1);
}

TEST_F(ClientTest, SendsHeadersAndBodyAsGiven) {
  // The 2048-byte body is over 1 KiB, which is what makes the Expect check below meaningful.
  Request req = Req("POST", URL("/echo"), std::string(2048, 'b'));
  req.headers.Add("X-Token", "t");
  Result<Response> r = Client().Do(req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "echo");
  EXPECT_FALSE(r->truncated());
  // The name is looked up case-insensitively, and both repeated values come back in order.
  EXPECT_EQ(r->headers.Values("x-multi"), (std::vector<std::string>{"one", "two"}));

  std::vector<Seen> all = seen();
  ASSERT_EQ(all.size(), 1u);
  const Seen& s = all[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.body, std::string(2048, 'b'));
  EXPECT_EQ(s.header.Get("X-Token"), "t");
  // Over 1 KiB libcurl would otherwise ask for "100-continue" and wait.
  EXPECT_FALSE(s.header.Has("Expect"));
  // None of libcurl's own defaults.
  EXPECT_FALSE(s.header.Has("Accept"));
  EXPECT_FALSE(s.header.Has("Content-Type"));
}

TEST_F(ClientTest, RedirectsChangeMethodAsGoDoes) {
  struct Case {
    int status;
    std::string method;  // sent
    std::string want_method;
    bool want_body;
  };
  // 303 with HEAD stays HEAD. 307 with DELETE keeps its method but has no body, so no body is
  // expected.
  const Case cases[] = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
      {302, "DELETE", "GET", false}, {303, "HEAD", "HEAD", false}, {307, "POST", "POST", true},
      {308, "PUT", "PUT", true},   {307, "DELETE", "DELETE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    size_t before = seen().size();
    Request req = Req(c.method, URL("/redirect?status=" + std::to_string(c.status) + "&to=/echo"));
    if (c.method == "POST" || c.method == "PUT") {
      req.body = "payload";
      req.headers.Set("Content-Type", "application/json");
    }
    Result<Response> r = Client().Do(req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    std::vector<Seen> s = seen();
    // Each case adds two requests: the redirect and /echo.
    ASSERT_EQ(s.size(), before + 2);
    const Seen& last = s.back();
    EXPECT_EQ(last.target, "/echo");
    EXPECT_EQ(last.method, c.want_method);
    EXPECT_EQ(last.body, c.want_body ? req.body : "");
    // Content-Type should arrive only when the body was carried over; 301, 302 and 303 remove it
    // along with the body.
    EXPECT_EQ(last.header.Has("Content-Type"), c.want_body && !req.body.empty());
  }
}

TEST_F(ClientTest, RedirectWithoutLocationIsTheAnswer) {
  Result<Response> r = Client().Do(Req("GET", URL("/redirect?status=302&to=")));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 302);
}

TEST_F(ClientTest, FollowsTenRedirectsAndRefusesTheEleventh) {
  Result<Response> ten = Client().Do(Req("GET", URL("/hop/0?end=10")));
  ASSERT_TRUE(ten.ok()) << ten.error().Message();
  EXPECT_EQ(ten->body, "arrived");
  // Ten redirects plus the final answer make 11 requests.
  EXPECT_EQ(seen().size(), 11u);

  Result<Response> eleven = Client().Do(Req("GET", URL("/hop/0?end=11")));
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error().Message(), "request failed: stopped after 10 redirects");
  EXPECT_EQ(KindOf(eleven.error()), Kind::kRedirect);
  // hop/0 to hop/10 each answer 302; the answer from hop/10 is the 11th redirect and is refused,
  // adding 11 requests to reach 22.
  EXPECT_EQ(seen().size(), 22u);  // the eleventh redirect is not requested
}

TEST_F(ClientTest, CredentialsStayWithTheirHost) {
  // 127.0.0.1 and localhost are different hosts to the client.
  std::string other = "http://localhost:" + std::to_string(server_.Port()) + "/echo";
  for (const auto& [to, kept] : std::vector<std::pair<std::string, bool>>{{"/echo", true}, {other, false}}) {
    Request req = Req("GET", URL("/redirect?status=302&to=" + to));
    req.headers.Set("Authorization", "Bearer secret");
    req.headers.Set("X-Other", "stays");
    ASSERT_TRUE(Client().Do(req).ok());
    std::vector<Seen> all = seen();
    EXPECT_EQ(all.back().header.Has("Authorization"), kept) << to;
    // Fields other than credentials survive a change of host.
    EXPECT_EQ(all.back().header.Get("X-Other"), "stays");
  }
}

// A listening socket that nothing serves: tells whether anyone connected.
class Listener {
 public:
  Listener() {
    // The socket is nonblocking, so accept in Connected returns at once when nobody has connected.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  bool Connected() {
    int c = accept(fd_, nullptr, nullptr);
    if (c >= 0) close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(ClientTest, SpeaksOnlyHttpAndHttps) {
  std::string dir = testing::TempDir();
  std::string file = dir + "/secret.txt";
  std::ofstream(file) << "secret";
  // The inotify watch records any open or read of the file. A later read failing with no event
  // pending shows the file was never touched.
  int watch = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, file.c_str(), IN_OPEN | IN_ACCESS), 0);
  Listener gopher;
  std::string gopher_url = "gopher://127.0.0.1:" + std::to_string(gopher.port()) + "/1";

  // The five URLs are: a direct file URL, a direct gopher URL, a 302 redirect to file, a 307
  // redirect to gopher, and an upper-case FILE scheme.
  for (const std::string& url : {"file://" + file, gopher_url, URL("/redirect?status=302&to=file://" + file),
                                 URL("/redirect?status=307&to=" + gopher_url), std::string("FILE://") + file}) {
    SCOPED_TRACE(url);
    Result<Response> r = Client().Do(Req("GET", url));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(KindOf(r.error()), Kind::kScheme);
    EXPECT_TRUE(r.error().Message().starts_with("request failed: unsupported protocol scheme"))
        << r.error().Message();
  }
  // The transport refuses them on its own too.
  Result<Response> direct = CurlTransport().RoundTrip(Req("GET", "file://" + file), {});
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(KindOf(direct.error()), Kind::kScheme);

  char events[4096];
  EXPECT_LT(read(watch, events, sizeof events), 0) << "the file was opened";
  close(watch);
  // Nothing connected to the gopher port, so no request was even attempted.
  EXPECT_FALSE(gopher.Connected());
}

TEST_F(ClientTest, TimeoutBeforeTheAnswerIsNoAnswer) {
  Client c = Client().WithTimeout(300ms);
  // The redirect case shows that the deadline covers the whole chain, not just one hop.
  for (std::string path : {"/stall", "/redirect?status=302&to=/stall"}) {
    SCOPED_TRACE(path);
    auto start = std::chrono::steady_clock::now();
    Result<Response> r = c.Do(Req("GET", URL(path)));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(IsTimeout(r.error()));
    EXPECT_EQ(r.error().Message(), "request timed out");
    // The bound is well below the 3-second stall, so the deadline rather than the server ended the
    // request.
    EXPECT_LT(took, 2s);
  }
}

// A stopping process cancels what waits on a slow peer: the exchanges in
// progress end (before the answer, or with the body cut), later ones fail at
// once, and neither waits for the peer.
TEST_F(ClientTest, CancelAllEndsExchangesInProgressAndRefusesNewOnes) {
  auto transport = std::make_shared<CurlTransport>();
  Client c(transport);
  // Both results start as errors, so a thread that never assigned its result shows up as a
  // failure.
  Result<Response> head = Error("not run"), body = Error("not run");
  std::thread a([&] { head = c.Do(Req("GET", URL("/hold"))); });
  std::thread b([&] { body = c.Do(Req("GET", URL("/hold-body"))); });
  // The loop polls for up to 10 seconds until both requests have reached their handlers, so the
  // cancellation lands mid-exchange.
  for (int i = 0; i < 1000 && seen().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(seen().size(), 2u);
  // Only this transport's flag is set; the default transport used at the end is unaffected.
  transport->CancelAll();
  a.join();
  b.join();
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(KindOf(head.error()), Kind::kCancelled);
  EXPECT_EQ(head.error().Message(), "request cancelled: the process is stopping");
  ASSERT_TRUE(body.ok()) << body.error().Message();
  // /hold-body had sent its header, so the answer comes back with a cut body rather than as an
  // error.
  EXPECT_EQ(body->cut, Cut::kError);
  EXPECT_EQ(body->cut_reason, "request cancelled: the process is stopping");
  EXPECT_EQ(body->body.find("rest"), std::string::npos);

  Result<Response> later = c.Do(Req("GET", URL("/echo")));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(KindOf(later.error()), Kind::kCancelled);
  // The refused request never reached the server; the count is still 2.
  EXPECT_EQ(seen().size(), 2u);
  // Other transports go on.
  EXPECT_TRUE(Client().Do(Req("GET", URL("/echo"))).ok());
}

TEST_F(ClientTest, BodyCutShortKeepsWhatArrived) {
  // The 300 ms timeout expires during the 3-second hold, after "partial" was flushed.
  Result<Response> slow = Client().WithTimeout(300ms).Do(Req("GET", URL("/slow-body")));
  ASSERT_TRUE(slow.ok()) << slow.error().Message();
  EXPECT_EQ(slow->status, 200);
  EXPECT_EQ(slow->cut, Cut::kTimeout);
  EXPECT_EQ(slow->cut_reason, "request timed out");
  EXPECT_NE(slow->body.find("partial"), std::string::npos);
  EXPECT_EQ(slow->body.find("rest"), std::string::npos);

  Result<Response> dropped = Client().WithTimeout(2s).Do(Req("GET", URL("/short-body")));
  ASSERT_TRUE(dropped.ok()) << dropped.error().Message();
  // The connection ends after 10 of the promised 100 bytes, which counts as an error cut, not a
  // limit.
  EXPECT_EQ(dropped->cut, Cut::kError);
  EXPECT_EQ(dropped->body, "only ten b");
}

TEST_F(ClientTest, BodyCapStopsReading) {
  struct Case {
    size_t n, cap;
    size_t want;
    bool cut;
  };
  // A body exactly at the cap is not cut, because the limit triggers only when the bytes read plus
  // the next chunk exceed max_body. A cap of 0 means no limit.
  for (const Case& c : {Case{100, 10, 10, true}, Case{10, 10, 10, false}, Case{200000, 65536, 65536, true},
                        Case{5, 0, 5, false}}) {
    SCOPED_TRACE(std::to_string(c.n) + "/" + std::to_string(c.cap));
    Result<Response> r = Client().Do(Req("GET", URL("/bytes?n=" + std::to_string(c.n))), {.max_body = c.cap});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), c.want);
    EXPECT_EQ(r->cut, c.cut ? Cut::kLimit : Cut::kNone);
  }
}

TEST_F(ClientTest, SinkTakesTheFinalBodyAsItArrives) {
  struct Case {
    std::string path;
    size_t cap;
    std::chrono::milliseconds timeout;
    size_t want;  // bytes handed to the sink
    Cut cut;
  };
  const Case cases[] = {
      {"/bytes?n=300000", 0, 5s, 300000, Cut::kNone},
      {"/redirect?status=302&to=/bytes%3Fn%3D70000", 0, 5s, 70000, Cut::kNone},
      {"/bytes?n=300000", 100000, 5s, 100000, Cut::kLimit},
      {"/bytes?n=100000", 100000, 5s, 100000, Cut::kNone},
      {"/slow-body", 0, 300ms, 7, Cut::kTimeout},
      {"/short-body", 0, 2s, 10, Cut::kError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    size_t got = 0;
    int chunks = 0;
    DoOptions opts;
    opts.max_body = c.cap;
    opts.sink = [&](const Response& head, std::string_view chunk) {
      // Checking for status 200 also shows that the 302's head never reached the sink.
      EXPECT_EQ(head.status, 200);
      got += chunk.size();
      ++chunks;
      return Error();
    };
    Result<Response> r = Client().WithTimeout(c.timeout).Do(Req("GET", URL(c.path)), opts);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(r->cut, c.cut);
    // Bodies this large arrive in several chunks, which shows the sink receives data as it streams
    // in.
    if (c.want > 70000) {
      EXPECT_GT(chunks, 1);
    }
  }
}

TEST_F(ClientTest, SinkErrorStopsTheTransfer) {
  size_t got = 0;
  DoOptions opts;
  opts.sink = [&](const Response&, std::string_view chunk) {
    got += chunk.size();
    // The first chunk is refused, so only that one is counted.
    return Error("disk full");
  };
  Result<Response> r = Client().Do(Req("GET", URL("/bytes?n=2000000")), opts);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->cut, Cut::kError);
  EXPECT_EQ(r->cut_reason, "disk full");
  EXPECT_LT(got, 2000000u);
}

TEST(Client, RefusedConnectionNamesNoURL) {
  int port;
  {
    // The Listener closes at the end of this scope, leaving a port that refuses connections.
    Listener closed;
    port = closed.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/bot123:SECRET/sendMessage?token=hidden";
  Result<Response> r = Client().WithTimeout(5s).Do(Req("POST", url, "x"));
  ASSERT_FALSE(r.ok());
  // The exact text shows that neither the path nor the query of the URL appears in the message.
  EXPECT_EQ(r.error().Message(), "request failed: connection refused");
  EXPECT_EQ(KindOf(r.error()), Kind::kConnect);
}

TEST(Client, NonIdempotentRequestsAreNeverSentAgain) {
  // The peer answers the first request and drops the connection under the
  // second: libcurl would send that one again on a new connection, had it
  // travelled over the kept one.
  for (const char* method : {"POST", "PATCH"}) {
    SCOPED_TRACE(method);
    testing::OneAnswerPeer peer;
    Client client(std::make_shared<CurlTransport>());
    Result<Response> first = client.WithTimeout(5s).Do(Req(method, peer.URL("/hook"), "one"));
    ASSERT_TRUE(first.ok()) << first.error().Message();
    EXPECT_EQ(first->status, 204);
    Result<Response> second = client.WithTimeout(5s).Do(Req(method, peer.URL("/hook"), "two"));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().Message(), "request failed: empty reply from server");
    // The peer saw both requests exactly once: the second went over a fresh connection, and the
    // failure was not retried.
    EXPECT_EQ(peer.Seen(), (std::vector<std::string>{std::string(method) + " /hook", std::string(method) + " /hook"}));
  }
}

TEST(Client, RefusesHeaderInjection) {
  Request req = Req("GET", "http://127.0.0.1:1/");
  // CR LF inside a value is refused before connecting, so port 1 is never contacted.
  req.headers.Set("X-Bad", "a\r\nInjected: yes");
  Result<Response> r = Client().Do(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(KindOf(r.error()), Kind::kRequest);
}

// A transport that answers from memory, to show that copies share it and
// that the client's deadline reaches it.
class FakeTransport : public Transport {
 public:
  Result<Response> RoundTrip(const Request& request, const RoundTripOptions& options) override {
    // calls is atomic so that copies used from several threads could count safely; the other two
    // fields record only the latest call.
    calls++;
    had_deadline = options.deadline.has_value();
    last_url = request.url;
    Response r;
    r.status = 204;
    return r;
  }
  std::atomic<int> calls{0};
  bool had_deadline = false;
  std::string last_url;
};

TEST(Client, CopiesShareTheTransport) {
  auto fake = std::make_shared<FakeTransport>();
  Client app(fake);
  EXPECT_EQ(app.timeout(), 0ms);
  Client mine = app.WithTimeout(4s);
  ASSERT_TRUE(app.Do(Req("GET", "http://h/a")).ok());
  // A zero time limit passes no deadline to the transport.
  EXPECT_FALSE(fake->had_deadline);
  ASSERT_TRUE(mine.Do(Req("GET", "https://h/b")).ok());
  EXPECT_TRUE(fake->had_deadline);
  EXPECT_EQ(fake->calls, 2);
  EXPECT_EQ(fake->last_url, "https://h/b");
  // WithTimeout changed only the copy, not app.
  EXPECT_EQ(app.timeout(), 0ms);
}

}  // namespace
}  // namespace vekplane::httpc
