/*
 * Builds integration-key use case inputs from validated admin input and runs key operations
 * through the models layer on `m_->App->Q`. A created token is kept only as its hash and a short
 * display prefix; the clear token exists only on the record returned from create. Token lookup
 * hashes the presented text with the same `sha256hex` used at creation and asks for an active key
 * with that hash. Touch throttles writes using the `LastUsedAt` the caller's record already
 * carries, with no fresh read. The list input built here also drives the webhook endpoint list.
 */
#include "modules/integration/keys.h"

#include <utility>

#include "clock/clock.h"
#include "httpx/errors.h"
#include "httpx/input.h"
#include "models/attrs.h"
#include "modules/integration/module.h"
#include "support/random.h"
#include "support/truncate.h"

namespace vekplane::modules::integration {

// Creation and token lookup both hash through this one function, so the stored hash and the
// searched hash always match for the same text.
std::string sha256hex(std::string_view text) { return models::hashToken(text); }

CreateIntegrationKeyData CreateIntegrationKeyDataFromAdmin(const httpx::Validated& v,
                                                           const models::User& user) {
  CreateIntegrationKeyData d;
  d.Name = v.Trimmed("name");
  d.Scopes = v.UniqueStrings("scopes");
  d.CreatedBy = user.ID;
  return d;
}

UpdateIntegrationKeyData UpdateIntegrationKeyDataFromAdmin(const httpx::Validated& v) {
  UpdateIntegrationKeyData d;
  if (v.Has("name")) d.Name = v.Trimmed("name");
  if (v.Has("scopes")) d.Scopes = v.UniqueStrings("scopes");
  if (v.Has("is_active")) d.IsActive = v.Bool("is_active");
  return d;
}

IntegrationKeyListData IntegrationKeyListDataFromAdmin(const httpx::Validated& v, int64_t page) {
  IntegrationKeyListData d;
  d.Search = v.Trimmed("search");
  // Defaults to 15. A value below 1, such as "0", becomes 1. No upper bound is applied here.
  d.PerPage = v.IntOr("per_page", 15);
  if (d.PerPage < 1) d.PerPage = 1;
  // `IsSet` rather than `Has`: a null `is_active` leaves `IsActive` empty, so the list is not
  // filtered by activity.
  if (v.IsSet("is_active")) d.IsActive = v.Bool("is_active");
  d.Page = page;
  return d;
}

Result<std::optional<models::IntegrationKey>> CreateIntegrationKeyAction::Execute(
    const CreateIntegrationKeyData& data) const {
  // "vek_" plus 40 random characters gives 44. The stored prefix is the first 12 of these: "vek_"
  // and 8 random characters.
  const std::string token = std::string(kKeyPrefix) + support::Random(kKeyRandomLength);
  models::Attrs a;
  a.Set("name", data.Name)
      .Set("token_hash", sha256hex(token))
      .Set("token_prefix", token.substr(0, kKeyDisplayPrefixLength))
      .Set("scopes", models::EncodeJSONStrings(data.Scopes))
      .Set("is_active", true)
      .Set("created_by", data.CreatedBy);
  VEK_TRY(std::optional<models::IntegrationKey> key, models::CreateIntegrationKey(m_->App->Q, a));
  // The clear token is attached only to this returned copy. Nothing stored can reproduce it.
  if (key) key->PlainToken = token;
  return key;
}

Result<std::optional<models::IntegrationKey>> UpdateIntegrationKeyAction::Execute(
    const models::IntegrationKey& key, const UpdateIntegrationKeyData& data) const {
  models::Attrs a;
  if (data.Name) a.Set("name", *data.Name);
  if (data.Scopes) a.Set("scopes", models::EncodeJSONStrings(*data.Scopes));
  if (data.IsActive) a.Set("is_active", *data.IsActive);
  // With no fields given, no UPDATE runs and `updated_at` stays as it was. The key is still
  // re-read.
  if (a.Len() > 0) VEK_RETURN_IF_ERROR(models::UpdateIntegrationKey(m_->App->Q, key.ID, a));
  return models::FindIntegrationKey(m_->App->Q, key.ID);
}

Error DeleteIntegrationKeyAction::Execute(const models::IntegrationKey& key) const {
  return models::SoftDeleteIntegrationKey(m_->App->Q, key.ID);
}

Error TouchIntegrationKeyAction::Execute(const models::IntegrationKey& key,
                                         std::string_view address) const {
  // Example with the 60 s interval: last used 59 s ago is later than now−60 s, so the write is
  // skipped. Exactly 60 s ago is not later, so it is written. Because the record is not re-read,
  // requests holding stale copies may each write.
  if (key.LastUsedAt && *key.LastUsedAt > clock::Now().AddSeconds(-kTouchIntervalSeconds)) {
    return Error();
  }
  std::optional<std::string> stored;
  // An address of 50 characters is stored as its first 45. An empty address leaves `stored` empty,
  // so the column gets NULL.
  if (!address.empty()) stored = support::Truncate(address, kMaxAddressLength);
  return models::TouchIntegrationKey(m_->App->Q, key.ID, stored);
}

Result<models::IntegrationKey> FindIntegrationKeyByIdQuery::Execute(int64_t id) const {
  VEK_TRY(std::optional<models::IntegrationKey> key, models::FindIntegrationKey(m_->App->Q, id));
  if (!key) return httpx::NewHTTPError(404, "Integration key not found");
  return std::move(*key);
}

Result<std::optional<models::IntegrationKey>> FindIntegrationKeyByTokenQuery::Execute(
    std::string_view token) const {
  // Returning early means no statement is sent for an empty token.
  if (token.empty()) return std::optional<models::IntegrationKey>();
  // Inactive and soft-deleted keys are not found this way, so such a token yields an empty
  // optional.
  return models::FindActiveIntegrationKeyByHash(m_->App->Q, sha256hex(token));
}

Error ListIntegrationKeysQuery::Execute(const IntegrationKeyListData& data, bool withCreators,
                                        models::Page<models::IntegrationKey>* out) const {
  models::IntegrationKeyFilters f{data.Search, data.IsActive};
  VEK_TRY(*out, models::ListIntegrationKeys(m_->App->Q, f, data.Page, data.PerPage));
  if (!withCreators) return Error();
  return models::LoadIntegrationKeyCreators(m_->App->Q, out->Items);
}

}  // namespace vekplane::modules::integration
