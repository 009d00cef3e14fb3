#include "httpx/validation_rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/printf.h>

#include "base/text.h"
#include "httpx/date.h"
#include "httpx/ffmpeg_args.h"
#include "httpx/sniff.h"

namespace vekplane::httpx {

namespace {

constexpr std::array<std::string_view, 33> kKnownRules = {
    "required", "required_if", "string",    "integer",    "numeric",   "boolean",
    "array",    "email",       "url",       "date",       "after",     "in",
    "not_in",   "min",         "max",       "alpha_num",  "alpha_dash", "confirmed",
    "regex",    "file",        "mimes",     "unique",     "exists",    "bail",
    "nullable", "sometimes",   "present",   "filled",     "accepted",  "image",
    "max_bytes", "ffmpeg_input_args", "ffmpeg_output_args",
};

const re2::RE2& FixedPattern(std::string_view which) {
  static const re2::RE2 kInteger(R"(^[+-]?\d+$)");
  static const re2::RE2 kAlphaNum(R"(^[\pL\pM\pN]+$)");
  static const re2::RE2 kAlphaDash(R"(^[\pL\pM\pN_-]+$)");
  if (which == "integer") return kInteger;
  if (which == "alpha_num") return kAlphaNum;
  return kAlphaDash;
}

bool Matches(std::string_view which, const std::string& text) {
  return re2::RE2::PartialMatch(text, FixedPattern(which));
}

const Value& Lookup(const Map& data, std::string_view key) {
  static const Value kNull;
  auto it = data.find(key);
  return it == data.end() ? kNull : it->second;
}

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
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != s.npos) return false;
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    if (r.r == base::kReplacementChar && r.width == 1) return false;
    if (r.r != '.' && !IsAtext(r.r)) return false;
    i += r.width;
  }
  return true;
}

// "[" dtext "]" naming an IPv4 or IPv6 address.
bool IsDomainLiteral(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  std::string ip(s.substr(1, s.size() - 2));
  unsigned char buf[16];
  return inet_pton(AF_INET, ip.c_str(), buf) == 1 || inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

std::optional<std::string> Msg(const char* format, std::string_view d) {
  return fmt::sprintf(format, d);
}

}  // namespace

bool IsKnownRule(std::string_view name) {
  return std::find(kKnownRules.begin(), kKnownRules.end(), name) != kKnownRules.end();
}

bool isEmpty(const Value& value) {
  if (value.is_null()) return true;
  if (const std::string* s = value.if_string()) return base::TrimSpace(*s).empty();
  if (const List* l = value.if_list()) return l->empty();
  if (const Map* m = value.if_map()) return m->empty();
  if (const Object* o = value.if_object()) return o->empty();
  return false;
}

Size sizeOf(const Value& value, bool numeric, const UploadedFile* file) {
  if (file != nullptr) return {SizeKind::kFile, static_cast<double>(file->Size) / 1024.0};
  if (numeric && IsNumeric(value)) {
    Result<double> d = base::ParseFloat(ToString(value));
    return {SizeKind::kNumeric, d.ok() ? *d : 0};
  }
  if (const List* l = value.if_list()) return {SizeKind::kArray, static_cast<double>(l->size())};
  if (const Map* m = value.if_map()) return {SizeKind::kArray, static_cast<double>(m->size())};
  if (const Object* o = value.if_object()) return {SizeKind::kArray, static_cast<double>(o->Len())};
  return {SizeKind::kString, static_cast<double>(base::RuneCount(ToString(value)))};
}

bool validEmail(std::string_view s) {
  size_t at = s.find('@');
  if (s.find(' ') != s.npos || at == s.npos) return false;
  std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  if (!IsDotAtom(local)) return false;
  return domain.starts_with('[') ? IsDomainLiteral(domain) : IsDotAtom(domain);
}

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

