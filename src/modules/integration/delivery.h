#ifndef VEKPLANE_MODULES_INTEGRATION_DELIVERY_H_
#define VEKPLANE_MODULES_INTEGRATION_DELIVERY_H_

// Webhook delivery: the fan-out of one event to the endpoints that listen
// for it (DispatchWebhooksAction), one signed POST of one envelope to one
// endpoint (DeliverWebhookJob) and the operator's test delivery
// (TestWebhookEndpointAction).
//
// Wire format. The body is the envelope encoded compactly with nothing
// escaped beyond what JSON requires (raw UTF-8, "/" as is), keys in order:
//   {"id":"<uuid v4>","event":"channel.online","created_at":"2026-10-15T08:30:00+00:00",
//    "server":{"public_url":"...","version":"..."},"data":{...}}
// sent with Content-Type "application/json", User-Agent
// "vek-restream-webhook/<version>", X-VEK-Event, X-VEK-Delivery (the id) and
// X-VEK-Signature (WebhookSigner over the exact body bytes).
//
// Outcome on the endpoint's row after each attempt: a 2xx answer stores its
// status, clears last_error and resets failures_count; any other answer
// stores its status and "HTTP <status> <body>"; no answer stores a NULL
// status and the failure's text; both failures raise failures_count by one
// in the database. Texts are made valid UTF-8 without NUL and cut to 500
// characters. An endpoint whose stored secret does not decrypt under the
// current APP_KEY gets no request (its ciphertext is not a key anyone
// shares) and records kUndecryptableSecretError.
//
// Everything runs in the caller's task, one delivery after another, each
// taking up to kDeliveryTimeout. No state of its own; any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/value.h"
#include "models/integration.h"
#include "queue/queue.h"

namespace vekplane::modules::integration {

class Module;

inline constexpr std::chrono::seconds kDeliveryTimeout{8};
inline constexpr size_t kMaxAnswerBytes = 65536;
inline constexpr int64_t kMaxLastError = 500;
inline constexpr std::string_view kUndecryptableSecretError =
    "the signing secret cannot be decrypted with the current APP_KEY; rotate the secret";

// The envelope of one delivery: a new UUID and a new reading of the clock.
Object NewEnvelope(std::string_view eventType, const Object& data);

// The text stored in last_error: valid UTF-8 (each invalid byte U+FFFD), no
// NUL, at most 500 characters.
std::string LastErrorText(std::string_view text);

class DeliverWebhookJob : public queue::Job {
 public:
  DeliverWebhookJob(Module* m, int64_t endpointID, Object payload);

  std::string Name() const override { return "DeliverWebhookJob"; }
  Map Payload() const override { return payload.ToMap(); }
  // One delivery. Returns an error only when reading or writing the
  // endpoint's row fails; a failed delivery is stored, not returned. A gone,
  // deleted or inactive endpoint gets no request and no bookkeeping.
  Error Run() override;

  Module* m;
  int64_t EndpointID;
  Object payload;

 private:
  Error recordFailure(std::optional<int64_t> status, std::string_view text) const;
};

class DispatchWebhooksAction {
 public:
  explicit DispatchWebhooksAction(Module* m) : m_(m) {}
  // Delivers a new envelope of `data` to every active endpoint that listens
  // to `eventType` (to `endpointID` only, patterns not consulted, when
  // given), in id order, through the application's queue. The number of
  // deliveries handed over; an error only when the endpoints cannot be read.
  Result<int64_t> Execute(std::string_view eventType, const Object& data,
                          std::optional<int64_t> endpointID = std::nullopt) const;

 private:
  Module* m_;
};

class TestWebhookEndpointAction {
 public:
  explicit TestWebhookEndpointAction(Module* m) : m_(m) {}
  // Delivers a "webhook.test" envelope to the endpoint at once (patterns
  // not consulted; an inactive endpoint gets nothing), then reads the
  // endpoint again with its new delivery columns: none when it is gone.
  Result<std::optional<models::WebhookEndpoint>> Execute(
      const models::WebhookEndpoint& endpoint) const;

 private:
  Module* m_;
};

}  // namespace vekplane::modules::integration

#endif  // VEKPLANE_MODULES_INTEGRATION_DELIVERY_H_
