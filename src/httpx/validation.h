#ifndef VEKPLANE_HTTPX_VALIDATION_H_
#define VEKPLANE_HTTPX_VALIDATION_H_

// The validation engine. A handler describes its input with a table of
// rules, one Rule per attribute in a compact language:
//
//   std::vector<Rule> rules = {
//       {"name", "required|string|max:255"},
//       {"suffix", "required|regex:/^[a-z0-9|,]+$/|unique:transcode_profiles,suffix,{id}"},
//       {"channel_ids", "nullable|array|max:1000"},
//       {"channel_ids.*", "integer|exists:channels,id"},
//   };
//   Validator v{.Checker = app, .Files = input.Files, .Params = route_params};
//   Result<Validated> ok = Validate(v, input.Data, rules);
//   if (!ok.ok()) ... ok.error().As<ValidationError>() ...
//
// Rules are separated by "|"; a rule's parameters follow a ":" and are
// separated by ","; a "regex:" rule's delimited pattern may hold both. Every
// failure of every attribute is collected; the result is either the accepted
// values or a ValidationError (errors.h) with the messages per attribute.
// What each rule checks is in validation_rules.h.
//
// A rule name the engine does not know passes, so a typo switches a check
// off without a sound: rule tables are checked with UnknownRules in tests.
//
// Thread-safety: the functions keep no shared mutable state (each thread
// keeps the parsed form of the rule texts it has met); a Validator belongs
// to one request. The DBChecker must allow the calls of that request's thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/value.h"
#include "httpx/errors.h"
#include "httpx/input.h"
#include "httpx/validated.h"

namespace vekplane::httpx {

// One attribute's rules. Attribute is an input key, or a key followed by
// ".*" for the elements of a list (named key.0, key.1, ... in messages).
struct Rule {
  std::string Attribute;
  std::string Rules;
};

// One rule of a Rules text: "max:255" has name "max" and params {"255"}.
struct parsedRule {
  std::string name;
  std::vector<std::string> params;
  bool operator==(const parsedRule&) const = default;
};

// The database behind the "unique" and "exists" rules.
class DBChecker {
 public:
  virtual ~DBChecker() = default;
  // The number of rows of `table` whose `column` equals `value`; when
  // `except_column` is not empty, only rows whose except_column differs from
  // `except_value` count (except_value is absent exactly when except_column
  // is empty). Table and column names come from rule tables; an
  // implementation must refuse names it would not put into SQL text.
  virtual Result<int64_t> Count(std::string_view table, std::string_view column,
                                std::string_view value, std::string_view except_column,
                                const std::optional<std::string>& except_value) = 0;
};

// What one validation runs against besides the input data.
struct Validator {
  // The database checker; nullptr lets "unique" and "exists" pass.
  DBChecker* Checker = nullptr;
  // Input name -> the first file uploaded under it (Input::Files).
  std::map<std::string, UploadedFile, std::less<>> Files;
  // The matched route's parameters, for "{name}" rule parameters.
  std::map<std::string, std::string, std::less<>> Params;
};

// Validates `data` (Input::Data) against `rules`, in the order given: the
// accepted values, or an error carrying a ValidationError whose text is its
// Message().
Result<Validated> Validate(const Validator& v, const Map& data, const std::vector<Rule>& rules);

// The rule language: a Rules text cut into its pieces at "|", a "regex:"
// piece running to the closing delimiter of its pattern and its flags.
std::vector<std::string> splitRules(std::string_view rules);
// The pieces trimmed and parsed; empty pieces dropped.
std::vector<parsedRule> parseRules(std::string_view rules);

// The name of an attribute in messages: "_" read as a space ("per page") when
// it has no "."; list elements ("channel_ids.0") stay as they are.
std::string displayName(std::string_view attribute);

// A rule parameter "{name}" stands for the route parameter name (empty when
// the route has none); any other parameter for itself.
std::string resolveParam(const Validator& v, std::string_view param);

// Whether a rule is evaluated also for an absent or null attribute:
// "required", "required_if", "present", "filled", "accepted".
bool IsImplicitRule(std::string_view name);

// The rule names in `rules` that the engine does not know (and so lets pass),
// each once, in order of first use.
std::vector<std::string> UnknownRules(const std::vector<Rule>& rules);

}  // namespace vekplane::httpx

#endif  // VEKPLANE_HTTPX_VALIDATION_H_