Result<std::unique_ptr<re2::RE2>> compileDelimitedRegex(std::string_view param) {
  const Error bad("bad regex");
  if (param.size() < 2) return bad;
  size_t last = param.rfind(param[0]);
  if (last == 0) return bad;
  std::string pattern = base::ReplaceAll(param.substr(1, last - 1), "\\'", "'");
  pattern = base::ReplaceAll(pattern, "\\/", "/");
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(param.substr(last + 1).find('i') == std::string_view::npos);
  auto re = std::make_unique<re2::RE2>(pattern, options);
  if (!re->ok()) return bad;
  return re;
}

std::optional<std::string> check(const CheckContext& c, std::string_view name,
                                 const std::vector<std::string>& params) {
  const std::string& d = c.display;
  const Value& v = c.value;

  if (name == "required") {
    if (c.present && (c.file != nullptr || !isEmpty(v))) return std::nullopt;
    return Msg("The %s field is required.", d);
  }
  if (name == "required_if") {
    std::string other = Param(params, 0), expected = Param(params, 1);
    if (ToString(Lookup(c.data, other)) != expected || (c.present && !isEmpty(v))) {
      return std::nullopt;
    }
    return fmt::sprintf("The %s field is required when %s is %s.", d, displayName(other), expected);
  }
  if (name == "string") {
    const std::string* s = v.if_string();
    if (s == nullptr) return Msg("The %s field must be a string.", d);
    // PostgreSQL cuts a text parameter at NUL and refuses invalid UTF-8
    // outright, while SQLite stores both: such text is the sender's fault
    // on either database.
    if (s->find('\0') != std::string::npos || !base::ValidUTF8(*s)) {
      return Msg("The %s field must be valid UTF-8 text without NUL characters.", d);
    }
    return std::nullopt;
  }
  if (name == "integer") {
    if (!v.is_bool() && Matches("integer", ToString(v))) return std::nullopt;
    return Msg("The %s field must be an integer.", d);
  }
  if (name == "numeric") {
    if (IsNumeric(v)) return std::nullopt;
    return Msg("The %s field must be a number.", d);
  }
  if (name == "boolean") {
    bool ok = v.is_bool();
    if (const int64_t* i = v.if_int()) ok = *i == 0 || *i == 1;
    if (const double* f = v.if_double()) ok = *f == 0 || *f == 1;
    if (const std::string* s = v.if_string()) ok = *s == "0" || *s == "1";
    if (const Number* n = v.if_number()) ok = n->text == "0" || n->text == "1";
    if (ok) return std::nullopt;
    return Msg("The %s field must be true or false.", d);
  }
  if (name == "array") {
    if (v.is_list() || v.is_map() || v.is_object()) return std::nullopt;
    return Msg("The %s field must be an array.", d);
  }
  if (name == "email") {
    if (v.is_string() && validEmail(*v.if_string())) return std::nullopt;
    return Msg("The %s field must be a valid email address.", d);
  }
  if (name == "url") {
    if (v.is_string() && validURL(*v.if_string(), params)) return std::nullopt;
    return Msg("The %s field must be a valid URL.", d);
  }
  if (name == "date") {
    if (ParseDate(v)) return std::nullopt;
    return Msg("The %s field must be a valid date.", d);
  }
  if (name == "after") {
    std::string other = Param(params, 0);
    auto mine = ParseDate(v), theirs = ParseDate(Lookup(c.data, other));
    if (mine && theirs && *mine > *theirs) return std::nullopt;
    return fmt::sprintf("The %s field must be a date after %s.", d, displayName(other));
  }
  if (name == "in" || name == "not_in") {
    std::string s = ToString(v);
    bool listed = std::find(params.begin(), params.end(), s) != params.end();
    if (listed == (name == "in")) return std::nullopt;
    return Msg("The selected %s is invalid.", d);
  }
  if (name == "min" || name == "max") {
    std::string limit_text = Param(params, 0);
    Result<double> parsed = base::ParseFloat(limit_text);
    double limit = parsed.ok() ? *parsed : 0;
    Size size = sizeOf(v, c.numeric, c.file);
    bool is_min = name == "min";
    if (is_min ? limit <= size.size : limit >= size.size) return std::nullopt;
    const char* format = nullptr;
    switch (size.kind) {
      case SizeKind::kFile:
        format = is_min ? "The %s field must be at least %s kilobytes."
                        : "The %s field must not be greater than %s kilobytes.";
        break;
      case SizeKind::kArray:
        format = is_min ? "The %s field must have at least %s items."
                        : "The %s field must not have more than %s items.";
        break;
      case SizeKind::kNumeric:
        format = is_min ? "The %s field must be at least %s."
                        : "The %s field must not be greater than %s.";
        break;
      case SizeKind::kString:
        format = is_min ? "The %s field must be at least %s characters."
                        : "The %s field must not be greater than %s characters.";
        break;
    }
    return fmt::sprintf(format, d, limit_text);
  }
  if (name == "max_bytes") {
    // What a password hash reads is bounded in bytes, not characters.
    std::string limit_text = Param(params, 0);
    Result<int64_t> limit = base::ParseInt(limit_text);
    if (limit.ok() && static_cast<int64_t>(ToString(v).size()) <= *limit) return std::nullopt;
    return fmt::sprintf("The %s field must not be greater than %s bytes.", d, limit_text);
  }
  if (name == "ffmpeg_input_args" || name == "ffmpeg_output_args") {
    if (!v.is_string()) return std::nullopt;  // the "string" rule's to refuse
    return CheckFfmpegArgs(
        name == "ffmpeg_input_args" ? FfmpegArgsKind::kInput : FfmpegArgsKind::kOutput, d,
        base::TrimSpace(*v.if_string()));
  }
  if (name == "alpha_num") {
    if (Matches("alpha_num", ToString(v))) return std::nullopt;
    return Msg("The %s field must only contain letters and numbers.", d);
  }
  if (name == "alpha_dash") {
    if (Matches("alpha_dash", ToString(v))) return std::nullopt;
    return Msg("The %s field must only contain letters, numbers, dashes, and underscores.", d);
  }
  if (name == "confirmed") {
    const Value& other = Lookup(c.data, std::string(c.attribute) + "_confirmation");
    if (!other.is_null() && ToString(other) == ToString(v)) return std::nullopt;
    return Msg("The %s field confirmation does not match.", d);
  }
  if (name == "regex") {
    auto re = compileDelimitedRegex(Param(params, 0));
    if (re.ok() && re2::RE2::PartialMatch(ToString(v), **re)) return std::nullopt;
    return Msg("The %s field format is invalid.", d);
  }
  if (name == "file") {
    if (c.file != nullptr) return std::nullopt;
    return Msg("The %s field must be a file.", d);
  }
  if (name == "mimes") {
    if (c.file != nullptr && fileHasExtension(*c.file, params)) return std::nullopt;
    return fmt::sprintf("The %s field must be a file of type: %s.", d, base::Join(params, ", "));
  }
  if (name == "unique" || name == "exists") {
    if (c.v.Checker == nullptr) return std::nullopt;
    bool unique = name == "unique";
    std::string table = Param(params, 0);
    std::string column = Param(params, 1);
    if (column.empty()) column = std::string(c.attribute);
    std::string except_column;
    std::optional<std::string> except_value;
    if (unique && !Param(params, 2).empty()) {
      except_value = resolveParam(c.v, params[2]);
      except_column = Param(params, 3);
      if (except_column.empty()) except_column = "id";
    }
    // A count that fails reads as 0: "unique" passes, "exists" fails.
    Result<int64_t> n = c.v.Checker->Count(table, column, ToString(v), except_column, except_value);
    int64_t count = n.ok() ? *n : 0;
    if (unique) {
      if (count <= 0) return std::nullopt;
      return Msg("The %s has already been taken.", d);
    }
    if (count != 0) return std::nullopt;
    return Msg("The selected %s is invalid.", d);
  }
  // "present", "filled", "accepted", "image" and unknown names.
  return std::nullopt;
}

}  // namespace vekplane::httpx
