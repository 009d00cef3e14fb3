#ifndef VEKPLANE_APP_OWNER_FILE_H_
#define VEKPLANE_APP_OWNER_FILE_H_

// ReadOrCreateOwnerFile keeps one value that must survive restarts in a file
// of its own, readable by the owner only (the application key, the
// installation identity): the value is read when the file holds one and
// written once otherwise.
//
// Not safe against concurrent calls on the same path within one process;
// two processes starting at once agree on one value (the first file written
// wins).

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vekplane::app {

// The trimmed content of `path` when it is not blank. Otherwise `make()` is
// written to the file (the missing folders made 0755, the file 0600, written
// beside it and linked into place) followed by a newline, and returned. When
// another process has written the file meanwhile, its value is returned
// instead. Errors name `what` and the path, never the value.
Result<std::string> ReadOrCreateOwnerFile(const std::string& path, std::string_view what,
                                          const std::function<std::string()>& make);

}  // namespace vekplane::app

#endif  // VEKPLANE_APP_OWNER_FILE_H_
