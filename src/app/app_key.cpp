/*
 * Supplies the application key when none is configured. A new key is 32 bytes from OpenSSL's
 * random source, Base64-encoded behind "base64:". ReadOrCreateOwnerFile chooses between reusing
 * the key file's text and writing this new key.
 */
#include "app/app_key.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "app/owner_file.h"
#include "base/base64.h"
#include "base/text.h"

namespace vekplane::app {

namespace {

std::string newKey() {
  unsigned char raw[32];
  // Anything but 1 is a failure, and the process aborts rather than return a key built from bytes
  // that were not filled.
  if (RAND_bytes(raw, sizeof raw) != 1) {
    std::fputs("fatal: the cryptographic random source failed\n", stderr);
    std::abort();
  }
  return "base64:" + base::Base64Encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
}

}  // namespace

std::string AppKeyPath(const config::Config& config) {
  return base::JoinPath({config.BasePath, "storage", "app", "app.key"});
}

Error EnsureAppKey(config::Config& config) {
  if (!config.App.Key.empty()) return Error();
  VEK_TRY(config.App.Key, ReadOrCreateOwnerFile(AppKeyPath(config), "application key", newKey));
  return Error();
}

}  // namespace vekplane::app
