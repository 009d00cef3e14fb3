/*
 * Defines the two rule lists that belong to no other group, gathers every list of the package into
 * one registry, and compiles that registry at start-up, aborting on the first list that fails.
 */
#include "http/requests/requests.h"

#include <cstdio>
#include <cstdlib>

#include "http/requests/built.h"
#include "http/requests/catalogue.h"
#include "http/requests/system.h"

namespace vekplane::http::requests {

// action must be one of six fixed values; every other field may be null and is only bounded in
// length.
const httpx::RuleList& MediaMtxAuth() {
  static const httpx::RuleList rules("MediaMtxAuth", {
      {"user", "nullable|string|max:255"},
      {"password", "nullable|string|max:255"},
      {"token", "nullable|string|max:4096"},
      {"ip", "nullable|string|max:64"},
      {"action", "required|string|in:publish,read,playback,api,metrics,pprof"},
      {"path", "nullable|string|max:255"},
      {"protocol", "nullable|string|max:32"},
      {"id", "nullable|string|max:255"},
      {"query", "nullable|string|max:4096"},
      {"userAgent", "nullable|string|max:1024"},
  });
  return rules;
}

const httpx::RuleList& PlaylistQuery() {
  static const httpx::RuleList rules("PlaylistQuery", {
      {"token", "nullable|string|max:64"},
  });
  return rules;
}

// Each call constructs its list on first use, so building this vector also builds every list. The
// pointers stay valid because each list is a function-local static.
const std::vector<const httpx::RuleList*>& AllRuleLists() {
  static const std::vector<const httpx::RuleList*> lists = {
      &MediaMtxAuth(),         &PlaylistQuery(),

      &IndexAccessToken(),     &StoreAccessToken(),      &UpdateAccessToken(),
      &IndexBouquet(),         &StoreBouquet(),          &UpdateBouquet(),
      &IndexRecording(),       &IndexChannel(),          &StoreChannel(),
      &UpdateChannel(),        &SwitchSource(),          &UploadWatermark(),
      &StoreEpgSource(),       &UpdateEpgSource(),       &IndexTranscodeProfile(),
      &StoreTranscodeProfile(), &UpdateTranscodeProfile(),

      &LoginCredentials(),     &ConfirmPassword(),       &IndexEvent(),
      &IndexIntegration(),     &IndexServerUpdate(),     &UpdateSetting(),
      &IndexStats(),           &IndexUser(),             &StoreUser(),
      &UpdateUser(),

      &StoreIntegrationKey(),  &UpdateIntegrationKey(),  &StoreWebhook(),
      &UpdateWebhook(),        &StoreInstall(),
  };
  return lists;
}

void CompileRuleLists() {
  for (const httpx::RuleList* list : AllRuleLists()) {
    // Compile's Error converts to true on failure. Aborting at the first failure leaves the later
    // lists unchecked, so one start reports only one broken list.
    if (Error err = list->Compile()) {
      std::fprintf(stderr, "rule list %s: %s\n", list->Name().c_str(), err.Message().c_str());
      std::abort();
    }
  }
}

}  // namespace vekplane::http::requests
