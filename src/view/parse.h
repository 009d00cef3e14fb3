#ifndef VEKPLANE_VIEW_PARSE_H_
#define VEKPLANE_VIEW_PARSE_H_

// The parser of the template language (a subset of Go's text/template; the
// language is described in views/README.md). Stateless and thread-safe.

#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "view/tree.h"

namespace vekplane::view {

// Parses `text`, the template file named `name`, into its trees: each
// {{define}} and {{block}} in the order they close, then the file's own
// top-level tree named `name`. Functions must exist (FindFunc) and variables
// must be declared before use. Errors read "template: NAME:LINE: message".
Result<std::vector<std::shared_ptr<const Tree>>> Parse(std::string_view name,
                                                      std::string_view text);

}  // namespace vekplane::view

#endif  // VEKPLANE_VIEW_PARSE_H_
