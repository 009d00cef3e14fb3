/*
 * Runs the line use cases against the app's query handle. Each write hands its outcome to
 * Catalogue.AfterWrite and only on success forgets the cached lookup and records an event. Create
 * and update write the row and its bouquet links in one transaction, while delete and regenerate
 * each issue a single statement.
 */
#include "modules/accesstoken/actions.h"

#include <span>
#include <string>
#include <utility>

#include "enums/enums.h"
#include "httpx/errors.h"
#include "httpx/json.h"
#include "models/line_scope.h"
#include "modules/accesstoken/find_usable.h"
#include "modules/accesstoken/module.h"
#include "modules/event/module.h"
#include "support/random.h"

namespace vekplane::modules::accesstoken {

namespace {

// Wraps the line fields under "line"; the recording's result is discarded, so a failed event never
// fails the use case.
void record(Module* m, std::string_view type, const std::string& message, Object line) {
  (void)m->Events->RecordEvent.Execute(enums::EventLevel::kInfo, type, message, std::nullopt,
                                       Obj({"line", Value(std::move(line))}));
}

}  // namespace

Result<std::optional<models::AccessToken>> CreateAccessTokenAction::Execute(
    const CreateAccessTokenData& data) const {
  models::Attrs attrs = data.ToAttrs();
  std::optional<models::AccessToken> created;
  VEK_RETURN_IF_ERROR(m_->App->Catalogue.AfterWrite(m_->App->Q.Transaction([&](models::Q tx) -> Error {
    // Id 0 since no row exists yet; the bouquet lock is taken before the insert, so the links are
    // written under it.
    VEK_RETURN_IF_ERROR(models::LockLineForBouquetWrite(tx, 0, data.BouquetIDs));
    VEK_TRY(created, models::CreateAccessToken(tx, attrs));
    // An insert that yields no row fails the transaction, so no links are written and nothing
    // commits.
    if (!created) return Error("access token not found after insert");
    return models::SyncAccessTokenBouquets(tx, created->ID, data.BouquetIDs);
  })));
  // Reached only after the transaction succeeded, so created holds a row here; a line without
  // expiry gives a null Value.
  Value expires = created->ExpiresAt ? Value(httpx::ISO8601(*created->ExpiresAt)) : Value();
  record(m_, "line.created", "Line " + created->Name + " created",
         Obj({"id", created->ID, "name", created->Name, "expires_at", expires}));
  return created;
}

Result<std::optional<models::AccessToken>> UpdateAccessTokenAction::Execute(
    const models::AccessToken& token, const UpdateAccessTokenData& data) const {
  models::Attrs attrs = data.ToFillable();
  VEK_RETURN_IF_ERROR(m_->App->Catalogue.AfterWrite(m_->App->Q.Transaction([&](models::Q tx) -> Error {
    // The lock is needed only when the links are rewritten; a plain column update skips it.
    if (data.BouquetsSet) {
      VEK_RETURN_IF_ERROR(models::LockLineForBouquetWrite(tx, token.ID, data.BouquetIDs));
    }
    VEK_RETURN_IF_ERROR(models::UpdateAccessToken(tx, token.ID, attrs));
    // An empty Error means success: the column update alone commits.
    if (!data.BouquetsSet) return Error();
    return models::SyncAccessTokenBouquets(tx, token.ID, data.BouquetIDs);
  })));
  // The text itself is unchanged by an update, but a cached row still holds the old columns.
  ForgetCachedToken(m_, token.Token);
  record(m_, "line.updated", "Line " + token.Name + " updated",
         Obj({"id", token.ID, "name", token.Name, "changes", Value(attrs.Keys())}));
  return models::FindAccessToken(m_->App->Q, token.ID);
}

Error DeleteAccessTokenAction::Execute(const models::AccessToken& token) const {
  VEK_RETURN_IF_ERROR(m_->App->Catalogue.AfterWrite(models::ForceDeleteAccessToken(m_->App->Q, token.ID)));
  ForgetCachedToken(m_, token.Token);
  record(m_, "line.deleted", "Line " + token.Name + " deleted",
         Obj({"id", token.ID, "name", token.Name}));
  return Error();
}

Result<std::optional<models::AccessToken>> RegenerateAccessTokenAction::Execute(
    const models::AccessToken& token) const {
  models::Attrs attrs;
  // Only the new text is written; the old text's cache entry is dropped below since it still names
  // this line.
  attrs.Set("token", support::Random(kTokenLength));
  VEK_RETURN_IF_ERROR(m_->App->Catalogue.AfterWrite(models::UpdateAccessToken(m_->App->Q, token.ID, attrs)));
  ForgetCachedToken(m_, token.Token);
  record(m_, "line.regenerated", "Line " + token.Name + " got a new token",
         Obj({"id", token.ID, "name", token.Name}));
  return models::FindAccessToken(m_->App->Q, token.ID);
}

Result<models::AccessToken> FindAccessTokenByIdQuery::Execute(int64_t id) const {
  VEK_TRY(std::optional<models::AccessToken> t, models::FindAccessToken(m_->App->Q, id));
  if (!t) return httpx::Abort(404, "Access token not found");
  return *t;
}

Result<models::Page<models::AccessToken>> ListAccessTokensQuery::Execute(
    const AccessTokenListData& data, bool withBouquets) const {
  models::AccessTokenFilters f;
  f.Active = data.IsActive;
  f.Search = data.Search;
  VEK_TRY(models::Page<models::AccessToken> page,
          models::ListAccessTokens(m_->App->Q, f, data.Page, data.PerPage));
  if (withBouquets) {
    // Fills the bouquets into the page's own items in place, so the returned page carries them.
    VEK_RETURN_IF_ERROR(models::LoadBouquets(m_->App->Q, std::span(page.Items)));
  }
  return page;
}

}  // namespace vekplane::modules::accesstoken
