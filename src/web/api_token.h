#ifndef VEKPLANE_WEB_API_TOKEN_H_
#define VEKPLANE_WEB_API_TOKEN_H_

// The panel's personal API token in the session. The session table is not
// a place for a bearer credential in the clear, so "api_token" holds the
// token sealed with the application key (the cipher of stored webhook
// secrets, models/crypt.h); "api_token_id" holds its id as a number.
// Pure functions over the session; any thread.

#include <cstdint>
#include <string>

#include "base/error.h"
#include "models/user.h"
#include "session/session.h"
#include "session/store.h"

namespace vekplane::web {

// Stores the token's plain text (sealed) and id in the session.
void PutSessionAPIToken(session::Session& s, const models::NewToken& token);

// The plain text of the session's token; "" when there is none, when the
// value is not a text or when it does not open under the current key.
std::string SessionAPIToken(const session::Session& s);

// Ends every session of the user but the one whose panel token is
// `keptTokenID` (all of them when it is 0): after a password change only
// the browser that made it stays signed in.
Error EndOtherSessions(session::Store& store, int64_t userID, int64_t keptTokenID);

}  // namespace vekplane::web

#endif  // VEKPLANE_WEB_API_TOKEN_H_
