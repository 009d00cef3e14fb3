/*
 * Compiles rule texts into per-attribute check lists and runs them over request data. CompileList
 * parses each Rule's text with parseRules, turns each rule into a RuleCheck through
 * compileBuiltinRule or the registry filled by RegisterRule, and keeps marker rules (nullable,
 * sometimes, numeric, file) as flags. Run walks the compiled attributes in order, expanding
 * "key.*" entries over the elements of a list or the members of a map or object, and
 * validateAttribute runs the checks and gathers every message into one ValidationError. A RuleList
 * compiles once, in strict mode, under a once flag; the vector overload of Validate compiles in
 * as-written mode on every call.
 */
#include "httpx/validation.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/text.h"
#include "httpx/validation_rules.h"

namespace vekplane::httpx {

namespace {

// Linear scan that matches the name only, so "max:3" counts as "max" and a repeated rule counts
// once.
bool HasRule(const std::vector<parsedRule>& rules, std::string_view name) {
  for (const parsedRule& r : rules) {
    if (r.name == name) return true;
  }
  return false;
}

// Exact-name lookup: an element name such as "ids.0" finds an upload only if one was stored under
// that very name.
const UploadedFile* FileOf(const Validator& v, std::string_view attribute) {
  auto it = v.Files.find(attribute);
  return it == v.Files.end() ? nullptr : &it->second;
}

// Only a-z; splitRules uses it to read the flags after a regex pattern's closing delimiter.
bool IsLowerASCII(char c) { return c >= 'a' && c <= 'z'; }

// The rules other packages registered, by name. Written at start-up, read
// when lists compile.
struct Registry {
  // Guards rules for both RegisterRule and RegisteredRule.
  std::mutex mu;
  // std::less<> lets a string_view look up a key without building a std::string.
  std::map<std::string, RuleCompiler, std::less<>> rules;
};

// Construct-on-first-use, so the registry exists even when RegisterRule runs from another file's
// static initializer.
Registry& Registered() {
  static Registry r;
  return r;
}

// Returns a copy of the compiler so it is called after the lock is released; nullopt for a name
// never registered.
std::optional<RuleCompiler> RegisteredRule(std::string_view name) {
  Registry& r = Registered();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.rules.find(name);
  if (it == r.rules.end()) return std::nullopt;
  return it->second;
}

// One rule that has a check, with what the engine needs to know of it.
struct CompiledCheck {
  RuleCheck check;
  bool implicit;  // evaluated also for an absent or null attribute
  bool stops;     // "required" and "required_if": a failure ends the attribute
};

// One Rule of a list, compiled.
struct CompiledAttribute {
  std::string key;      // the input key (without ".*")
  bool elements;        // the Rule was written "key.*"
  std::string display;  // displayName(key), for a plain attribute
  size_t slot;          // the index of the key among the plain attributes' keys
  bool nullable, numeric, sometimes, takes_file;
  std::vector<CompiledCheck> checks;  // in rule order; markers and checkless rules left out
};

struct CompiledList {
  std::vector<CompiledAttribute> attributes;
  // Number of distinct plain keys; Run sizes its taken vector by it.
  size_t slots = 0;
};

// In strict mode the first unknown rule or malformed parameter fails the whole list; in as-written
// mode unknown names and refused parameters become checks that pass. Example: {"name",
// "required|strnig"} in strict mode fails with unknown rule "strnig" for name.
Result<CompiledList> CompileList(const std::vector<Rule>& rules, RuleMode mode) {
  CompiledList out;
  std::map<std::string, size_t, std::less<>> slots;
  for (const Rule& rule : rules) {
    CompiledAttribute a;
    std::string_view attribute = rule.Attribute;
    // A "key.*" attribute gets neither a slot nor a display name: Run names each element itself at
    // check time.
    a.elements = attribute.ends_with(".*");
    if (a.elements) attribute.remove_suffix(2);
    a.key = std::string(attribute);
    a.slot = 0;
    if (!a.elements) {
      a.display = displayName(a.key);
      // emplace keeps the first index for a repeated key, so keys a, b, a get slots 0, 1, 0.
      a.slot = slots.emplace(a.key, slots.size()).first->second;
    }
    std::vector<parsedRule> parsed = parseRules(rule.Rules);
    // Marker flags are read from the whole rule list, wherever in the text the marker stands.
    a.nullable = HasRule(parsed, "nullable");
    a.numeric = HasRule(parsed, "integer") || HasRule(parsed, "numeric");
    a.sometimes = HasRule(parsed, "sometimes");
    // "image" counts as a file rule here although its own compiled check is null.
    a.takes_file = HasRule(parsed, "file") || HasRule(parsed, "mimes") || HasRule(parsed, "image");
    for (const parsedRule& r : parsed) {
      // Starts as a null check, so in as-written mode a name that is neither built in nor
      // registered passes every value.
      Result<RuleCheck> check = RuleCheck();
      // Built-ins are tried first; RegisterRule refuses built-in names, so the two never overlap.
      if (std::optional<Result<RuleCheck>> builtin = compileBuiltinRule(r.name, r.params, mode)) {
        check = std::move(*builtin);
      } else if (std::optional<RuleCompiler> registered = RegisteredRule(r.name)) {
        check = (*registered)(r.params);
        // Read as written, a rule whose parameters its package refuses passes.
        if (!check.ok() && mode == RuleMode::kAsWritten) check = RuleCheck();
      } else if (mode == RuleMode::kStrict) {
        return Error("unknown rule " + base::Quote(r.name) + " for " + rule.Attribute);
      }
      // In as-written mode errors are reset above or never produced by the built-ins, so only
      // strict compilation returns from here.
      if (!check.ok()) {
        return Error("rule " + base::Quote(r.name) + " for " + rule.Attribute + ": " +
                     check.error().Message());
      }
      // Markers and other null checks are dropped; their effect lives in the flags above.
      if (!*check) continue;
      // Only these two end an attribute's remaining checks when they fail.
      bool stops = r.name == "required" || r.name == "required_if";
      a.checks.push_back({std::move(*check), IsImplicitRule(r.name), stops});
    }
    out.attributes.push_back(std::move(a));
  }
  // Taken after the loop, once every plain key has its slot.
  out.slots = slots.size();
  return out;
}

// Checks one attribute (or list element) and appends its failures to errs.
void validateAttribute(const Validator& v, const Map& data, std::string_view attribute,
                       std::string_view display, const Value& value, bool present,
                       const CompiledAttribute& a, ValidationError* errs) {
  const UploadedFile* file = FileOf(v, attribute);
  // An upload with no data value counts as present, so a file-only field runs every rule, not just
  // the implicit ones.
  if (file != nullptr && value.is_null()) present = true;
  // nullable skips only a real null with no upload; an empty string is not null and is still
  // checked.
  const bool skips_null = value.is_null() && file == nullptr && a.nullable;
  if (!present || skips_null) {
    // Only the implicit rules can run.
    bool any = false;
    // With no implicit rule there is nothing to run, so the context is never built.
    for (const CompiledCheck& c : a.checks) any = any || c.implicit;
    if (!any) return;
  }
  // The context refers to value and data by reference and lives only for this call.
  CheckContext ctx{v, attribute, value, present, data, a.numeric, file, display};
  for (const CompiledCheck& c : a.checks) {
    if (!present && !c.implicit) continue;
    if (skips_null && !c.implicit) continue;
    std::optional<std::string> message = c.check(ctx);
    if (!message) continue;
    errs->Add(attribute, *message);
    // Example: "required|min:3" on "" reports only the required message; min is never reached.
    if (c.stops) break;
  }
}

// Every attribute is checked before any decision, so all failures are reported together; taken
// makes the first Rule for a key the one that copies it into the result.
Result<Validated> Run(const Validator& v, const Map& data, const CompiledList& list) {
  ValidationError errs;
  Validated out;
  // One flag per distinct plain key, indexed by CompiledAttribute::slot.
  std::vector<char> taken(list.slots, 0);
  for (const CompiledAttribute& a : list.attributes) {
    if (a.elements) {
      auto it = data.find(a.key);
      // An absent container is skipped, so no rule of the elements runs for it, implicit ones
      // included.
      if (it == data.end()) continue;
      // Every element, whatever the container: the "array" rule admits
      // objects too ({"x": 9}, a form's "ids[x]=9"), and the readers of
      // the validated input take their members as elements, so a member
      // is checked under its key as a list element is under its index.
      // An element's name holds a ".", so it is its own display name.
      auto check = [&](std::string_view key, const Value& element) {
        // Names like "ids.0" for a list or "ids.x" for an object member.
        std::string name = a.key + "." + std::string(key);
        validateAttribute(v, data, name, name, element, true, a, &errs);
      };
      // A scalar under a "key.*" attribute matches none of these branches, so no element is
      // checked.
      if (const List* elements = it->second.if_list()) {
        for (size_t i = 0; i < elements->size(); ++i) check(std::to_string(i), (*elements)[i]);
      } else if (const Map* members = it->second.if_map()) {
        for (const auto& [key, element] : *members) check(key, element);
      } else if (const Object* members = it->second.if_object()) {
        for (const base::ObjectMember& m : *members) check(m.key, m.value);
      }
      // Elements are checked but never copied on their own; they reach the result only inside
      // their container, through its plain Rule.
      continue;
    }
    auto it = data.find(a.key);
    bool present = it != data.end();
    // "sometimes" on an absent key: no checks run and nothing is copied.
    if (!present && a.sometimes) continue;
    // A static null so that the reference handed on stays valid for an absent key.
    static const Value kNull;
    validateAttribute(v, data, a.key, a.display, present ? it->second : kNull, present, a, &errs);
    // A repeated key is still validated above; only the copy is skipped.
    if (taken[a.slot] != 0) continue;
    if (present) {
      out.Set(a.key, it->second);
      taken[a.slot] = 1;
    } else if (const UploadedFile* file = FileOf(v, a.key); file != nullptr && a.takes_file) {
      out.SetFile(a.key, *file);
      taken[a.slot] = 1;
    }
  }
  // Any failure discards out, so a caller never receives partly accepted input.
  if (!errs.empty()) return NewValidationError(std::move(errs));
  return out;
}

}  // namespace

// Shared by every copy of a RuleList, so all copies share the once flag and the compiled form.
struct RuleList::State {
  std::string name;
  std::vector<Rule> rules;
  std::once_flag once;
  // Holds an error until compilation runs, so the Result is never read empty.
  Result<CompiledList> compiled = Error("not compiled");
};

// Only stores name and rules; compilation waits for Compile or the first Validate.
RuleList::RuleList(const char* name, std::vector<Rule> rules) : state_(std::make_shared<State>()) {
  state_->name = name;
  state_->rules = std::move(rules);
}

const std::string& RuleList::Name() const { return state_->name; }

const std::vector<Rule>& RuleList::Rules() const { return state_->rules; }

Error RuleList::Compile() const {
  State& s = *state_;
  // std::call_once makes concurrent first callers wait for one compilation; if CompileList throws,
  // the flag stays unset and a later call tries again.
  std::call_once(s.once, [&s] { s.compiled = CompileList(s.rules, RuleMode::kStrict); });
  // For a compiled list this is the null Error, which Validate reads as false.
  return s.compiled.error();
}

void RegisterRule(std::string name, RuleCompiler compile) {
  Registry& r = Registered();
  std::lock_guard<std::mutex> lock(r.mu);
  // A name already built in or already registered aborts the process, so each name maps to exactly
  // one compiler.
  if (IsBuiltinRule(name) || r.rules.count(name) != 0) {
    std::fprintf(stderr, "validation rule %s registered twice\n", name.c_str());
    std::abort();
  }
  r.rules.emplace(std::move(name), std::move(compile));
}

// Takes the registry lock through RegisteredRule on each call.
bool IsKnownRule(std::string_view name) {
  return IsBuiltinRule(name) || RegisteredRule(name).has_value();
}

// Cuts at each "|" outside a regex pattern; a piece beginning "regex:" with at least one more
// character runs to its closing delimiter, skipping backslash escapes, then over trailing
// lowercase flags. Example: "required|regex:/^a|b$/i|max:3" gives "required", "regex:/^a|b$/i" and
// "max:3".
std::vector<std::string> splitRules(std::string_view s) {
  constexpr std::string_view kRegex = "regex:";
  std::vector<std::string> pieces;
  size_t i = 0;
  while (true) {
    // "regex:" with nothing after it falls through to the plain cut at "|".
    if (s.substr(i).starts_with(kRegex) && i + kRegex.size() < s.size()) {
      char delim = s[i + kRegex.size()];
      size_t j = i + kRegex.size() + 1;
      bool closed = false;
      while (j < s.size()) {
        // A backslash skips the next character, so "\/" does not close a "/" pattern.
        if (s[j] == '\\') {
          j += 2;
          continue;
        }
        ++j;
        if (s[j - 1] == delim) {
          closed = true;
          break;
        }
      }
      // A backslash as the last character moves j past the end; clamp before taking the substring.
      j = std::min(j, s.size());
      // Flags follow only a closed pattern; an unclosed one runs to the end of the text.
      if (closed) {
        while (j < s.size() && IsLowerASCII(s[j])) ++j;
      }
      pieces.emplace_back(s.substr(i, j - i));
      if (j >= s.size()) break;
      // After a closed pattern anything but "|" starts the next piece at once: "regex:/a/:x"
      // yields "regex:/a/" and ":x".
      i = s[j] == '|' ? j + 1 : j;
      continue;
    }
    size_t bar = s.find('|', i);
    if (bar == std::string_view::npos) {
      pieces.emplace_back(s.substr(i));
      break;
    }
    pieces.emplace_back(s.substr(i, bar - i));
    i = bar + 1;
  }
  return pieces;
}

// Each piece is trimmed and cut at its first ":"; "regex" keeps everything after it as one
// parameter so commas in the pattern survive, while other rules split it at ",". Example:
// "unique:users,email" gives name "unique" and params {"users", "email"}.
std::vector<parsedRule> parseRules(std::string_view rules) {
  std::vector<parsedRule> out;
  for (const std::string& raw : splitRules(rules)) {
    std::string_view piece = base::TrimSpace(raw);
    if (piece.empty()) continue;
    size_t colon = piece.find(':');
    if (colon == std::string_view::npos) {
      out.push_back({std::string(piece), {}});
      continue;
    }
    parsedRule r{std::string(piece.substr(0, colon)), {}};
    std::string_view rest = piece.substr(colon + 1);
    if (r.name == "regex") {
      r.params.emplace_back(rest);
    } else {
      r.params = base::Split(rest, ",");
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::string displayName(std::string_view attribute) {
  if (attribute.find('.') != std::string_view::npos) return std::string(attribute);
  return base::ReplaceAll(attribute, "_", " ");
}

// Braces are stripped from both ends in any number, so "{{id}}" also names "id"; "{}" gives an
// empty string, as does a name missing from Params, never the literal text.
std::string resolveParam(const Validator& v, std::string_view param) {
  if (!param.starts_with('{') || !param.ends_with('}')) return std::string(param);
  size_t first = param.find_first_not_of("{}");
  if (first == std::string_view::npos) return {};
  std::string_view name = param.substr(first, param.find_last_not_of("{}") + 1 - first);
  auto it = v.Params.find(name);
  return it == v.Params.end() ? std::string() : it->second;
}

bool IsImplicitRule(std::string_view name) {
  constexpr std::string_view kImplicit[] = {"required", "required_if", "present", "filled", "accepted"};
  return std::find(std::begin(kImplicit), std::end(kImplicit), name) != std::end(kImplicit);
}

// Uses the same parser and lookups as compiling, so a name is listed exactly when as-written
// compilation would let it pass unchecked.
std::vector<std::string> UnknownRules(const std::vector<Rule>& rules) {
  std::vector<std::string> out;
  for (const Rule& rule : rules) {
    for (const parsedRule& r : parseRules(rule.Rules)) {
      if (IsKnownRule(r.name)) continue;
      if (std::find(out.begin(), out.end(), r.name) == out.end()) out.push_back(r.name);
    }
  }
  return out;
}

// A list that fails to compile aborts the process, so the returned Result carries only validation
// outcomes.
Result<Validated> Validate(const Validator& v, const Map& data, const RuleList& rules) {
  if (Error err = rules.Compile()) {
    std::fprintf(stderr, "rule list %s: %s\n", rules.Name().c_str(), err.Message().c_str());
    std::abort();
  }
  // Compile succeeded just above, so compiled holds a list.
  return Run(v, data, *rules.state_->compiled);
}

Result<Validated> Validate(const Validator& v, const Map& data, const std::vector<Rule>& rules) {
  Result<CompiledList> list = CompileList(rules, RuleMode::kAsWritten);
  if (!list.ok()) return list.error();
  return Run(v, data, *list);
}

}  // namespace vekplane::httpx
