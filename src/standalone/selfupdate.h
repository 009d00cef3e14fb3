#ifndef VEKPLANE_STANDALONE_SELFUPDATE_H_
#define VEKPLANE_STANDALONE_SELFUPDATE_H_

// Replacing the running executable with a released one: download (hashed on
// the way), refuse unless the SHA-256 equals the announced checksum, take the
// executable out of the archive, check that it runs here, then swap it in
// beside the running file, keeping the previous one as "<exe>.old". The
// process keeps running the old code until it is relaunched.
//
//   UpdateOutcome u = standalone::SelfUpdate(url, checksum, &out);
//   if (u.error) ... store u.log and u.error; nothing was replaced
//
// Every file is written in the executable's folder so the renames stay on
// one file system; the temporary download and "<exe>.new" are removed on
// every way out. Two self-updates at once must be kept apart by the caller.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "commands/io.h"

namespace vekplane::standalone {

// The executable's name for this platform inside a release archive.
inline constexpr std::string_view kReleaseAssetName = "vekplane-linux-amd64";

struct UpdateOutcome {
  std::string log;  // one line per step, also on failure
  Error error;
};

// The self-update of the running executable. `out` (may be null) receives
// every log line as "[update] <line>".
UpdateOutcome SelfUpdate(std::string_view url, std::string_view checksum, commands::Writer* out);
UpdateOutcome SelfUpdateTo(const std::string& exe, std::string_view url, std::string_view checksum,
                           commands::Writer* out);

// The 64 lower-case hex digits of a SHA-256 checksum ("sha256:" or
// "sha-256:" prefixes and any case accepted), or "" when it is not one.
std::string normalizeChecksum(std::string_view text);

struct Candidate {
  std::string name;  // base name, without folders
  std::string data;
};

struct Extracted {
  std::string data;
  std::string name;
};

// The executable inside a downloaded file: a tar.gz, zip or tar archive by
// its first bytes, else the file itself (named "vekplane").
Result<Extracted> extractBinary(const std::string& path);
Result<Extracted> extractBinaryFromBytes(std::string bytes);
Result<Extracted> pick(std::vector<Candidate> candidates);

// No error when the file runs "help" with status 0 within `limit`.
Error sanityCheck(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace vekplane::standalone

#endif  // VEKPLANE_STANDALONE_SELFUPDATE_H_
