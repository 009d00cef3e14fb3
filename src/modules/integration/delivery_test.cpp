// Webhook dispatch and delivery against a real receiver on loopback, on
// SQLite and PostgreSQL: who is called and in what order, the exact signed
// bytes, how every kind of answer (and of silence) is stored, and failures
// counted by the database under concurrency.

#include "modules/integration/delivery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json_read.h"
#include "base/text.h"
#include "clock/clock.h"
#include "httpx/json.h"
#include "models/testrecords.h"
#include "modules/integration/module.h"
#include "app/testapp.h"
#include "modules/integration/testreceiver.h"
#include "testing/one_answer_peer.h"
#include "testing/ok.h"

namespace vekplane::modules::integration {
namespace {

using namespace std::chrono_literals;
using models::testrecords::At;
using testreceiver::Delivery;

// Each test runs once per database dialect, with a freshly migrated application and its own
// loopback receiver.
class DeliveryTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The configured public URL ends in a slash that the envelope is expected without. APP_NAME
    // carries bytes above 0x7F, which the test delivery must pass through unescaped. Secrets are
    // encrypted under APP_KEY.
    app_ = testapp::NewMigrated(
        GetParam(), {{"APP_NAME", "Relay \xC3\x9C"},
                     {"STREAM_PUBLIC_URL", "https://tv.example/"},
                     {"APP_VERSION", "2.5.1"},
                     {"APP_KEY", "base64:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}});
    ASSERT_TRUE(app_);
    m_ = New(app_.get());
  }

  // An endpoint posting to `target` (a receiver path, or a whole URL when
  // it does not begin with "/"), the receiver told its secret.
  models::WebhookEndpoint Endpoint(const std::string& name, const std::string& target,
                                   std::vector<std::string> events = {"*"}) {
    // A leading slash selects a receiver path. Any other text is used verbatim, which lets cases
    // target a closed port, another peer or an unparsable URL.
    const std::string url = target.starts_with("/") ? receiver_.URL(target) : target;
    auto e = m_->CreateWebhookEndpoint.Execute({name, url, std::move(events), std::nullopt});
    EXPECT_TRUE(e.ok() && e->has_value());
    // An empty endpoint is returned so the test keeps running after EXPECT_TRUE has reported the
    // failure.
    if (!e.ok() || !e->has_value()) return {};
    if (target.starts_with("/")) {
      // The receiver registers the secret under the path without its query, so "/together?n=2"
      // registers as "/together". Only then can it set signature_ok.
      receiver_.SetSecret(target.substr(0, target.find('?')), *(*e)->PlainSecret);
    }
    return **e;
  }

  models::WebhookEndpoint Reload(int64_t id) {
    auto e = models::FindWebhookEndpoint(app_->Q, id);
    EXPECT_TRUE(e.ok() && e->has_value());
    return e.ok() && e->has_value() ? **e : models::WebhookEndpoint{};
  }

  void Exec(const std::string& sql, const dbx::Args& args) {
    auto r = app_->Q.Exec(sql, args);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }

  std::unique_ptr<app::App> app_;
  std::unique_ptr<Module> m_;
  testreceiver::Receiver receiver_;
};

TEST_P(DeliveryTest, DispatchSignsExactBytesForListenersInIdOrder) {
  // The fake time carries a nanosecond fraction, which the stored times and created_at are
  // expected to drop.
  clock::ScopedFakeTime fake(Time::FromUnix(At(2026, 10, 15, 8, 30, 0).Unix(), 123456789));
  const models::WebhookEndpoint a = Endpoint("a", "/ok/a", {"channel.*"});
  const models::WebhookEndpoint b = Endpoint("b", "/ok/b", {"line.*"});
  const models::WebhookEndpoint off = Endpoint("off", "/ok/off", {"*"});
  Exec("UPDATE webhook_endpoints SET is_active = ? WHERE id = ?", {false, off.ID});
  const models::WebhookEndpoint gone = Endpoint("gone", "/ok/gone", {"channel.online"});
  ASSERT_OK(m_->DeleteWebhookEndpoint.Execute(gone));

  const Object data = Obj({"level", "OK", "message", "Caf\xC3\xA9 \xE2\x9C\x93 live", "channel",
                           Obj({"id", 7, "name", "A & <B>", "slug", "a"}), "url",
                           "https://cdn.example/live/one.m3u8"});
  // No active endpoint listens for this event: a and b have patterns that miss it, off is inactive
  // and gone is deleted, so the count is 0 and nothing is received.
  auto none = m_->DispatchWebhooks.Execute("epg.failed", data);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
  EXPECT_TRUE(receiver_.Seen().empty());

  const models::WebhookEndpoint all = Endpoint("all", "/ok/all", {"*"});
  // This gives "all" an earlier failure streak, which the successful delivery must clear.
  Exec("UPDATE webhook_endpoints SET failures_count = 3, last_error = 'HTTP 500 x' WHERE id = ?",
       {all.ID});
  auto sent = m_->DispatchWebhooks.Execute("channel.online", data);
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  // Two of the five are called: a by its pattern and all by the wildcard.
  EXPECT_EQ(*sent, 2);

  std::vector<Delivery> seen = receiver_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/ok/a");  // lower id first
  EXPECT_EQ(seen[1].path, "/ok/all");
  std::vector<std::string> ids;
  for (const Delivery& d : seen) {
    SCOPED_TRACE(d.path);
    EXPECT_EQ(d.method, "POST");
    EXPECT_TRUE(d.signature_ok);
    Result<Value> parsed = base::ReadJSON(d.body);
    ASSERT_TRUE(parsed.ok()) << d.body;
    const std::string id = *parsed->Find("id")->if_string();
    ids.push_back(id);
    EXPECT_EQ(id.size(), 36u);
    // Index 14 holds the version digit, which newUUID fixes to 4.
    EXPECT_EQ(id[14], '4');
    // Key order, raw UTF-8, "/" and "&<>" unescaped, the zero offset.
    EXPECT_EQ(d.body,
              "{\"id\":\"" + id +
                  "\",\"event\":\"channel.online\",\"created_at\":\"2026-10-15T08:30:00+00:00\","
                  "\"server\":{\"public_url\":\"https://tv.example\",\"version\":\"2.5.1\"},"
                  "\"data\":{\"level\":\"OK\",\"message\":\"Caf\xC3\xA9 \xE2\x9C\x93 live\","
                  "\"channel\":{\"id\":7,\"name\":\"A & <B>\",\"slug\":\"a\"},"
                  "\"url\":\"https://cdn.example/live/one.m3u8\"}}");
    EXPECT_EQ(d.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(d.header.Get("User-Agent"), "vek-restream-webhook/2.5.1");
    EXPECT_EQ(d.header.Get("X-VEK-Event"), "channel.online");
    EXPECT_EQ(d.header.Get("X-VEK-Delivery"), id);
    const std::string sig = d.header.Get("X-VEK-Signature");
    // 71 characters is the 7-character "sha256=" prefix plus 64 hex digits.
    EXPECT_EQ(sig.size(), 71u);
    const std::string secret = d.path == "/ok/a" ? a.Secret : all.Secret;
    EXPECT_TRUE(m_->Signer.Verify(d.body, secret, sig));
    // The same JSON escaped differently is other bytes: the signature fails.
    EXPECT_FALSE(m_->Signer.Verify(httpx::Encode(*parsed, httpx::APIEscaping), secret, sig));
  }
  EXPECT_NE(ids[0], ids[1]);

  const models::WebhookEndpoint after = Reload(all.ID);
  // The receiver's /ok paths answer 204, and that status is stored.
  EXPECT_EQ(after.LastStatus, 204);
  EXPECT_FALSE(after.LastError.has_value());
  EXPECT_EQ(after.FailuresCount, 0);
  // The stored time is compared at whole seconds, without the fake clock's fraction.
  EXPECT_EQ(after.LastCalledAt, At(2026, 10, 15, 8, 30, 0));
  // b was not called by the fan-out, so its delivery columns were never written.
  EXPECT_EQ(Reload(b.ID).LastCalledAt, std::nullopt);

  // Naming an endpoint skips the patterns.
  auto direct = m_->DispatchWebhooks.Execute("channel.online", data, b.ID);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(*direct, 1);
  // b is called even though its only pattern, "line.*", misses "channel.online".
  EXPECT_EQ(receiver_.Seen().back().path, "/ok/b");
}

TEST_P(DeliveryTest, AnswersAndFailuresAreStored) {
  // Nothing listens on this port, so the attempt fails with a refused connection rather than a
  // time-out.
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(testreceiver::ClosedPort()) + "/hook";
  // Each case gives the exact last_error, or only a prefix when the client's message varies. "HTTP
  // 500 " is 9 characters, so the 2000-byte body keeps 491 to reach 500. The invalid bytes in
  // /raw/500 become replacement characters. Both redirects end at /sink with 200.
  struct Case {
    std::string target;
    std::optional<int64_t> status;
    std::optional<std::string> error;  // exact
    std::string errorPrefix;           // when error is not given
  } cases[] = {
      {"/status/500?len=2000", 500, "HTTP 500 " + std::string(491, 'e'), ""},
      {"/status/404", 404, "HTTP 404 ", ""},
      {"/status/300", 300, "HTTP 300 ", ""},
      {"/status/200?len=3", 200, std::nullopt, ""},
      {"/raw/500", 500, "HTTP 500 bad \xEF\xBF\xBD\xEF\xBF\xBD bytes", ""},
      {"/big", 200, std::nullopt, ""},  // stopping at 64 KiB is still an answer
      {"/redirect/302", 200, std::nullopt, ""},
      {"/redirect/307", 200, std::nullopt, ""},
      {refused, std::nullopt, "request failed: connection refused", ""},
      {"no scheme here", std::nullopt, std::nullopt, "request failed: "},
  };
  int64_t i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Each case gets its own fake second, so an equal last_called_at shows that this attempt wrote
    // the row.
    clock::ScopedFakeTime fake(At(2026, 10, 15, 9, 0, 0).AddSeconds(++i));
    models::WebhookEndpoint e = Endpoint("e" + std::to_string(i), c.target, {"line.created"});
    // The 307 repeat lands on /sink, which needs this endpoint's secret to check the signature.
    if (c.target == "/redirect/307") receiver_.SetSecret("/sink", e.Secret);
    auto tested = m_->TestWebhookEndpoint.Execute(e);
    ASSERT_TRUE(tested.ok()) << tested.error().Message();
    ASSERT_TRUE(tested->has_value());
    const models::WebhookEndpoint& got = **tested;
    EXPECT_EQ(got.LastStatus, c.status);
    EXPECT_EQ(got.LastCalledAt, clock::Now());
    // Each endpoint is new, so a failure leaves failures_count at exactly 1.
    const bool success = c.status && *c.status >= 200 && *c.status <= 299;
    EXPECT_EQ(got.FailuresCount, success ? 0 : 1);
    // An exact text, or NULL on success, must match fully; otherwise only the prefix is checked.
    if (c.error || success) {
      EXPECT_EQ(got.LastError, c.error);
    } else {
      ASSERT_TRUE(got.LastError.has_value());
      EXPECT_TRUE(got.LastError->starts_with(c.errorPrefix)) << *got.LastError;
    }
    if (got.LastError) {
      // The limit is checked in characters, not bytes.
      EXPECT_LE(base::RuneCount(*got.LastError), 500u);
    }
  }

  std::vector<Delivery> seen = receiver_.Seen();
  auto find = [&](const std::string& path) {
    std::vector<Delivery> out;
    for (const Delivery& d : seen) {
      if (d.path == path) out.push_back(d);
    }
    return out;
  };
  // A 302 turns the POST into a GET without body; a 307 repeats it, signed.
  std::vector<Delivery> sink = find("/sink");
  ASSERT_EQ(sink.size(), 2u);
  EXPECT_EQ(sink[0].method, "GET");
  EXPECT_EQ(sink[0].body, "");
  EXPECT_EQ(sink[1].method, "POST");
  EXPECT_EQ(sink[1].body, find("/redirect/307").at(0).body);
  EXPECT_TRUE(sink[1].signature_ok);

  // The test envelope carries the event "webhook.test" and a message built from APP_NAME, with its
  // raw bytes intact.
  Result<Value> test = base::ReadJSON(find("/status/404").at(0).body);
  ASSERT_TRUE(test.ok());
  EXPECT_EQ(*test->Find("event"), Value("webhook.test"));
  EXPECT_EQ(*test->Find("data"), Value(Map{{"message", "Test delivery from Relay \xC3\x9C"}}));
}

TEST_P(DeliveryTest, DeliveryDroppedByThePeerIsAFailureNotARetry) {
  // The peer answers the first delivery over a kept connection and shuts
  // the socket on the second after reading it: that second one counts as
  // failed and reaches the peer once.
  testing::OneAnswerPeer peer;
  models::WebhookEndpoint e = Endpoint("drop", peer.URL("/hook"));
  for (int i = 0; i < 2; ++i) {
    auto tested = m_->TestWebhookEndpoint.Execute(e);
    ASSERT_TRUE(tested.ok()) << tested.error().Message();
    ASSERT_TRUE(tested->has_value());
  }
  // The peer saw exactly two requests, so the dropped one was not sent again on a new connection.
  EXPECT_EQ(peer.Seen(), (std::vector<std::string>{"POST /hook", "POST /hook"}));
  models::WebhookEndpoint after = Reload(e.ID);
  // The first delivery got an answer and left the count at 0, so only the dropped one counts.
  // Dropped means no status and the client's text.
  EXPECT_EQ(after.FailuresCount, 1);
  EXPECT_EQ(after.LastStatus, std::nullopt);
  EXPECT_EQ(after.LastError, "request failed: empty reply from server");
}

TEST_P(DeliveryTest, NoRequestForInactiveEndpointOrUndecryptableSecret) {
  models::WebhookEndpoint off = Endpoint("off", "/ok/off");
  Exec("UPDATE webhook_endpoints SET is_active = ? WHERE id = ?", {false, off.ID});
  // The inactive endpoint gets no request and no bookkeeping: last_called_at stays unset and
  // failures_count stays 0.
  auto tested = m_->TestWebhookEndpoint.Execute(off);
  ASSERT_TRUE(tested.ok() && tested->has_value());
  EXPECT_EQ((*tested)->LastCalledAt, std::nullopt);
  EXPECT_EQ((*tested)->FailuresCount, 0);

  models::WebhookEndpoint sealed = Endpoint("sealed", "/ok/sealed");
  // Swapping the key in the live configuration makes the stored ciphertext undecryptable when Run
  // next reads the row.
  config::Config c = *config::Get();
  c.App.Key = "a different key";
  config::Set(c);
  tested = m_->TestWebhookEndpoint.Execute(sealed);
  ASSERT_TRUE(tested.ok() && tested->has_value());
  EXPECT_EQ((*tested)->LastStatus, std::nullopt);
  EXPECT_EQ((*tested)->LastError, std::string(kUndecryptableSecretError));
  EXPECT_EQ((*tested)->FailuresCount, 1);
  // Neither endpoint produced a request.
  EXPECT_TRUE(receiver_.Seen().empty());
}

// Three peers that keep the delivery waiting, run at once so that the 8 s
// limit is paid once: silence before the answer, a body that stops after
// the header, and silence at the end of a redirect.
TEST_P(DeliveryTest, SlowPeersStopAtEightSeconds) {
  const models::WebhookEndpoint stall = Endpoint("stall", "/stall");
  const models::WebhookEndpoint slow = Endpoint("slow", "/slow-body");
  const models::WebhookEndpoint hop = Endpoint("hop", "/redirect-stall");
  // Durations are measured with the steady clock, which the fake time does not touch.
  std::vector<std::chrono::steady_clock::duration> took(3);
  std::vector<Error> errs(3);
  std::vector<std::thread> threads;
  int64_t ids[] = {stall.ID, slow.ID, hop.ID};
  for (int i = 0; i < 3; ++i) {
    // Each thread runs its job directly, bypassing the queue, so the three 8-second waits overlap.
    threads.emplace_back([&, i] {
      auto start = std::chrono::steady_clock::now();
      DeliverWebhookJob job =
          m_->NewDeliverWebhookJob(ids[i], NewEnvelope("channel.offline", Object()));
      errs[i] = job.Run();
      took[i] = std::chrono::steady_clock::now() - start;
    });
  }
  for (std::thread& t : threads) t.join();
  receiver_.Open();
  for (int i = 0; i < 3; ++i) {
    EXPECT_OK(errs[i]) << errs[i].Message();
    // The bound is the 8-second limit minus 100 ms of slack, and well under two limits.
    EXPECT_GE(took[i], 7900ms) << i;
    EXPECT_LT(took[i], 12s) << i;
  }

  const models::WebhookEndpoint s = Reload(stall.ID);
  EXPECT_EQ(s.LastStatus, std::nullopt);
  EXPECT_EQ(s.LastError, "request timed out");
  EXPECT_EQ(s.FailuresCount, 1);
  const models::WebhookEndpoint b = Reload(slow.ID);
  EXPECT_EQ(b.LastStatus, 500);  // the header arrived: an answer, with what was read
  EXPECT_EQ(b.LastError, "HTTP 500 partial");
  const models::WebhookEndpoint h = Reload(hop.ID);
  EXPECT_EQ(h.LastStatus, std::nullopt);
  // A stall at the end of a redirect counts against the same 8 seconds and leaves no status.
  EXPECT_EQ(h.LastError, "request timed out");
}

TEST_P(DeliveryTest, ConcurrentFailuresBothCount) {
  // Two deliveries to one endpoint run at the same time, and both are answered with 500.
  const models::WebhookEndpoint e = Endpoint("busy", "/together?n=2");
  std::vector<std::thread> threads;
  std::vector<Error> errs(2);
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      DeliverWebhookJob job =
          m_->NewDeliverWebhookJob(e.ID, NewEnvelope("channel.offline", Object()));
      errs[i] = job.Run();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Error& err : errs) EXPECT_OK(err) << err.Message();
  EXPECT_EQ(receiver_.Seen().size(), 2u);
  const models::WebhookEndpoint after = Reload(e.ID);
  // The count is 2 because each failure raises it in the database. Reading and then writing back
  // in each thread could lose one.
  EXPECT_EQ(after.FailuresCount, 2);
  EXPECT_EQ(after.LastStatus, 500);
  EXPECT_EQ(after.LastError, "HTTP 500 busy");
}

TEST(WebhookSignerTest, SignAndVerify) {
  WebhookSigner s;
  // RFC 4231 test case 2.
  EXPECT_EQ(s.Sign("what do ya want for nothing?", "Jefe"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  const std::string sig = s.Sign("{\"a\":1}", "whsec_x");
  EXPECT_TRUE(s.Verify("{\"a\":1}", "whsec_x", sig));
  // Changing one hex digit, cutting the signature to 70 characters or adding a space to the body
  // must each fail verification.
  std::string wrongDigit = sig;
  wrongDigit.back() = wrongDigit.back() == '0' ? '1' : '0';
  EXPECT_FALSE(s.Verify("{\"a\":1}", "whsec_x", wrongDigit));
  EXPECT_FALSE(s.Verify("{\"a\":1}", "whsec_x", sig.substr(0, 70)));
  EXPECT_FALSE(s.Verify("{\"a\": 1}", "whsec_x", sig));
}

TEST(LastErrorTextTest, ValidUTF8WithoutNULAndCut) {
  // The NUL is removed and the invalid byte becomes a three-byte replacement character. 600
  // letters are cut to 500.
  EXPECT_EQ(LastErrorText(std::string("a\0b\xff", 4)), "ab\xEF\xBF\xBD");
  EXPECT_EQ(LastErrorText(std::string(600, 'x')), std::string(500, 'x'));
  const std::string e = LastErrorText(std::string(300, '\xff') + std::string(300, 'y'));
  EXPECT_EQ(base::RuneCount(e), 500u);
  EXPECT_TRUE(base::ValidUTF8(e));
}

// Runs every DeliveryTest once for each dialect listed by dbx::testdb::Dialects.
INSTANTIATE_TEST_SUITE_P(Dialects, DeliveryTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::modules::integration
