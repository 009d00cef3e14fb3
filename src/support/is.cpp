#include "support/is.h"

#include <re2/re2.h>

#include <string>

#include "base/text.h"

namespace vekplane::support {

bool Is(std::string_view pattern, std::string_view value) {
  if (pattern == value) return true;
  // Each piece between two "*" is quoted; "*" itself becomes ".*", which in
  // RE2's default mode does not match a newline.
  std::string expr = "^";
  size_t start = 0;
  while (true) {
    size_t star = pattern.find('*', start);
    expr += RE2::QuoteMeta(pattern.substr(start, star - start));
    if (star == std::string_view::npos) break;
    expr += ".*";
    start = star + 1;
  }
  expr += '$';
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(expr, options);
  if (!re.ok()) return false;  // a pattern that is not valid UTF-8
  // RE2 never matches an invalid byte; reading each one as U+FFFD lets "*"
  // stand for it too.
  if (!base::ValidUTF8(value)) return RE2::PartialMatch(base::ToValidUTF8(value), re);
  return RE2::PartialMatch(value, re);
}

}  // namespace vekplane::support
