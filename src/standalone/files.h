#ifndef VEKPLANE_STANDALONE_FILES_H_
#define VEKPLANE_STANDALONE_FILES_H_

// File helpers of the standalone server: folders made with a fixed mode and
// owner-only files replaced in one step, so that a reader (or the media
// server) never sees a file cut short.

#include <string>

#include "base/error.h"

namespace vekplane::standalone {

// Creates `dir` and its missing parents, each with `mode` (less the umask).
Error MakeFolders(const std::string& dir, unsigned mode);

// Writes `content` to a new 0600 file beside `path`, flushes it and renames
// it over `path`. On failure `path` is untouched and the temporary file gone.
Error WriteOwnerOnly(const std::string& path, const std::string& content);

// The whole content of `path`; false when it cannot be read.
bool ReadWhole(const std::string& path, std::string* content);

}  // namespace vekplane::standalone

#endif  // VEKPLANE_STANDALONE_FILES_H_
