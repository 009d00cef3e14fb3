#ifndef VEKPLANE_MODULES_INTEGRATION_ENDPOINTS_H_
#define VEKPLANE_MODULES_INTEGRATION_ENDPOINTS_H_

// The use cases of webhook endpoints: create (with a generated signing
// secret, stored encrypted), update, delete, rotate the secret, find by id,
// and the list; with their input records and the builders that make them
// from the admin API's validated input. Delivery is in delivery.h.
//
// Each use case holds only a pointer to its Module and keeps no state; any
// thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "httpx/validated.h"
#include "models/integration.h"
#include "models/page.h"
#include "models/user.h"
#include "modules/integration/keys.h"

namespace vekplane::modules::integration {

class Module;

// Every generated secret begins with this; 40 random characters follow.
inline constexpr std::string_view kSecretPrefix = "whsec_";
inline constexpr size_t kSecretRandomLength = 40;

// A new signing secret: kSecretPrefix and 40 random characters (46 in all).
std::string NewWebhookSecret();

struct CreateWebhookEndpointData {
  std::string Name;
  std::string URL;
  std::vector<std::string> Events;
  std::optional<int64_t> CreatedBy;
};

// Absent fields stay unchanged.
struct UpdateWebhookEndpointData {
  std::optional<std::string> Name;
  std::optional<std::string> URL;
  std::optional<std::vector<std::string>> Events;
  std::optional<bool> IsActive;
};

// "name" and "url" trimmed, "events" without repeats, the acting user as
// creator.
CreateWebhookEndpointData CreateWebhookEndpointDataFromAdmin(const httpx::Validated& v,
                                                             const models::User& user);
// Only the keys present: "name", "url" (trimmed), "events" (without
// repeats), "is_active".
UpdateWebhookEndpointData UpdateWebhookEndpointDataFromAdmin(const httpx::Validated& v);

class CreateWebhookEndpointAction {
 public:
  explicit CreateWebhookEndpointAction(Module* m) : m_(m) {}
  // The new endpoint read back, with PlainSecret set; none when the row is
  // gone by the time it is read.
  Result<std::optional<models::WebhookEndpoint>> Execute(
      const CreateWebhookEndpointData& data) const;

 private:
  Module* m_;
};

class UpdateWebhookEndpointAction {
 public:
  explicit UpdateWebhookEndpointAction(Module* m) : m_(m) {}
  // Writes the given fields (never the secret; nothing when none is given),
  // then reads the endpoint again: none when it was deleted meanwhile.
  Result<std::optional<models::WebhookEndpoint>> Execute(
      const models::WebhookEndpoint& endpoint, const UpdateWebhookEndpointData& data) const;

 private:
  Module* m_;
};

class DeleteWebhookEndpointAction {
 public:
  explicit DeleteWebhookEndpointAction(Module* m) : m_(m) {}
  // Soft delete: nothing is delivered to it any more.
  Error Execute(const models::WebhookEndpoint& endpoint) const;

 private:
  Module* m_;
};

class RotateWebhookSecretAction {
 public:
  explicit RotateWebhookSecretAction(Module* m) : m_(m) {}
  // Stores a new secret (encrypted) and returns the given record with
  // Secret and PlainSecret set to it, its other fields as they were.
  Result<models::WebhookEndpoint> Execute(const models::WebhookEndpoint& endpoint) const;

 private:
  Module* m_;
};

class FindWebhookEndpointByIdQuery {
 public:
  explicit FindWebhookEndpointByIdQuery(Module* m) : m_(m) {}
  // The HTTPError 404 "Webhook endpoint not found" when missing or deleted.
  Result<models::WebhookEndpoint> Execute(int64_t id) const;

 private:
  Module* m_;
};

class ListWebhookEndpointsQuery {
 public:
  explicit ListWebhookEndpointsQuery(Module* m) : m_(m) {}
  // As ListIntegrationKeysQuery.
  Error Execute(const IntegrationKeyListData& data, bool withCreators,
                models::Page<models::WebhookEndpoint>* out) const;

 private:
  Module* m_;
};

}  // namespace vekplane::modules::integration

#endif  // VEKPLANE_MODULES_INTEGRATION_ENDPOINTS_H_
