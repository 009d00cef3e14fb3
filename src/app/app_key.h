#ifndef VEKPLANE_APP_APP_KEY_H_
#define VEKPLANE_APP_APP_KEY_H_

// The application key when APP_KEY is not set. Secrets kept in the database
// (webhook signing secrets, the Telegram bot token) are encrypted under
// APP_KEY, and with an empty APP_KEY they would be stored in the clear; so
// at boot an empty key is read from, or created once in, the key file that
// standalone mode uses: app/app.key in the storage folder of the base
// directory, holding "base64:" followed by the padded standard Base64 of 32
// random bytes and a newline, readable by the owner only.
//
// Call it once at boot, before the configuration is stored process-wide.
// Not safe against concurrent calls on the same Config; two processes
// booting at once agree on one key (the first file written wins).

#include <string>

#include "base/error.h"
#include "config/config.h"

namespace vekplane::app {

// base/storage/app/app.key.
std::string AppKeyPath(const config::Config& config);

// Leaves a non-empty App.Key alone. Otherwise sets it to the trimmed content
// of the key file when that is not blank, else to a new key written to the
// file (folders made 0755, the file 0600). A key that cannot be written is
// an error and App.Key stays empty: a key that lives for one run would leave
// every secret stored under it unreadable after the next start. A failing
// random source stops the process.
Error EnsureAppKey(config::Config& config);

}  // namespace vekplane::app

#endif  // VEKPLANE_APP_APP_KEY_H_
