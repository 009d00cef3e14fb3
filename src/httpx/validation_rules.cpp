/*
 * Compiles each built-in rule name and its parameters into a RuleCheck closure, and holds the
 * helpers those closures share. compileBuiltinRule captures the parsed parameters by value at
 * compile time, so at run time a check reads only its CheckContext: the value, its presence, the
 * whole data map, any upload, and the Validator's checker and route parameters. In strict mode
 * malformed limits, patterns and SQL names become compile errors; otherwise they are kept and each
 * branch decides how its check then behaves. sizeOf, isEmpty, validEmail and validURL give the
 * checks their shared notions of size, emptiness and well-formed addresses.
 */
#include "httpx/validation_rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/printf.h>

#include "base/text.h"
#include "httpx/date.h"
#include "httpx/sniff.h"
#include "httpx/validation_db.h"

namespace vekplane::httpx {

namespace {

// Every name compileBuiltinRule handles, markers included; IsBuiltinRule and RegisterRule use it
// to keep registered names apart from these.
constexpr std::array<std::string_view, 31> kBuiltinRules = {
    "required", "required_if", "string",    "integer",    "numeric",   "boolean",
    "array",    "email",       "url",       "date",       "after",     "in",
    "not_in",   "min",         "max",       "alpha_num",  "alpha_dash", "confirmed",
    "regex",    "file",        "mimes",     "unique",     "exists",    "bail",
    "nullable", "sometimes",   "present",   "filled",     "accepted",  "image",
    "max_bytes",
};

// Each pattern compiles once on first use; any name other than integer and alpha_num gets the
// alpha_dash pattern.
const re2::RE2& FixedPattern(std::string_view which) {
  static const re2::RE2 kInteger(R"(^[+-]?\d+$)");
  // Unicode letter, mark and number classes, so "café1" passes alpha_num.
  static const re2::RE2 kAlphaNum(R"(^[\pL\pM\pN]+$)");
  static const re2::RE2 kAlphaDash(R"(^[\pL\pM\pN_-]+$)");
  if (which == "integer") return kInteger;
  if (which == "alpha_num") return kAlphaNum;
  return kAlphaDash;
}

// The patterns carry ^ and $, so a partial match still tests the whole text.
bool Matches(std::string_view which, const std::string& text) {
  return re2::RE2::PartialMatch(text, FixedPattern(which));
}

// A missing key yields a shared static null, so the returned reference stays valid.
const Value& Lookup(const Map& data, std::string_view key) {
  static const Value kNull;
  auto it = data.find(key);
  return it == data.end() ? kNull : it->second;
}

// An index past the end gives an empty string, so a rule written without parameters still compiles
// in as-written mode.
std::string Param(const std::vector<std::string>& params, size_t i) {
  return i < params.size() ? params[i] : std::string();
}

// RFC 5322 atext as the mail parser reads it: visible ASCII but the
// specials, and every non-ASCII character.
bool IsAtext(char32_t r) {
  switch (r) {
    case '(': case ')': case '<': case '>': case '[': case ']':
    case ':': case ';': case '@': case '\\': case ',': case '"':
      return false;
    default:
      return ('!' <= r && r <= '~') || r >= 0x80;
  }
}

// dot-atom: atext runs joined by single dots, valid UTF-8.
bool IsDotAtom(std::string_view s) {
  // Rejects a leading, trailing or doubled dot before decoding.
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != s.npos) return false;
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    // Only an undecodable byte comes back as a width-1 replacement; a genuine U+FFFD is three
    // bytes wide and passes.
    if (r.r == base::kReplacementChar && r.width == 1) return false;
    if (r.r != '.' && !IsAtext(r.r)) return false;
    i += r.width;
  }
  return true;
}

