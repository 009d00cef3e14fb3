/*
 * Tests the server's ordinary behaviour over real loopback sockets: request parsing, keep-alive
 * and pipelined bytes, a thousand clients at once, header timeouts, graceful and deadline-bound
 * shutdown, malformed requests, body limits, streaming with Flush, response shaping, Listen errors
 * and the request helpers. Most tests wrap a handler in a TestServer, dial it with RawConn, send
 * raw request bytes and check the parsed responses. EchoHandler writes back what the server parsed
 * as "name=value" lines, and Line picks one value out of them. The shutdown tests build a Server
 * directly, so they can call Listen, Shutdown and Wait themselves.
 */
#include "httpd/server.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "httpd/raw_conn.h"
#include "httpd/test_server.h"
#include "testing/ok.h"

namespace vekplane::httpd {
namespace {

using namespace std::chrono_literals;

// Echoes what the server parsed, one "name=value" per line.
void EchoHandler(ResponseWriter& w, Request& r) {
  // A failed read does not fail the handler: its error text goes into the "body=" line, so the
  // test sees why the read failed.
  Result<std::string> body = ReadAll(*r.Body, 1 << 20);
  // Line reads a value only up to the next newline, so each field is one line; "body=" comes last,
  // where a multi-line body can do the least harm.
  std::string out = "method=" + r.Method + "\nuri=" + r.RequestURI + "\npath=" + r.Path +
                    "\nrawpath=" + r.RawPath + "\nquery=" + r.RawQuery + "\nhost=" + r.Host +
                    "\nremote=" + r.RemoteAddr + "\nx=" + r.Header.Get("x-test") +
                    "\nlen=" + std::to_string(r.ContentLength) +
                    "\nbody=" + (body.ok() ? *body : "error: " + body.error().Message());
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(200);
  (void)w.Write(out);
}

// Finds "key=" at the very start of the body or just after a newline, and returns the text up to
// the next newline; "<absent>" when neither is found. For example, with "method=GET\nuri=/x" and
// key "uri", the newline sits at index 10, so start is 10+1+4=15 and the result is "/x". Matching
// only at a line start keeps "x" from matching inside another key.
std::string Line(const std::string& body, std::string_view key) {
  std::string prefix = std::string(key) + "=";
  size_t at = body.find("\n" + prefix);
  size_t start = body.compare(0, prefix.size(), prefix) == 0 ? prefix.size()
                 : at == std::string::npos                   ? std::string::npos
                                                             : at + 1 + prefix.size();
  if (start == std::string::npos) return "<absent>";
  // When no newline follows, find returns npos, and the oversized length makes substr take the
  // rest of the body.
  return body.substr(start, body.find('\n', start) - start);
}

TEST(Server, ParsesRequestAndKeepsConnectionAlive) {
  TestServer srv(EchoHandler);
  auto c = RawConn::Dial(srv.Port());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The path carries %20 and the query carries %41: Path comes back decoded, while RawPath and
  // RawQuery keep the escapes as sent.
  ASSERT_OK(c->Send("GET /a%20b/c?x=1&y=%41 HTTP/1.1\r\nHost: example.com:8080\r\nX-Test: v\r\n\r\n"));
  auto r1 = c->ReadResponse();
  ASSERT_TRUE(r1.ok()) << r1.error().Message();
  EXPECT_EQ(r1->Status, 200);
  EXPECT_EQ(Line(r1->Body, "method"), "GET");
  EXPECT_EQ(Line(r1->Body, "uri"), "/a%20b/c?x=1&y=%41");
  EXPECT_EQ(Line(r1->Body, "path"), "/a b/c");
  EXPECT_EQ(Line(r1->Body, "rawpath"), "/a%20b/c");
  EXPECT_EQ(Line(r1->Body, "query"), "x=1&y=%41");
  EXPECT_EQ(Line(r1->Body, "host"), "example.com:8080");
  EXPECT_EQ(Line(r1->Body, "x"), "v");
  // The server sets Content-Length to the body it sent and adds a Date header without the handler
  // asking.
  EXPECT_EQ(r1->Header.Get("Content-Length"), std::to_string(r1->Body.size()));
  EXPECT_TRUE(r1->Header.Has("Date"));
  std::string remote = Line(r1->Body, "remote");
  // rfind with position 0 can match only at index 0, so this checks the prefix and leaves the
  // ephemeral port free.
  EXPECT_EQ(remote.rfind("127.0.0.1:", 0), 0u) << remote;

  // The second request comes over the same connection (same peer port),
  // with a body, and an absolute-form target whose authority is the Host.
  ASSERT_OK(c->Send("POST http://other.example/p?q HTTP/1.1\r\nHost: ignored\r\nContent-Length: 5\r\n\r\nhello"));
  auto r2 = c->ReadResponse();
  ASSERT_TRUE(r2.ok()) << r2.error().Message();
  // An identical remote address, peer port included, shows that the second request reused the same
  // TCP connection.
  EXPECT_EQ(Line(r2->Body, "remote"), remote);
  // The authority of the absolute-form target wins over the "ignored" Host header.
  EXPECT_EQ(Line(r2->Body, "host"), "other.example");
  EXPECT_EQ(Line(r2->Body, "path"), "/p");
  EXPECT_EQ(Line(r2->Body, "body"), "hello");
  ASSERT_OK(c->Send("GET http://h2?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r2b = c->ReadResponse();
  ASSERT_TRUE(r2b.ok()) << r2b.error().Message();
  // An absolute-form target with no path still gives the path "/".
  EXPECT_EQ(Line(r2b->Body, "path"), "/");
  EXPECT_EQ(Line(r2b->Body, "query"), "x=1");
  EXPECT_EQ(Line(r2b->Body, "host"), "h2");

  // Chunked request body, and an HTTP/1.0 client whose connection closes.
  ASSERT_OK(c->Send("PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  auto r3 = c->ReadResponse();
  ASSERT_TRUE(r3.ok()) << r3.error().Message();
  EXPECT_EQ(Line(r3->Body, "body"), "abcde");
  // A chunked body has no declared length, and ContentLength reports it as -1.
  EXPECT_EQ(Line(r3->Body, "len"), "-1");
  ASSERT_OK(c->Send("GET / HTTP/1.0\r\n\r\n"));
  auto r4 = c->ReadResponse();
  ASSERT_TRUE(r4.ok()) << r4.error().Message();
  EXPECT_EQ(r4->Header.Get("Connection"), "close");
  // An HTTP/1.0 request may omit Host, which leaves Host empty; without keep-alive the server
  // closes after answering.
  EXPECT_EQ(Line(r4->Body, "host"), "");
  EXPECT_TRUE(c->WaitClosed());
}

// The handler never reads the 10 body bytes. If the server did not skip them, "0123456789GET ..."
// would be parsed as the second request line.
TEST(Server, UnreadBodyIsDroppedBeforeTheNextRequest) {
  TestServer srv([](ResponseWriter& w, Request& r) { (void)w.Write(r.Path); });
  auto c = RawConn::Dial(srv.Port());
  ASSERT_TRUE(c.ok());
  ASSERT_OK(c->Send("POST /first HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789"
                       "GET /second HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r1 = c->ReadResponse();
  auto r2 = c->ReadResponse();
  ASSERT_TRUE(r1.ok() && r2.ok());
  EXPECT_EQ(r1->Body, "/first");
  EXPECT_EQ(r2->Body, "/second");
}

TEST(Server, ThousandConcurrentKeepAliveClients) {
  constexpr int kClients = 1000;
  std::atomic<int> served{0};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    served++;
    (void)w.Write("hi " + r.Path);
  });
  std::vector<RawConn> conns;
  // The reserve avoids reallocation while a thousand RawConn objects are moved into the vector.
  conns.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    auto c = RawConn::Dial(srv.Port());
    ASSERT_TRUE(c.ok()) << i << ": " << c.error().Message();
    conns.push_back(std::move(*c));
  }
  // Two rounds over the same connections, every client's request in flight
  // at once.
  for (int round = 0; round < 2; ++round) {
    // Every send happens before any read, so all thousand requests are pending on the server at
    // once.
    for (int i = 0; i < kClients; ++i) {
      ASSERT_OK(conns[i].Send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    }
    for (int i = 0; i < kClients; ++i) {
      auto r = conns[i].ReadResponse();
      ASSERT_TRUE(r.ok()) << "round " << round << " client " << i << ": " << r.error().Message();
      EXPECT_EQ(r->Body, "hi /" + std::to_string(i));
      EXPECT_NE(r->Header.Get("Connection"), "close");
    }
  }
  // Two rounds of 1000 clients give 2000 handler calls.
  EXPECT_EQ(served.load(), 2 * kClients);
}

TEST(Server, SlowHeaderDoesNotDelayOthersAndIsCutAtTimeout) {
  ServerOptions opts;
  opts.read_header_timeout = 2s;
  // Only two workers. The slow header must not hold one, or the twenty round trips below would
  // queue behind it.
  opts.workers = 2;
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, opts);

  // One byte a second of a header that would take 40 s to finish.
  std::promise<std::pair<int, bool>> slow_result;
  // One byte per loop: after each byte the client polls up to 1 s for readability. Any readability
  // means the server answered or closed, and WaitClosed tells which.
  std::thread slow([&] {
    auto c = RawConn::Dial(srv.Port(), 1s);
    std::string req = "GET /slow HTTP/1.1\r\nHost: h\r\nX-Pad: abcdefgh\r\n\r\n";
    int sent = 0;
    bool closed = false;
    for (char ch : req) {
      // Send returns a truthy error once the server has closed its end, which also ends the loop.
      if (c->Send(std::string_view(&ch, 1))) break;
      ++sent;
      pollfd p{c->fd(), POLLIN, 0};
      // The 1000 ms poll timeout paces the bytes at about one a second. With the 2 s
      // read_header_timeout, "sent" stays far below the header's length.
      if (::poll(&p, 1, 1000) > 0) {  // the server closed it
        closed = c->WaitClosed();
        break;
      }
    }
    slow_result.set_value({sent, closed});
  });

  // Meanwhile other clients are answered.
  for (int i = 0; i < 20; ++i) {
    auto r = RoundTrip(srv.Port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Body, "ok");
  }
  slow.join();
  auto [sent, closed] = slow_result.get_future().get();
  EXPECT_TRUE(closed);
  // Cut after about two seconds' worth of bytes, long before the header's end.
  EXPECT_LT(sent, 10);
}

TEST(Server, GracefulShutdownFinishesInFlightAndRefusesNew) {
  std::promise<void> started;
  auto server = std::make_unique<Server>(ServerOptions{}, [&](ResponseWriter& w, Request& r) {
    if (r.Path == "/slow") {
      // The promise lets the test start Shutdown only once the /slow handler is running, so one
      // request is surely in flight.
      started.set_value();
      std::this_thread::sleep_for(2s);
    }
    (void)w.Write("done " + r.Path);
  });
  ASSERT_OK(server->Listen("127.0.0.1:0"));
  int port = server->Port();

  auto idle = RawConn::Dial(port);
  ASSERT_TRUE(idle.ok());
  ASSERT_OK(idle->Send("GET /warm HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle->ReadResponse().ok());

  auto busy = RawConn::Dial(port);
  ASSERT_TRUE(busy.ok());
  ASSERT_OK(busy->Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  started.get_future().wait();

  // Shutdown blocks until in-flight requests finish, up to 10 s, so it runs on another thread
  // while the test checks the sockets.
  std::future<Error> shut = std::async(std::launch::async, [&] { return server->Shutdown(10s); });
  // The idle keep-alive connection is closed, and new connections are refused.
  EXPECT_TRUE(idle->WaitClosed());
  bool refused = false;
  // The listener closes at some point after Shutdown starts, so dialing is retried up to 50 times,
  // 20 ms apart.
  for (int i = 0; i < 50 && !refused; ++i) {
    refused = !RawConn::Dial(port).ok();
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);

  auto r = busy->ReadResponse();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Body, "done /slow");
  // A response finished during shutdown carries Connection: close, and the socket is closed after
  // it.
  EXPECT_EQ(r->Header.Get("Connection"), "close");
  EXPECT_TRUE(busy->WaitClosed());
  EXPECT_OK(shut.get());
  // Wait returns right away here, because the server has already shut down.
  server->Wait();  // returns once shut down
}

TEST(Server, ShutdownDeadlineClosesWhatIsLeft) {
  std::promise<void> started;
  Server server(ServerOptions{}, [&](ResponseWriter& w, Request&) {
    started.set_value();
    // The handler sleeps 1500 ms against a 100 ms deadline, so Shutdown gives up with this
    // connection still open. The late Write's error is ignored.
    std::this_thread::sleep_for(1500ms);
    Error err = w.Write("late");
    (void)err;
  });
  ASSERT_OK(server.Listen("127.0.0.1:0"));
  auto c = RawConn::Dial(server.Port());
  ASSERT_TRUE(c.ok());
  ASSERT_OK(c->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  started.get_future().wait();
  Error err = server.Shutdown(100ms);
  // The error message reports how many connections were still open when the deadline passed.
  EXPECT_EQ(err.Message(), "http: shutdown deadline exceeded with 1 connections open");
  EXPECT_TRUE(c->WaitClosed());
}

struct BadRequestCase {
  const char* name;
  std::string request;
  int status;
};

TEST(Server, MalformedRequestsGet4xx) {
  ServerOptions opts;
  // The 16 KiB header limit makes the 64 KiB field below a 431, and the 1000-byte body limit makes
  // the declared 1001-byte body a 413.
  opts.max_header_bytes = 16 << 10;
  opts.max_body_bytes = 1000;
  TestServer srv(EchoHandler, opts);
  const BadRequestCase cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"missing version", "GET /\r\nHost: h\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9.9\r\nHost: h\r\n\r\n", 400},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
      {"NUL in header", std::string("GET / HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n", 32), 400},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"target without slash", "GET abc HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"bad escape in path", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"no Host on 1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"Host with space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"Host with markup", "GET / HTTP/1.1\r\nHost: a<script>\r\n\r\n", 400},
      {"Host with path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"Host with user", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", 400},
      {"Host port too big", "GET / HTTP/1.1\r\nHost: a:65536\r\n\r\n", 400},
      {"Host port not digits", "GET / HTTP/1.1\r\nHost: a:8o\r\n\r\n", 400},
      {"empty Host", "GET / HTTP/1.1\r\nHost: \r\n\r\n", 400},
      {"unclosed IPv6 Host", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost: h\r\nBroken\r\n\r\n", 400},
      {"bad Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", 400},
      {"two Content-Lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"huge header", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(64 << 10, 'a') + "\r\n\r\n", 431},
      {"declared body over limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1001\r\n\r\n", 413},
  };
  // Every refusal must also close the connection, since the server cannot know where the bad
  // request ends.
  for (const auto& tc : cases) {
    auto r = RoundTrip(srv.Port(), tc.request);
    ASSERT_TRUE(r.ok()) << tc.name << ": " << r.error().Message();
    EXPECT_EQ(r->Status, tc.status) << tc.name;
    EXPECT_EQ(r->Header.Get("Connection"), "close") << tc.name;
  }
  // Accepted forms include a bracketed IPv6 address with a port and "h:" with an empty port.
  const char* good_hosts[] = {"h", "example.com:8080", "[::1]:8080", "127.0.0.1", "a-b_c.d~e", "h:"};
  for (const char* host : good_hosts) {
    auto r = RoundTrip(srv.Port(), std::string("GET / HTTP/1.1\r\nHost: ") + host + "\r\n\r\n");
    ASSERT_TRUE(r.ok()) << host;
    EXPECT_EQ(r->Status, 200) << host;
  }
  // The server keeps serving after all that.
  auto r = RoundTrip(srv.Port(), "GET /still HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Line(r->Body, "path"), "/still");
}

TEST(Server, ChunkedBodyOverLimitIsRefused) {
  ServerOptions opts;
  // The single chunk's size is hex 10, which is 16 bytes, twice the 8-byte limit. The request is
  // refused before the handler runs, so calls stays 0.
  opts.max_body_bytes = 8;
  std::atomic<int> calls{0};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        ++calls;
        EchoHandler(w, r);
      },
      opts);
  auto r = RoundTrip(srv.Port(),
                     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Status, 413);
  EXPECT_EQ(r->Header.Get("Connection"), "close");
  EXPECT_EQ(calls.load(), 0);
}

TEST(Server, StreamsWithFlush) {
  std::promise<void> first_seen;
  std::shared_future<void> first_seen_f = first_seen.get_future().share();
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/length") {
      // With an explicit Content-Length the response stays unchunked even after Flush. The two
      // writes fill the 6 bytes exactly, so the third write fails.
      w.Header().Set("Content-Length", "6");
      (void)w.Write("abc");
      (void)w.Flush();
      (void)w.Write("def");
      EXPECT_EQ(w.Write("g").Message(), "http: wrote more than the declared Content-Length");
      return;
    }
    // With no length set, the Flush that follows switches the response to chunked encoding.
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write("first");
    EXPECT_OK(w.Flush());
    // The client reads the first part before the handler goes on.
    first_seen_f.wait_for(10s);
    (void)w.Write("second");
  });
  auto c = RawConn::Dial(srv.Port());
  ASSERT_TRUE(c.ok());
  ASSERT_OK(c->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string got;
  while (got.find("first") == std::string::npos) {
    auto part = c->ReadSome();
    ASSERT_TRUE(part.ok() && !part->empty());
    got += *part;
  }
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  // The handler waits on first_seen before writing "second", so at this point only "first" can
  // have arrived.
  EXPECT_EQ(got.find("second"), std::string::npos);
  first_seen.set_value();
  while (got.find("0\r\n\r\n") == std::string::npos) {
    auto part = c->ReadSome();
    ASSERT_TRUE(part.ok() && !part->empty());
    got += *part;
  }
  // Chunk sizes are hex: 5 for "first" and 6 for "second", then the zero chunk that ends the body.
  EXPECT_NE(got.find("5\r\nfirst\r\n6\r\nsecond\r\n0\r\n\r\n"), std::string::npos) << got;

  ASSERT_OK(c->Send("GET /length HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->Chunked);
  EXPECT_EQ(r->Body, "abcdef");
}

TEST(Server, AnswerShapes) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.Path == "/nocontent") {
      w.WriteHeader(204);
      // A 204 carries no body, so Write returns an error, which is truthy.
      EXPECT_TRUE(w.Write("x"));
    } else if (r.Path == "/big") {
      (void)w.Write(std::string(200000, 'b'));
    } else if (r.Path == "/inject") {
      w.Header().Set("X-Evil", "a\r\nSet-Cookie: owned=1");
      w.Header().Set("Bad Name", "v");
      (void)w.Write("ok");
    } else if (r.Path == "/throw") {
      w.Header().Set("X-Before", "1");
      throw std::runtime_error("boom");
    } else if (r.Path == "/continue") {
      (void)w.Write(ReadAll(*r.Body, 100).value_or("error"));
    } else {
      (void)w.Write("hello");
    }
  });
  auto c = RawConn::Dial(srv.Port());
  ASSERT_TRUE(c.ok());

  ASSERT_OK(c->Send("GET /nocontent HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c->ReadResponse();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Status, 204);
  EXPECT_FALSE(r->Header.Has("Content-Length"));

  ASSERT_OK(c->Send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // A HEAD response announces the GET body's length (5 for "hello") but sends no body; head=true
  // tells ReadResponse not to wait for one.
  r = c->ReadResponse(/*head=*/true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Header.Get("Content-Length"), "5");

  ASSERT_OK(c->Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  r = c->ReadResponse();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Body.size(), 200000u);

  ASSERT_OK(c->Send("GET /inject HTTP/1.1\r\nHost: h\r\n\r\n"));
  r = c->ReadResponse();
  ASSERT_TRUE(r.ok());
  // CR and LF in a header value come out as spaces, so "a\r\nSet-Cookie..." cannot start a header
  // of its own. A header whose name contains a space is dropped.
  EXPECT_EQ(r->Header.Get("X-Evil"), "a  Set-Cookie: owned=1");
  EXPECT_FALSE(r->Header.Has("Set-Cookie"));
  EXPECT_FALSE(r->Header.Has("Bad Name"));

  // A client waiting for "100 Continue" gets it once the handler reads.
  ASSERT_OK(c->Send("POST /continue HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  r = c->ReadResponse();
  ASSERT_TRUE(r.ok());
  // The interim 100 arrives as a response of its own once the handler starts reading the body, and
  // the client sends the body only after it.
  EXPECT_EQ(r->Status, 100);
  ASSERT_OK(c->Send("data"));
  r = c->ReadResponse();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Body, "data");

  ASSERT_OK(c->Send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"));
  r = c->ReadResponse();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Status, 500);
  // Headers the handler set before throwing are dropped from the 500 answer.
  EXPECT_FALSE(r->Header.Has("X-Before"));
}

TEST(Server, ListenReportsAddressAndErrors) {
  Server a(ServerOptions{}, [](ResponseWriter&, Request&) {});
  ASSERT_OK(a.Listen("127.0.0.1:0"));
  // Port 0 lets the system pick a free port, and Addr and Port then report the one actually bound.
  EXPECT_GT(a.Port(), 0);
  EXPECT_EQ(a.Addr(), "127.0.0.1:" + std::to_string(a.Port()));
  Server b(ServerOptions{}, [](ResponseWriter&, Request&) {});
  Error err = b.Listen("127.0.0.1:" + std::to_string(a.Port()));
  EXPECT_NE(err.Message().find("bind"), std::string::npos) << err.Message();
  Server c(ServerOptions{}, [](ResponseWriter&, Request&) {});
  // An address without a port makes Listen return an error, which is truthy.
  EXPECT_TRUE(c.Listen("127.0.0.1"));
}

TEST(ValidHostHeader, Table) {
  struct {
    const char* host;
    bool ok;
  } cases[] = {
      {"example.com", true}, {"example.com:80", true}, {"[::1]", true},     {"[::1]:443", true},
      {"1.2.3.4:0", true},   {"h:", true},             {"", false},         {":80", false},
      {"[]:80", false},      {"[::1]x", false},        {"a:123456", false}, {"é.com", false},
      {"a,b", false},        {"[::g]", false},         {"a:-1", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(ValidHostHeader(tc.host), tc.ok) << tc.host;
}

TEST(Request, ContextSlotsAndEndCallbacks) {
  struct State {
    std::unique_ptr<int> user;
  };
  std::vector<int> order;
  {
    // %2F is decoded into the Path "/a/b" but kept in RawPath. The repeated query key keeps both
    // values in order.
    Request r = NewRequest("POST", "http://example.org/a%2Fb?x=1&x=2", "body");
    EXPECT_EQ(r.Host, "example.org");
    EXPECT_EQ(r.Path, "/a/b");
    EXPECT_EQ(r.RawPath, "/a%2Fb");
    EXPECT_EQ(*r.Query().Find("x"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(ReadAll(*r.Body, 100).value_or(""), "body");
    EXPECT_EQ(r.Context<State>(), nullptr);
    r.SetContext(State{std::make_unique<int>(7)});
    // Context slots are keyed by type, so a move-only State and a string sit side by side.
    r.SetContext(std::string("s"));
    EXPECT_EQ(*r.Context<State>()->user, 7);
    EXPECT_EQ(*r.Context<std::string>(), "s");
    r.OnEnd([&] { order.push_back(1); });
    r.OnEnd([&] { order.push_back(2); });
    // Moving the request does not run its OnEnd callbacks. They run once, when "moved" is
    // destroyed at the end of the block.
    Request moved(std::move(r));
    EXPECT_TRUE(order.empty());
  }
  // The callbacks run in reverse order of registration.
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST(ReadAll, Limit) {
  StringBody b("abcdef");
  bool truncated = false;
  // With a limit of 4, six bytes come back as the first four, and truncated is set.
  EXPECT_EQ(ReadAll(b, 4, &truncated).value_or(""), "abcd");
  EXPECT_TRUE(truncated);
  StringBody exact("abcd");
  // Exactly four bytes under a limit of 4 are not counted as truncated, so the flag is set only
  // when data remained past the limit.
  EXPECT_EQ(ReadAll(exact, 4, &truncated).value_or(""), "abcd");
  EXPECT_FALSE(truncated);
}

}  // namespace
}  // namespace vekplane::httpd
