#ifndef VEKPLANE_HTTPX_VALIDATION_H_
#define VEKPLANE_HTTPX_VALIDATION_H_

// The validation engine. A handler describes its input with a list of
// rules, one Rule per attribute in a compact language, compiled once into
// the checks it stands for:
//
//   const RuleList& StoreProfile() {
//     static const RuleList list("StoreProfile", {
//         {"name", "required|string|max:255"},
//         {"suffix", "required|regex:/^[a-z0-9|,]+$/|unique:transcode_profiles,suffix,{id}"},
//         {"channel_ids", "nullable|array|max:1000"},
//         {"channel_ids.*", "integer|exists:channels,id"},
//     });
//     return list;
//   }
//   Validator v{.Checker = app, .Files = input.Files, .Params = route_params};
//   Result<Validated> ok = Validate(v, input.Data, StoreProfile());
//   if (!ok.ok()) ... ok.error().As<ValidationError>() ...
//
// Rules are separated by "|"; a rule's parameters follow a ":" and are
// separated by ","; a "regex:" rule's delimited pattern may hold both. Every
// failure of every attribute is collected; the result is either the accepted
// values or a ValidationError (errors.h) with the messages per attribute.
// What each built-in rule checks is in validation_rules.h; other packages add
// rules of their own with RegisterRule.
//
// A RuleList compiles on first use or when Compile is called: every rule
// name must be known and every parameter well-formed (a pattern that
// compiles, a limit that is a number), so the handlers' lists are compiled
// at start-up and a misspelt rule stops it. Validate over a plain list of
// Rules reads the texts as they stand instead: an unknown name passes, a
// pattern that does not compile fails every value.
//
// Thread-safety: a RuleList compiles at most once, whichever thread comes
// first, and is only read afterwards; the functions keep no other shared
// mutable state. Rules are registered at start-up, before the lists that
// use them compile. A Validator belongs to one request. The DBChecker must
// allow the calls of that request's thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

// Everything one rule's check looks at.
struct CheckContext {
  const Validator& v;
  std::string_view attribute;  // the input name (key.0 for list elements)
  const Value& value;
  bool present;
  const Map& data;              // the whole input data
  bool numeric;                 // the rules hold "integer" or "numeric"
  const UploadedFile* file;     // the upload under the attribute's name
  std::string_view display;     // displayName(attribute)
};

// A compiled rule: none when the value passes, else the rule's one message.
using RuleCheck = std::function<std::optional<std::string>(const CheckContext&)>;

// Builds a rule's check from its parameters ("max:255" gives {"255"}), or
// says what is wrong with them. A null check passes every value.
using RuleCompiler = std::function<Result<RuleCheck>(const std::vector<std::string>& params)>;

// Adds the rule `name` to the language of every list compiled afterwards.
// A name taken by a built-in or a registered rule is a programming error:
// it is printed to stderr and the process aborts. Safe to call from any
// thread; call it at start-up, before the lists that use the rule compile.
void RegisterRule(std::string name, RuleCompiler compile);

// A named list of Rules and the checks it compiles to (see above). Copies
// share one compiled form.
class RuleList {
 public:
  // `name` names the list in compile errors ("StoreChannel"). Nothing is
  // compiled yet. (The name is a C string so that a braced list of Rules
  // passed to Validate never reads as a RuleList.)
  RuleList(const char* name, std::vector<Rule> rules);

  const std::string& Name() const;
  // The Rules as written, in order.
  const std::vector<Rule>& Rules() const;
  std::vector<Rule>::const_iterator begin() const { return Rules().begin(); }
  std::vector<Rule>::const_iterator end() const { return Rules().end(); }

  // Compiles the list unless done before: the null error, or the first
  // unknown rule or malformed parameter, naming the attribute and the rule
  // (`unknown rule "strnig" for name`). A list that does not compile cannot
  // validate: Validate prints the error and aborts.
  Error Compile() const;

 private:
  struct State;  // the rules, the once flag and the compiled form

  friend Result<Validated> Validate(const Validator& v, const Map& data, const RuleList& rules);
  std::shared_ptr<State> state_;
};

// Validates `data` (Input::Data) against `rules`, in the order given: the
// accepted values, or an error carrying a ValidationError whose text is its
// Message().
Result<Validated> Validate(const Validator& v, const Map& data, const RuleList& rules);
// The same over rule texts compiled for this one call, read as they stand
// (see above).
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

// Whether `name` is a built-in or registered rule (markers included).
bool IsKnownRule(std::string_view name);

// The rule names in `rules` that the engine does not know (and so lets pass
// in a plain list), each once, in order of first use.
std::vector<std::string> UnknownRules(const std::vector<Rule>& rules);

}  // namespace vekplane::httpx

#endif  // VEKPLANE_HTTPX_VALIDATION_H_