// "[" dtext "]" naming an IPv4 or IPv6 address.
bool IsDomainLiteral(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  // Copied because inet_pton needs a NUL-terminated string; the 16-byte buffer fits an IPv6
  // address, IPv4 uses 4 of it.
  std::string ip(s.substr(1, s.size() - 2));
  unsigned char buf[16];
  return inet_pton(AF_INET, ip.c_str(), buf) == 1 || inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

std::optional<std::string> Msg(const char* format, std::string_view d) {
  return fmt::sprintf(format, d);
}

using Compiled = std::optional<Result<RuleCheck>>;

template <typename F>
Compiled Check(F f) {
  // Wraps any callable as a successful compiled check.
  return Result<RuleCheck>(RuleCheck(std::move(f)));
}

Compiled Malformed(std::string what) { return Result<RuleCheck>(Error(std::move(what))); }

}  // namespace

bool IsBuiltinRule(std::string_view name) {
  return std::find(kBuiltinRules.begin(), kBuiltinRules.end(), name) != kBuiltinRules.end();
}

// Whitespace-only strings and empty containers are empty; numbers, booleans and zero never are.
bool isEmpty(const Value& value) {
  if (value.is_null()) return true;
  if (const std::string* s = value.if_string()) return base::TrimSpace(*s).empty();
  if (const List* l = value.if_list()) return l->empty();
  if (const Map* m = value.if_map()) return m->empty();
  if (const Object* o = value.if_object()) return o->empty();
  return false;
}

// The first match decides the kind: an upload (in KiB, so 2048 bytes is 2), then a numeric value
// when the rules hold integer or numeric, then a container's count, else the number of UTF-8
// characters. Example: "123" under "numeric|max:100" measures 123 and fails; without numeric it
// measures 3 and passes.
Size sizeOf(const Value& value, bool numeric, const UploadedFile* file) {
  if (file != nullptr) return {SizeKind::kFile, static_cast<double>(file->Size) / 1024.0};
  if (numeric && IsNumeric(value)) {
    Result<double> d = base::ParseFloat(ToString(value));
    // Numeric text that does not parse as a float reads as 0.
    return {SizeKind::kNumeric, d.ok() ? *d : 0};
  }
  if (const List* l = value.if_list()) return {SizeKind::kArray, static_cast<double>(l->size())};
  if (const Map* m = value.if_map()) return {SizeKind::kArray, static_cast<double>(m->size())};
  if (const Object* o = value.if_object()) return {SizeKind::kArray, static_cast<double>(o->Len())};
  return {SizeKind::kString, static_cast<double>(base::RuneCount(ToString(value)))};
}

// Splits at the first "@", so a second "@" lands in the domain, where it is not atext and fails;
// quoted local parts fail likewise.
bool validEmail(std::string_view s) {
  size_t at = s.find('@');
  if (s.find(' ') != s.npos || at == s.npos) return false;
  std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  if (!IsDotAtom(local)) return false;
  return domain.starts_with('[') ? IsDomainLiteral(domain) : IsDotAtom(domain);
}

