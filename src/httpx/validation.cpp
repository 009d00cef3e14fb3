#include "httpx/validation.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/text.h"
#include "httpx/validation_rules.h"

namespace vekplane::httpx {

namespace {

bool HasRule(const std::vector<parsedRule>& rules, std::string_view name) {
  for (const parsedRule& r : rules) {
    if (r.name == name) return true;
  }
  return false;
}

const UploadedFile* FileOf(const Validator& v, std::string_view attribute) {
  auto it = v.Files.find(attribute);
  return it == v.Files.end() ? nullptr : &it->second;
}

bool IsLowerASCII(char c) { return c >= 'a' && c <= 'z'; }

// Checks one attribute (or list element) and appends its failures to errs.
void validateAttribute(const Validator& v, const Map& data, std::string_view attribute,
                       const Value& value, bool present, const std::vector<parsedRule>& rules,
                       ValidationError* errs) {
  bool nullable = HasRule(rules, "nullable");
  bool numeric = HasRule(rules, "integer") || HasRule(rules, "numeric");
  const UploadedFile* file = FileOf(v, attribute);
  if (file != nullptr && value.is_null()) present = true;
  CheckContext ctx{v, attribute, value, present, rules, data, numeric, file, displayName(attribute)};
  for (const parsedRule& r : rules) {
    if (r.name == "bail" || r.name == "nullable" || r.name == "sometimes") continue;
    bool implicit = IsImplicitRule(r.name);
    if (!present && !implicit) continue;
    if (value.is_null() && file == nullptr && nullable && !implicit) continue;
    std::optional<std::string> message = check(ctx, r.name, r.params);
    if (!message) continue;
    errs->Add(attribute, *message);
    if (r.name == "required" || r.name == "required_if") break;
  }
}

// The parsed form of a Rules text. Rule texts come from the handlers' tables
// and from the few lists built from other tables, so there are few distinct
// ones, and each is parsed once per thread. The cache is keyed by the text
// itself: a list rebuilt with other values is a new key, never a stale
// parse. Entries are never removed, so what is returned stays valid; past
// kMaxParsed texts a thread parses into `scratch` instead.
const std::vector<parsedRule>& parsedRulesOf(std::string_view rules, std::vector<parsedRule>* scratch) {
  constexpr size_t kMaxParsed = 512;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  thread_local std::unordered_map<std::string, std::vector<parsedRule>, Hash, std::equal_to<>> parsed;
  if (auto it = parsed.find(rules); it != parsed.end()) return it->second;
  if (parsed.size() >= kMaxParsed) {
    *scratch = parseRules(rules);
    return *scratch;
  }
  return parsed.emplace(std::string(rules), parseRules(rules)).first->second;
}

}  // namespace

std::vector<std::string> splitRules(std::string_view s) {
  constexpr std::string_view kRegex = "regex:";
  std::vector<std::string> pieces;
  size_t i = 0;
  while (true) {
    if (s.substr(i).starts_with(kRegex) && i + kRegex.size() < s.size()) {
      char delim = s[i + kRegex.size()];
      size_t j = i + kRegex.size() + 1;
      bool closed = false;
      while (j < s.size()) {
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
      j = std::min(j, s.size());
      if (closed) {
        while (j < s.size() && IsLowerASCII(s[j])) ++j;
      }
      pieces.emplace_back(s.substr(i, j - i));
      if (j >= s.size()) break;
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

Result<Validated> Validate(const Validator& v, const Map& data, const std::vector<Rule>& rules) {
  ValidationError errs;
  Validated out;
  std::set<std::string, std::less<>> taken;
  std::vector<parsedRule> scratch;
  for (const Rule& rule : rules) {
    const std::vector<parsedRule>& parsed = parsedRulesOf(rule.Rules, &scratch);
    std::string_view attribute = rule.Attribute;
    if (attribute.ends_with(".*")) {
      attribute.remove_suffix(2);
      auto it = data.find(attribute);
      if (it == data.end()) continue;
      // Every element, whatever the container: the "array" rule admits
      // objects too ({"x": 9}, a form's "ids[x]=9"), and the readers of
      // the validated input take their members as elements, so a member
      // is checked under its key as a list element is under its index.
      auto check = [&](std::string_view key, const Value& element) {
        std::string name = std::string(attribute) + "." + std::string(key);
        validateAttribute(v, data, name, element, true, parsed, &errs);
      };
      if (const List* elements = it->second.if_list()) {
        for (size_t i = 0; i < elements->size(); ++i) check(std::to_string(i), (*elements)[i]);
      } else if (const Map* members = it->second.if_map()) {
        for (const auto& [key, element] : *members) check(key, element);
      } else if (const Object* members = it->second.if_object()) {
        for (const base::ObjectMember& m : *members) check(m.key, m.value);
      }
      continue;
    }
    auto it = data.find(attribute);
    bool present = it != data.end();
    if (!present && HasRule(parsed, "sometimes")) continue;
    static const Value kNull;
    validateAttribute(v, data, attribute, present ? it->second : kNull, present, parsed, &errs);
    if (taken.count(attribute) > 0) continue;
    if (present) {
      out.Set(attribute, it->second);
      taken.emplace(attribute);
    } else if (const UploadedFile* file = FileOf(v, attribute);
               file != nullptr &&
               (HasRule(parsed, "file") || HasRule(parsed, "mimes") || HasRule(parsed, "image"))) {
      out.SetFile(attribute, *file);
      taken.emplace(attribute);
    }
  }
  if (!errs.empty()) return NewValidationError(std::move(errs));
  return out;
}

}  // namespace vekplane::httpx
