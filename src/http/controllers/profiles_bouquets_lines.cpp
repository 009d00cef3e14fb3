// The record endpoints of transcode profiles, bouquets and lines (access
// tokens). All three families share one shape: the "{id}" routes find the
// record before validating, so an unknown id answers the family's 404
// whatever the body holds; creations answer 201 without the new id.

#include <optional>
#include <span>

#include "http/controllers/controllers.h"
#include "http/controllers/conventions.h"
#include "http/requests/catalogue.h"
#include "httpx/validated.h"
#include "kernel/kernel.h"
#include "models/access_token.h"
#include "models/bouquet.h"
#include "models/transcode_profile.h"
#include "modules/accesstoken/module.h"
#include "modules/bouquet/module.h"
#include "modules/transcodeprofile/module.h"

namespace vekplane::http::controllers {

namespace tp = modules::transcodeprofile;
namespace bq = modules::bouquet;
namespace at = modules::accesstoken;

// ---- transcode profiles ----

Error Controllers::TranscodeProfileIndex(web::Ctx& c) const {
  // The list query is validated first, so a bad per_page answers 422 before any read; the tests
  // show 0 and 101 refused and 100 accepted.
  VEK_TRY(httpx::Validated v, c.Validate(requests::IndexTranscodeProfile()));
  VEK_TRY(models::Page<models::TranscodeProfile> page,
          K->TranscodeProfiles->ListTranscodeProfiles.Execute(
              tp::TranscodeProfileListDataFromAdmin(v, c.Page())));
  // Each profile is rendered through Res.TranscodeProfile inside the paged collection shape.
  return collection(c, page, [this](const models::TranscodeProfile& p) { return Res.TranscodeProfile(p); });
}

Error Controllers::TranscodeProfileStore(web::Ctx& c) const {
  VEK_TRY(httpx::Validated v, c.Validate(requests::StoreTranscodeProfile()));
  VEK_TRY(std::optional<models::TranscodeProfile> created,
          K->TranscodeProfiles->CreateTranscodeProfile.Execute(tp::CreateTranscodeProfileDataFromAdmin(v)));
  (void)created;
  c.Message(201, "Transcode profile created successfully");
  return Error();
}

Error Controllers::TranscodeProfileShow(web::Ctx& c) const {
  // An unknown id fails the lookup, and the tests show it answering "Transcode profile not found"
  // as a 404.
  VEK_TRY(models::TranscodeProfile p, K->TranscodeProfiles->FindTranscodeProfileByID.Execute(c.ParamInt64("id")));
  c.JSON(200, Res.TranscodeProfile(p));
  return Error();
}

Error Controllers::TranscodeProfileUpdate(web::Ctx& c) const {
  // The lookup comes before validation so that a missing record answers 404 and not 422.
  VEK_TRY(models::TranscodeProfile p, K->TranscodeProfiles->FindTranscodeProfileByID.Execute(c.ParamInt64("id")));
  VEK_TRY(httpx::Validated v, c.Validate(requests::UpdateTranscodeProfile()));
  VEK_TRY(std::optional<models::TranscodeProfile> updated,
          K->TranscodeProfiles->UpdateTranscodeProfile.Execute(p, tp::UpdateTranscodeProfileDataFromArray(v)));
  (void)updated;
  c.Message(200, "Transcode profile updated successfully");
  return Error();
}

Error Controllers::TranscodeProfileDestroy(web::Ctx& c) const {
  VEK_TRY(models::TranscodeProfile p, K->TranscodeProfiles->FindTranscodeProfileByID.Execute(c.ParamInt64("id")));
  // Delete receives the loaded record, not the raw id, so the 404 has already been settled by the
  // lookup.
  VEK_RETURN_IF_ERROR(K->TranscodeProfiles->DeleteTranscodeProfile.Execute(p));
  c.Message(200, "Transcode profile deleted successfully");
  return Error();
}

// ---- bouquets ----

Error Controllers::BouquetIndex(web::Ctx& c) const {
  VEK_TRY(httpx::Validated v, c.Validate(requests::IndexBouquet()));
  VEK_TRY(models::Page<models::Bouquet> page,
          K->Bouquets->ListBouquets.Execute(bq::BouquetListDataFromAdmin(v, c.Page()), true));
  return collection(c, page, [this](const models::Bouquet& b) { return Res.Bouquet(b); });
}

Error Controllers::BouquetStore(web::Ctx& c) const {
  VEK_TRY(httpx::Validated v, c.Validate(requests::StoreBouquet()));
  VEK_TRY(std::optional<models::Bouquet> created,
          K->Bouquets->CreateBouquet.Execute(bq::CreateBouquetDataFromAdmin(v)));
  (void)created;
  c.Message(201, "Bouquet created successfully");
  return Error();
}

Error Controllers::BouquetShow(web::Ctx& c) const {
  VEK_TRY(models::Bouquet b, K->Bouquets->FindBouquetByID.Execute(c.ParamInt64("id")));
  c.JSON(200, Res.Bouquet(b));
  return Error();
}

Error Controllers::BouquetUpdate(web::Ctx& c) const {
  VEK_TRY(models::Bouquet b, K->Bouquets->FindBouquetByID.Execute(c.ParamInt64("id")));
  VEK_TRY(httpx::Validated v, c.Validate(requests::UpdateBouquet()));
  // As with profiles, the record is found before the body is validated.
  VEK_TRY(std::optional<models::Bouquet> updated,
          K->Bouquets->UpdateBouquet.Execute(b, bq::UpdateBouquetDataFromArray(v)));
  (void)updated;
  c.Message(200, "Bouquet updated successfully");
  return Error();
}

Error Controllers::BouquetDestroy(web::Ctx& c) const {
  VEK_TRY(models::Bouquet b, K->Bouquets->FindBouquetByID.Execute(c.ParamInt64("id")));
  // A failed delete returns its error unchanged and no message is written.
  VEK_RETURN_IF_ERROR(K->Bouquets->DeleteBouquet.Execute(b));
  c.Message(200, "Bouquet deleted successfully");
  return Error();
}

// ---- lines ----

Error Controllers::AccessTokenIndex(web::Ctx& c) const {
  VEK_TRY(httpx::Validated v, c.Validate(requests::IndexAccessToken()));
  VEK_TRY(models::Page<models::AccessToken> page,
          K->AccessTokens->ListAccessTokens.Execute(at::AccessTokenListDataFromAdmin(v, c.Page()), true));
  return collection(c, page, [this](const models::AccessToken& t) { return Res.AccessToken(t); });
}

Error Controllers::AccessTokenStore(web::Ctx& c) const {
  VEK_TRY(httpx::Validated v, c.Validate(requests::StoreAccessToken()));
  VEK_TRY(std::optional<models::AccessToken> created,
          K->AccessTokens->CreateAccessToken.Execute(at::CreateAccessTokenDataFromAdmin(v)));
  (void)created;
  c.Message(201, "Access token created successfully");
  return Error();
}

Error Controllers::AccessTokenShow(web::Ctx& c) const {
  VEK_TRY(models::AccessToken t, K->AccessTokens->FindAccessTokenByID.Execute(c.ParamInt64("id")));
  // The lookup does not bring the line's bouquets, so they are loaded into t through a one-element
  // span before rendering; without this the shown line would lack its bouquet_ids and
  // bouquet_names.
  VEK_RETURN_IF_ERROR(models::LoadBouquets(K->App->Q, std::span(&t, 1)));
  c.JSON(200, Res.AccessToken(t));
  return Error();
}

Error Controllers::AccessTokenUpdate(web::Ctx& c) const {
  VEK_TRY(models::AccessToken t, K->AccessTokens->FindAccessTokenByID.Execute(c.ParamInt64("id")));
  VEK_TRY(httpx::Validated v, c.Validate(requests::UpdateAccessToken()));
  VEK_TRY(std::optional<models::AccessToken> updated,
          K->AccessTokens->UpdateAccessToken.Execute(t, at::UpdateAccessTokenDataFromArray(v)));
  (void)updated;
  c.Message(200, "Access token updated successfully");
  return Error();
}

Error Controllers::AccessTokenDestroy(web::Ctx& c) const {
  VEK_TRY(models::AccessToken t, K->AccessTokens->FindAccessTokenByID.Execute(c.ParamInt64("id")));
  VEK_RETURN_IF_ERROR(K->AccessTokens->DeleteAccessToken.Execute(t));
  c.Message(200, "Access token deleted successfully");
  return Error();
}

Error Controllers::AccessTokenRegenerate(web::Ctx& c) const {
  VEK_TRY(models::AccessToken t, K->AccessTokens->FindAccessTokenByID.Execute(c.ParamInt64("id")));
  // The regenerated token is not returned; a caller must read the line again to see it.
  VEK_TRY(std::optional<models::AccessToken> renewed, K->AccessTokens->RegenerateAccessToken.Execute(t));
  (void)renewed;
  c.Message(200, "Access token regenerated successfully");
  return Error();
}

}  // namespace vekplane::http::controllers
