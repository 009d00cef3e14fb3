/*
 * Seals the panel API token into the session and reads it back, opening it with the application
 * key, and ends a user's other sessions by matching the token id stored in each.
 */
#include "web/api_token.h"

#include "models/crypt.h"

namespace vekplane::web {

void PutSessionAPIToken(session::Session& s, const models::NewToken& token) {
  s.Put("api_token", models::EncryptSecret(token.PlainTextToken));
  s.Put("api_token_id", token.AccessToken.ID);
}

std::string SessionAPIToken(const session::Session& s) {
  std::string stored = s.GetString("api_token");
  if (stored.empty()) return "";
  models::OpenedSecret opened = models::OpenSecret(stored);
  // A value that fails to open reads as no token, not an error.
  return opened.undecryptable ? "" : opened.text;
}

Error EndOtherSessions(session::Store& store, int64_t userID, int64_t keptTokenID) {
  return store.DestroyUserSessions(userID, [keptTokenID](const Map& data) {
    // With keptTokenID 0 this is false for every session, so none is kept.
    return keptTokenID != 0 && session::IDOf(data, "api_token_id") == keptTokenID;
  });
}

}  // namespace vekplane::web
