/*
 * Builds webhook envelopes and carries out deliveries. The fan-out reads the active endpoints,
 * drops those whose patterns miss the event unless one id was named, and queues one
 * DeliverWebhookJob per endpoint, each with its own envelope. The test action runs one job
 * synchronously and then re-reads the row. Each job re-reads its endpoint, signs and POSTs the
 * encoded envelope, and writes the outcome back to that endpoint's row. That row is the only state
 * the pieces share.
 */
#include "modules/integration/delivery.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/crypto.h"
#include "base/text.h"
#include "clock/clock.h"
#include "config/config.h"
#include "httpc/client.h"
#include "httpx/input.h"
#include "httpx/json.h"
#include "models/attrs.h"
#include "modules/integration/module.h"
#include "support/truncate.h"

namespace vekplane::modules::integration {

namespace {

// A random (version 4) UUID in its lower-case 36-character form.
std::string newUUID() {
  // If the random source fails, the process aborts rather than returning an id built from unfilled
  // bytes.
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::fputs("fatal: the cryptographic random source failed\n", stderr);
    std::abort();
  }
  // These lines set the version nibble to 4 and the top two bits of byte 8 to 10. With dashes
  // before bytes 4, 6, 8 and 10, the 32 hex digits form 8-4-4-4-12, so the version digit lands at
  // index 14.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += base::HexDigit(b[i] >> 4);
    out += base::HexDigit(b[i]);
  }
  return out;
}

Object envelope(const config::Config& cfg, std::string_view eventType, const Object& data) {
  Object server;
  server.Set("public_url", cfg.Stream.PublicURL).Set("version", cfg.Version);
  Object e;
  e.Set("id", newUUID())
      .Set("event", eventType)
      .Set("created_at", httpx::ISO8601(clock::Now()))
      .Set("server", std::move(server))
      .Set("data", data);
  return e;
}

// A missing key yields an empty header value instead of failing the delivery.
std::string entry(const Object& o, std::string_view key) {
  const Value* v = o.Get(key);
  return v ? httpx::ToString(*v) : "";
}

}  // namespace

Object NewEnvelope(std::string_view eventType, const Object& data) {
  return envelope(*config::Get(), eventType, data);
}

std::string LastErrorText(std::string_view text) {
  // The UTF-8 repair runs before the cut so that the limit counts whole characters. For example,
  // 300 invalid bytes followed by 300 letters become 300 replacement characters plus 200 letters.
  std::string clean = base::ToValidUTF8(text);
  std::erase(clean, '\0');
  return support::Truncate(clean, kMaxLastError);
}

DeliverWebhookJob::DeliverWebhookJob(Module* m, int64_t endpointID, Object payload)
    : m(m), EndpointID(endpointID), payload(std::move(payload)) {}

Error DeliverWebhookJob::recordFailure(std::optional<int64_t> status, std::string_view text) const {
  return models::RecordWebhookFailure(m->App->Q, EndpointID, status, clock::Now(),
                                      LastErrorText(text));
}

Error DeliverWebhookJob::Run() {
  VEK_TRY(std::optional<models::WebhookEndpoint> endpoint,
          models::FindWebhookEndpoint(m->App->Q, EndpointID));
  // The row is read afresh, so an endpoint deactivated or deleted after it was queued is skipped
  // without an error or any bookkeeping.
  if (!endpoint || !endpoint->IsActive) return Error();
  if (endpoint->SecretUndecryptable) return recordFailure(std::nullopt, kUndecryptableSecretError);

  httpc::Request req;
  req.method = "POST";
  req.url = endpoint->URL;
  // The body is encoded once, and that exact string is both signed and sent. Encoding it again
  // with other escaping would change the bytes and break verification.
  req.body = httpx::Encode(payload, httpx::PlainEscaping);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("User-Agent", "vek-restream-webhook/" + config::Get()->Version);
  req.headers.Set("X-VEK-Event", entry(payload, "event"));
  req.headers.Set("X-VEK-Delivery", entry(payload, "id"));
  req.headers.Set("X-VEK-Signature", m->Signer.Sign(req.body, endpoint->Secret));

  // An unparsable URL, a refused connection, a time-out before the final
  // answer's header: no answer. A body cut by the time limit or the cap
  // still leaves an answer with what was read.
  Result<httpc::Response> r =
      m->App->HTTP.WithTimeout(kDeliveryTimeout).Do(req, {.max_body = kMaxAnswerBytes});
  // No answer came back, so the status is stored as NULL and the client's error message becomes
  // the text.
  if (!r.ok()) return recordFailure(std::nullopt, r.error().Message());

  // Only 200 to 299 count as success; a 300 answer, for example, is stored as a failure.
  if (r->status >= 200 && r->status <= 299) {
    models::Attrs a;
    // Success writes NULL into last_error and sets failures_count to 0, so one good delivery
    // clears any earlier streak.
    a.Set("last_status", r->status)
        .Set("last_called_at", clock::Now())
        .Set("last_error", nullptr)
        .Set("failures_count", 0);
    return models::UpdateWebhookEndpoint(m->App->Q, EndpointID, a);
  }
  // For a 404 with an empty body, the text is "HTTP 404 " with a trailing space.
  return recordFailure(r->status, "HTTP " + std::to_string(r->status) + " " + r->body);
}

Result<int64_t> DispatchWebhooksAction::Execute(std::string_view eventType, const Object& data,
                                                std::optional<int64_t> endpointID) const {
  VEK_TRY(std::vector<models::WebhookEndpoint> endpoints,
          models::ActiveWebhookEndpoints(m_->App->Q, endpointID));
  // The configuration is read once, so every envelope in one fan-out carries the same server
  // block.
  const std::shared_ptr<const config::Config> cfg = config::Get();
  int64_t count = 0;
  for (const models::WebhookEndpoint& e : endpoints) {
    // Naming an endpoint bypasses its event patterns.
    if (!endpointID && !e.ListensTo(eventType)) continue;
    // Each endpoint gets its own envelope, so each delivery carries a distinct id.
    DeliverWebhookJob job = m_->NewDeliverWebhookJob(e.ID, envelope(*cfg, eventType, data));
    (void)m_->App->Queue->Dispatch(job);
    ++count;
  }
  return count;
}

Result<std::optional<models::WebhookEndpoint>> TestWebhookEndpointAction::Execute(
    const models::WebhookEndpoint& endpoint) const {
  Object data;
  data.Set("message", "Test delivery from " + config::Get()->App.Name);
  DeliverWebhookJob job = m_->NewDeliverWebhookJob(endpoint.ID, NewEnvelope("webhook.test", data));
  (void)m_->App->Queue->DispatchSync(job);
  return models::FindWebhookEndpoint(m_->App->Q, endpoint.ID);
}

}  // namespace vekplane::modules::integration