// Must stay sorted, since validURL finds a scheme in it with binary_search.
const std::vector<std::string_view>& KnownURLSchemes() {
  static const std::vector<std::string_view> kSchemes = {
    "aaa", "aaas", "about", "acap", "acct", "acr", "adiumxtra", "afp", "afs", "aim", "apt",
    "attachment", "aw", "barion", "beshare", "bitcoin", "blob", "bolo", "callto", "cap",
    "chrome", "chrome-extension", "cid", "coap", "coaps", "com-eventbrite-attendee", "content",
    "crid", "cvs", "data", "dav", "dict", "dlna-playcontainer", "dlna-playsingle", "dns",
    "dntp", "dtn", "dvb", "ed2k", "example", "facetime", "fax", "feed", "feedready", "file",
    "filesystem", "finger", "fish", "ftp", "geo", "gg", "git", "gizmoproject", "go", "gopher",
    "gtalk", "h323", "ham", "hcp", "http", "https", "iax", "icap", "icon", "im", "imap", "info",
    "iotdisco", "ipn", "ipp", "ipps", "irc", "irc6", "ircs", "iris", "iris.beep", "iris.lwz",
    "iris.xpc", "iris.xpcs", "itms", "jabber", "jar", "jms", "keyparc", "lastfm", "ldap",
    "ldaps", "magnet", "mailserver", "mailto", "maps", "market", "message", "mid", "mms",
    "modem", "ms-help", "ms-settings", "ms-settings-airplanemode", "ms-settings-bluetooth",
    "ms-settings-camera", "ms-settings-cellular", "ms-settings-cloudstorage",
    "ms-settings-emailandaccounts", "ms-settings-language", "ms-settings-location",
    "ms-settings-lock", "ms-settings-nfctransactions", "ms-settings-notifications",
    "ms-settings-power", "ms-settings-privacy", "ms-settings-proximity",
    "ms-settings-screenrotation", "ms-settings-wifi", "ms-settings-workplace", "msnim", "msrp",
    "msrps", "mtqp", "mumble", "mupdate", "mvn", "news", "nfs", "ni", "nih", "nntp", "notes",
    "oid", "opaquelocktoken", "pack", "palm", "paparazzi", "pkcs11", "platform", "pop", "pres",
    "prospero", "proxy", "psyc", "query", "redis", "rediss", "reload", "res", "resource", "rmi",
    "rsync", "rtmfp", "rtmp", "rtsp", "rtsps", "rtspu", "s3", "secondlife", "service",
    "session", "sftp", "sgn", "shttp", "sieve", "sip", "sips", "skype", "smb", "sms", "smtp",
    "snews", "snmp", "soap.beep", "soap.beeps", "soldat", "spotify", "ssh", "steam", "stun",
    "stuns", "submit", "svn", "tag", "teamspeak", "tel", "teliaeid", "telnet", "tftp", "things",
    "thismessage", "tip", "tn3270", "turn", "turns", "tv", "udp", "unreal", "urn", "ut2004",
    "vemmi", "ventrilo", "videotex", "view-source", "wais", "webcal", "ws", "wss", "wtai",
    "wyciwyg", "xcon", "xcon-userid", "xfire", "xmlrpc.beep", "xmlrpc.beeps", "xmpp", "xri",
    "ymsgr", "z39.50", "z39.50r", "z39.50s",
  };
  return kSchemes;
}

bool validURL(std::string_view s, const std::vector<std::string>& schemes) {
  auto parsed = boost::urls::parse_uri(s);
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  if (u.scheme().empty() || !u.has_authority() || u.encoded_host().empty()) return false;
  // After an authority the path is empty or begins with "/" (RFC 3986
  // path-abempty); Boost 1.81 lets "host:port/" through with "port/" as the
  // path, which would accept a port that is not a number.
  if (!u.encoded_path().empty() && !u.encoded_path().starts_with('/')) return false;
  std::string scheme = base::ToLowerASCII(std::string_view(u.scheme().data(), u.scheme().size()));
  if (schemes.empty()) {
    const auto& known = KnownURLSchemes();
    return std::binary_search(known.begin(), known.end(), scheme);
  }
  return std::any_of(schemes.begin(), schemes.end(),
                     [&](const std::string& want) { return base::ToLowerASCII(want) == scheme; });
}

// The first character is the delimiter and its last occurrence closes the pattern; after it only
// an "i" flag matters. Example: "/^a\/b$/i" gives pattern "^a/b$", matched ignoring case.
Result<std::unique_ptr<re2::RE2>> compileDelimitedRegex(std::string_view param) {
  const Error bad("bad regex");
  if (param.size() < 2) return bad;
  size_t last = param.rfind(param[0]);
  // The delimiter occurs only once, so the pattern never closes.
  if (last == 0) return bad;
  std::string pattern = base::ReplaceAll(param.substr(1, last - 1), "\\'", "'");
  pattern = base::ReplaceAll(pattern, "\\/", "/");
  re2::RE2::Options options;
  // Keeps RE2 from logging each bad pattern; the caller gets "bad regex" with no detail.
  options.set_log_errors(false);
  options.set_case_sensitive(param.substr(last + 1).find('i') == std::string_view::npos);
  auto re = std::make_unique<re2::RE2>(pattern, options);
  if (!re->ok()) return bad;
  return re;
}

