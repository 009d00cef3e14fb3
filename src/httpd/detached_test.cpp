#include "httpd/detached.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "httpd/raw_conn.h"
#include "httpd/test_server.h"
#include "testing/ok.h"

namespace vekplane::httpd {
namespace {

// A writer wrapping another, as middleware wraps the server's writer;
// `forward` says whether it hands Detach on.
class Wrapper : public ResponseWriter {
 public:
  Wrapper(ResponseWriter& w, bool forward) : w_(w), forward_(forward) {}
  base::Header& Header() override { return w_.Header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  Error Write(std::string_view data) override { return w_.Write(data); }
  Error Flush() override { return w_.Flush(); }
  bool Detach(DetachStart start) override { return forward_ && w_.Detach(std::move(start)); }

 private:
  ResponseWriter& w_;
  bool forward_;
};

// Detaches every request and answers it from the connection's loop with
// "hello"; "/close" asks for the connection to close, "/chunked" sets no
// length, "/wrapped" and "/unforwarded" detach through a wrapper (the
// latter cannot and answers 502 itself).
void DetachedHello(ResponseWriter& w, Request& r) {
  base::Header h;
  h.Set("Content-Type", "text/plain");
  if (r.Path != "/chunked") h.Set("Content-Length", "5");
  if (r.Path == "/close") h.Set("Connection", "close");
  auto start = [h](std::shared_ptr<DetachedAnswer> a) {
    static const std::string kBody = "hello";
    a->WriteHead(200, h);
    a->WriteBody(kBody, [a](bool ok) {
      if (ok) a->End();
    });
  };
  bool detached = false;
  if (r.Path == "/wrapped" || r.Path == "/unforwarded") {
    Wrapper wrapper(w, r.Path == "/wrapped");
    detached = Detach(wrapper, start);
  } else {
    detached = Detach(w, start);
  }
  if (!detached) {
    w.WriteHeader(502);
    (void)w.Write("not detached");
  }
}

TEST(DetachedAnswer, FramesItsAnswerAndKeepsOrClosesTheConnection) {
  for (bool on_loop : {false, true}) {
    SCOPED_TRACE(on_loop ? "fast path" : "worker");
    ServerOptions opts;
    if (on_loop) {
      opts.inline_handler = [](ResponseWriter& w, Request& r) {
        DetachedHello(w, r);
        return true;
      };
    }
    TestServer srv([](ResponseWriter& w, Request& r) { DetachedHello(w, r); }, opts);
    auto c = RawConn::Dial(srv.Port());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    const struct {
      std::string path;
      int status;
      std::string body;
      bool chunked;
    } cases[] = {
        {"/keep", 200, "hello", false},
        {"/chunked", 200, "hello", true},
        {"/wrapped", 200, "hello", false},
        {"/unforwarded", 502, "not detached", false},
        {"/keep", 200, "hello", false},
    };
    // One connection throughout: each answer leaves it open for the next.
    for (const auto& tc : cases) {
      ASSERT_OK(c->Send("GET " + tc.path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
      auto r = c->ReadResponse();
      ASSERT_TRUE(r.ok()) << tc.path << ": " << r.error().Message();
      EXPECT_EQ(r->Status, tc.status) << tc.path;
      EXPECT_EQ(r->Body, tc.body) << tc.path;
      EXPECT_EQ(r->Chunked, tc.chunked) << tc.path;
      EXPECT_FALSE(r->Header.Has("Connection")) << tc.path;
    }
    // The handler's "Connection: close" is honoured: said, then done.
    ASSERT_OK(c->Send("GET /close HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = c->ReadResponse();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Body, "hello");
    EXPECT_EQ(r->Header.Get("Connection"), "close");
    EXPECT_TRUE(c->WaitClosed());
  }
}

TEST(DetachedAnswer, OnlyTheServersWriterDetaches) {
  ResponseRecorder rec;
  EXPECT_FALSE(Detach(rec, [](std::shared_ptr<DetachedAnswer>) {}));
  Wrapper wrapper(rec, true);
  EXPECT_FALSE(Detach(wrapper, [](std::shared_ptr<DetachedAnswer>) {}));
}

}  // namespace
}  // namespace vekplane::httpd
