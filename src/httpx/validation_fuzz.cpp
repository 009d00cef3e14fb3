// Fuzzes the rule language, the checks it drives and ParseDate. The input is
// a rules text, a newline, then a value text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "httpx/date.h"
#include "httpx/validation.h"

using namespace vekplane;
using namespace vekplane::httpx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view rules = in.substr(0, nl);
  std::string value(nl == std::string_view::npos ? in : in.substr(nl + 1));

  size_t total = 0;
  for (const std::string& piece : splitRules(rules)) {
    if (rules.find(piece) == std::string_view::npos) std::abort();
    total += piece.size();
  }
  if (total > rules.size()) std::abort();
  (void)parseRules(rules);

  // Whatever a date reads as, its RFC 3339 form reads back as the same instant.
  if (std::optional<Time> t = ParseDate(value)) {
    if (int64_t y = t->ToCivil().year; y >= 0 && y <= 9999) {
      std::optional<Time> again = ParseDate(base::FormatRFC3339Nano(*t));
      if (!again || *again != *t) std::abort();
    }
  }

  Map input{{"a", value}, {"b", Number{value}}, {"a_confirmation", value},
            {"l", List{value, nullptr}}};
  Validator v;
  v.Params = {{"id", value}};
  const std::string r(rules);
  const std::vector<Rule> table = {{"a", r}, {"b", r}, {"l.*", r}, {"c", r}};
  Result<Validated> as_written = Validate(v, input, table);
  // A text that compiles cleanly answers the same compiled; one that does
  // not names what is wrong.
  RuleList list("Fuzz", table);
  if (Error err = list.Compile()) {
    if (err.Message().empty()) std::abort();
  } else {
    Result<Validated> compiled = Validate(v, input, list);
    if (compiled.ok() != as_written.ok()) std::abort();
    if (!compiled.ok() && compiled.error().Message() != as_written.error().Message()) std::abort();
  }
  return 0;
}