Compiled compileBuiltinRule(std::string_view name, const std::vector<std::string>& params,
                            RuleMode mode) {
  const bool strict = mode == RuleMode::kStrict;

  // These compile to a null check; their effect comes from the flags CompileList sets and from
  // IsImplicitRule.
  if (name == "bail" || name == "nullable" || name == "sometimes" || name == "present" ||
      name == "filled" || name == "accepted" || name == "image") {
    return Result<RuleCheck>(RuleCheck());
  }
  if (name == "required") {
    return Check([](const CheckContext& c) -> std::optional<std::string> {
      // An upload satisfies required even though the data value is null; whitespace-only text does
      // not.
      if (c.present && (c.file != nullptr || !isEmpty(c.value))) return std::nullopt;
      return Msg("The %s field is required.", c.display);
    });
  }
  if (name == "required_if" || name == "after") {
    std::string other = Param(params, 0);
    // As written, an empty name makes the check look up the key "".
    if (strict && other.empty()) return Malformed("names no other attribute");
    std::string other_display = displayName(other);
    if (name == "after") {
      return Check([other, other_display](const CheckContext& c) -> std::optional<std::string> {
        // An unparseable or missing date on either side fails, and equal dates fail because the
        // comparison is strict.
        auto mine = ParseDate(c.value), theirs = ParseDate(Lookup(c.data, other));
        if (mine && theirs && *mine > *theirs) return std::nullopt;
        return fmt::sprintf("The %s field must be a date after %s.", c.display, other_display);
      });
    }
    std::string expected = Param(params, 1);
    return Check([other, other_display, expected](const CheckContext& c) -> std::optional<std::string> {
      // Passes while the other value's text differs from expected; otherwise the attribute must be
      // present and non-empty. Example: "required_if:type,url" with type "url" and no link gives
      // "The link field is required when type is url."
      if (ToString(Lookup(c.data, other)) != expected || (c.present && !isEmpty(c.value))) {
        return std::nullopt;
      }
      return fmt::sprintf("The %s field is required when %s is %s.", c.display, other_display,
                          expected);
    });
  }
  if (name == "string") {
    return Check([](const CheckContext& c) -> std::optional<std::string> {
      const std::string* s = c.value.if_string();
      if (s == nullptr) return Msg("The %s field must be a string.", c.display);
      // PostgreSQL cuts a text parameter at NUL and refuses invalid UTF-8
      // outright, while SQLite stores both: such text is the sender's fault
      // on either database.
      if (s->find('\0') != std::string::npos || !base::ValidUTF8(*s)) {
        return Msg("The %s field must be valid UTF-8 text without NUL characters.", c.display);
      }
      return std::nullopt;
    });
  }
  if (name == "integer") {
    return Check([](const CheckContext& c) -> std::optional<std::string> {
      // Booleans are refused before their text is tested; "+12" and "-0" pass, "1.0" does not.
      if (!c.value.is_bool() && Matches("integer", ToString(c.value))) return std::nullopt;
      return Msg("The %s field must be an integer.", c.display);
    });
  }
  if (name == "numeric") {
    return Check([](const CheckContext& c) -> std::optional<std::string> {
      if (IsNumeric(c.value)) return std::nullopt;
      return Msg("The %s field must be a number.", c.display);
    });
  }
  if (name == "boolean") {
    return Check([](const CheckContext& c) -> std::optional<std::string> {
      const Value& v = c.value;
      bool ok = v.is_bool();
      // Each later test overwrites ok for its own type, so 0 and 1 pass in any numeric or text
      // form, as does a real boolean; "true" as text fails.
      if (const int64_t* i = v.if_int()) ok = *i == 0 || *i == 1;
      if (const double* f = v.if_double()) ok = *f == 0 || *f == 1;
      if (const std::string* s = v.if_string()) ok = *s == "0" || *s == "1";
      if (const Number* n = v.if_number()) ok = n->text == "0" || n->text == "1";
      if (ok) return std::nullopt;
      return Msg("The %s field must be true or false.", c.display);
    });
  }
  if (name == "array") {
    return Check([](const CheckContext& c) -> std::optional<std::string> {
      // Maps and objects count as arrays too, matching how Run walks "key.*" elements.
      if (c.value.is_list() || c.value.is_map() || c.value.is_object()) return std::nullopt;
      return Msg("The %s field must be an array.", c.display);
    });
  }
  if (name == "email") {
    return Check([](const CheckContext& c) -> std::optional<std::string> {
      if (c.value.is_string() && validEmail(*c.value.if_string())) return std::nullopt;
      return Msg("The %s field must be a valid email address.", c.display);
    });
  }
  if (name == "url") {
    return Check([schemes = params](const CheckContext& c) -> std::optional<std::string> {
      if (c.value.is_string() && validURL(*c.value.if_string(), schemes)) return std::nullopt;
      return Msg("The %s field must be a valid URL.", c.display);
    });
  }
  if (name == "date") {
    return Check([](const CheckContext& c) -> std::optional<std::string> {
      if (ParseDate(c.value)) return std::nullopt;
      return Msg("The %s field must be a valid date.", c.display);
    });
  }
  if (name == "in" || name == "not_in") {
    const bool in = name == "in";
    return Check([in, listed = params](const CheckContext& c) -> std::optional<std::string> {
      // Exact comparison of the value's text, so "A" is not in "in:a,b".
      std::string s = ToString(c.value);
      if ((std::find(listed.begin(), listed.end(), s) != listed.end()) == in) return std::nullopt;
      return Msg("The selected %s is invalid.", c.display);
    });
  }
  if (name == "min" || name == "max") {
    std::string limit_text = Param(params, 0);
    Result<double> parsed = base::ParseFloat(limit_text);
    if (strict && !parsed.ok()) return Malformed("the limit " + base::Quote(limit_text) + " is not a number");
    // In as-written mode an unparseable limit becomes 0.
    const double limit = parsed.ok() ? *parsed : 0;
    const bool is_min = name == "min";
    return Check([limit, limit_text, is_min](const CheckContext& c) -> std::optional<std::string> {
      Size size = sizeOf(c.value, c.numeric, c.file);
      // Both bounds are inclusive: "max:255" accepts exactly 255 characters.
      if (is_min ? limit <= size.size : limit >= size.size) return std::nullopt;
      // By the kind of size, as SizeKind orders them; the max message, then the min.
      static constexpr const char* kMessages[][2] = {
          {"The %s field must not be greater than %s kilobytes.", "The %s field must be at least %s kilobytes."},
          {"The %s field must not be greater than %s.", "The %s field must be at least %s."},
          {"The %s field must not have more than %s items.", "The %s field must have at least %s items."},
          {"The %s field must not be greater than %s characters.", "The %s field must be at least %s characters."},
      };
      static_assert(static_cast<size_t>(SizeKind::kString) == 3, "one row of kMessages per SizeKind");
      const char* format = kMessages[static_cast<size_t>(size.kind)][is_min ? 1 : 0];
      // The limit is printed as written in the rule, not as parsed.
      return fmt::sprintf(format, c.display, limit_text);
    });
  }
  if (name == "max_bytes") {
    // What a password hash reads is bounded in bytes, not characters.
    std::string limit_text = Param(params, 0);
    Result<int64_t> parsed = base::ParseInt(limit_text);
    if (strict && !parsed.ok()) return Malformed("the limit " + base::Quote(limit_text) + " is not a number");
    // A limit that is no number refuses every value.
    std::optional<int64_t> limit;
    if (parsed.ok()) limit = *parsed;
    return Check([limit, limit_text](const CheckContext& c) -> std::optional<std::string> {
      // Counts bytes, not characters: "é" is 2 bytes in UTF-8.
      if (limit && static_cast<int64_t>(ToString(c.value).size()) <= *limit) return std::nullopt;
      return fmt::sprintf("The %s field must not be greater than %s bytes.", c.display, limit_text);
    });
  }
  if (name == "alpha_num") {
    return Check([](const CheckContext& c) -> std::optional<std::string> {
      if (Matches("alpha_num", ToString(c.value))) return std::nullopt;
      return Msg("The %s field must only contain letters and numbers.", c.display);
    });
  }
  if (name == "alpha_dash") {
    return Check([](const CheckContext& c) -> std::optional<std::string> {
      if (Matches("alpha_dash", ToString(c.value))) return std::nullopt;
      return Msg("The %s field must only contain letters, numbers, dashes, and underscores.",
                 c.display);
    });
  }
  if (name == "confirmed") {
    return Check([](const CheckContext& c) -> std::optional<std::string> {
      // The attribute's own name plus "_confirmation", looked up at the top level of data, so
      // element "ids.0" looks for "ids.0_confirmation".
      const Value& other = Lookup(c.data, std::string(c.attribute) + "_confirmation");
      // An absent or null confirmation fails even where the texts would match.
      if (!other.is_null() && ToString(other) == ToString(c.value)) return std::nullopt;
      return Msg("The %s field confirmation does not match.", c.display);
    });
  }
  if (name == "regex") {
    Result<std::unique_ptr<re2::RE2>> compiled = compileDelimitedRegex(Param(params, 0));
    if (strict && !compiled.ok()) return Malformed(compiled.error().Message());
    // A pattern that does not compile refuses every value.
    std::shared_ptr<const re2::RE2> re;
    // Moved into a shared_ptr so every copy of the check shares one compiled pattern.
    if (compiled.ok()) re = std::move(*compiled);
    return Check([re](const CheckContext& c) -> std::optional<std::string> {
      // PartialMatch is unanchored, so a pattern without ^ and $ only needs to occur somewhere in
      // the text.
      if (re && re2::RE2::PartialMatch(ToString(c.value), *re)) return std::nullopt;
      return Msg("The %s field format is invalid.", c.display);
    });
  }
  if (name == "file") {
    return Check([](const CheckContext& c) -> std::optional<std::string> {
      if (c.file != nullptr) return std::nullopt;
      return Msg("The %s field must be a file.", c.display);
    });
  }
  if (name == "mimes") {
    return Check([extensions = params, listed = base::Join(params, ", ")](
                     const CheckContext& c) -> std::optional<std::string> {
      if (c.file != nullptr && fileHasExtension(*c.file, extensions)) return std::nullopt;
      // The message lists the parameters joined by ", " as written.
      return fmt::sprintf("The %s field must be a file of type: %s.", c.display, listed);
    });
  }
  if (name == "unique" || name == "exists") {
    const bool unique = name == "unique";
    std::string table = Param(params, 0);
    std::string column = Param(params, 1);
    // Only unique takes an except value (parameters 2 and 3); exists ignores extra parameters.
    // Example: "unique:users,email,{id}" skips rows whose id equals the route's id.
    const bool except = unique && !Param(params, 2).empty();
    std::string except_param = except ? params[2] : std::string();
    std::string except_column = except ? Param(params, 3) : std::string();
    // The except column defaults to "id".
    if (except && except_column.empty()) except_column = "id";
    if (strict) {
      if (!IsSafeIdentifier(table)) return Malformed("bad table name " + base::Quote(table));
      // An empty column is allowed: the attribute name stands in for it at run time.
      if (!column.empty() && !IsSafeIdentifier(column)) {
        return Malformed("bad column name " + base::Quote(column));
      }
      if (except && !IsSafeIdentifier(except_column)) {
        return Malformed("bad column name " + base::Quote(except_column));
      }
    }
    return Check([unique, table, column, except, except_param, except_column](
                     const CheckContext& c) -> std::optional<std::string> {
      // Without a checker both rules pass.
      if (c.v.Checker == nullptr) return std::nullopt;
      std::optional<std::string> except_value;
      if (except) except_value = resolveParam(c.v, except_param);
      // A count that fails reads as 0: "unique" passes, "exists" fails.
      std::string_view col = column.empty() ? c.attribute : std::string_view(column);
      std::string_view except_col = except ? std::string_view(except_column) : std::string_view();
      Result<int64_t> n = c.v.Checker->Count(table, col, ToString(c.value), except_col, except_value);
      int64_t count = n.ok() ? *n : 0;
      if (unique) {
        // Any positive count means taken; a failed count was read as 0 above, so it passes.
        if (count <= 0) return std::nullopt;
        return Msg("The %s has already been taken.", c.display);
      }
      if (count != 0) return std::nullopt;
      return Msg("The selected %s is invalid.", c.display);
    });
  }
  // nullopt tells CompileList the name is not built in, so it tries the registry next.
  return std::nullopt;
}

}  // namespace vekplane::httpx
