#ifndef VEKPLANE_STANDALONE_ENVIRONMENT_H_
#define VEKPLANE_STANDALONE_ENVIRONMENT_H_

// The environment of the standalone server. Before the configuration is
// read, the entry copies the server address settings stored in the panel
// into the process environment and fills in a default for every variable
// that is still unset; `serve` makes sure the two standalone secrets exist,
// probes ports, and relaunches the process after a restart request.
//
// Precedence, strongest first: the process environment (with .env), the
// stored server settings, the defaults. A variable set to the empty text
// counts as unset everywhere here.
//
// Everything that changes the environment runs on the main thread before any
// other thread exists (setenv is not thread-safe). PortAvailable and
// PrimaryIP may run on any thread.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vekplane::standalone {

// The characters a stored gateway secret may consist of (the whole text).
inline constexpr std::string_view kGatewaySecretPattern = R"(^[A-Za-z0-9!$()*+.;<=>\[\]^_,@#&-]+$)";

// Copies the stored http_port, public_url, public_host and https_enabled of
// the SQLite database (DB_DATABASE, else base/database/database.sqlite) into
// HTTP_PORT, PUBLIC_URL, PUBLIC_HOST and HTTPS_ENABLED when those are unset.
// Silent: a PostgreSQL installation, a missing file (none is created), or a
// failing open or query changes nothing.
void LoadStoredServerSettings(const std::string& base);

// Fills every standalone default that is unset, in a fixed order; `port` is
// the port the server was asked to use (HTTP_PORT when empty).
void Defaults(const std::string& base, const std::string& port);

// The machine's outbound IP address, or "localhost". Nothing is sent.
std::string PrimaryIP();

enum class SecretEncoding {
  kStdPadded,     // standard Base64 with "=" padding
  kURLUnpadded,   // URL-safe Base64 without padding
};

// The secret held by `variable`: its value when set (unchecked), else the
// trimmed content of storage/app/<file> when it is not blank and matches
// `pattern` (empty: any), else 32 new random bytes encoded behind `prefix`,
// written to the file (folders 0755, the file 0600, replacing a rejected
// one). The variable is set in every case. When the new value could not be
// written, *write_failure (when given) says why; the value still holds for
// this run. A failing random source stops the process.
std::string ensureSecret(const std::string& storage, const std::string& variable,
                         const std::string& file, std::string_view prefix, SecretEncoding encoding,
                         std::string_view pattern, Error* write_failure = nullptr);

// True when a TCP listener can be opened on `port` on all interfaces. A port
// this process already listens on probes as taken.
bool PortAvailable(const std::string& port);

// Records the running executable's path and the argument list. Call first
// thing at entry: a self-update renames the file, after which the kernel's
// name for the running image is the renamed one.
void CaptureProcess();

// Replaces the process image with the executable captured at entry, the
// same arguments and `environment` ("KEY=value" entries), after emptying the
// signal mask, restoring every signal's default action and marking every
// descriptor from 3 up close-on-exec. Returns only when that fails.
Error Relaunch(const std::vector<std::string>& environment);

}  // namespace vekplane::standalone

#endif  // VEKPLANE_STANDALONE_ENVIRONMENT_H_
