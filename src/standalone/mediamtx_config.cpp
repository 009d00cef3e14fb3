/*
 * Produces mediamtx.yml from the embedded template on a first start and patches an existing file
 * on later starts. Both paths replace whole lines: patching uses fixed full-line patterns, so only
 * lines in the system's own form change, while a new file replaces lines by their key prefix.
 * WriteMediaMtxConfig checks the settings before it reads or writes anything. It then patches the
 * file if one exists, writes the template otherwise, and keeps the file owner-only either way.
 */
#include "standalone/mediamtx_config.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "base/fs.h"
#include "base/text.h"
#include "standalone/files.h"

namespace vekplane::embedded {
// The files built into the program; the template is read from them.
base::EmbeddedFS standalone_files();
}

namespace vekplane::standalone {

namespace {

// The line patterns, each matched against one whole line.
const RE2& secretLine() {
  // FullMatch anchors the pattern at the line's start, so indented or commented secret lines are
  // left alone. The .* also takes any trailing carriage return.
  static const RE2 re(R"(hlsCDNSecret:.*)");
  return re;
}
// Any port, or none: a line that an earlier start wrote without one is
// brought up to date like any other.
const RE2& hookLine() {
  // Only a loopback hook with exactly this path matches. A foreign host, or a longer path such as
  // ".../auth/x", is kept.
  static const RE2 re(R"(authHTTPAddress: http://127\.0\.0\.1:\d*/api/internal/mediamtx/auth)");
  return re;
}
const RE2& hostLine() {
  static const RE2 re(R"(webrtcAdditionalHosts: \[[^\]]*\])");
  return re;
}

// Checks bytes below 0x20 and DEL. Bytes above 0x7f, such as UTF-8, pass.
bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Empty and "localhost" both mean there is no public host, so the host line is left as it is.
bool knownHost(const MediaMtxSettings& s) { return !s.PublicHost.empty() && s.PublicHost != "localhost"; }

std::string hookText(const MediaMtxSettings& s) {
  return "authHTTPAddress: http://127.0.0.1:" + s.Port + "/api/internal/mediamtx/auth";
}
std::string secretText(const MediaMtxSettings& s) { return "hlsCDNSecret: " + base::Quote(s.Secret); }
std::string hostText(const MediaMtxSettings& s) { return "webrtcAdditionalHosts: [" + s.PublicHost + "]"; }

// A value YAML reads as the same text without quotes: a path of ordinary
// characters. Anything else is written double-quoted.
std::string yamlPath(const std::string& value) {
  // An empty value is quoted, so a blank recordPath is never written.
  bool plain = !value.empty();
  for (size_t i = 0; plain && i < value.size(); ++i) {
    char c = value[i];
    bool ordinary = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '.' || c == '_' || c == '%' || (i > 0 && (c == '-' || c == '+'));
    if (!ordinary) plain = false;
  }
  return plain ? value : base::Quote(value);
}

// Replaces every line for which `match` holds by `replacement`.
std::string replaceLines(std::string_view text, const std::function<bool(std::string_view)>& match,
                         const std::string& replacement) {
  // Splits only at '\n'. Text that ends in '\n' yields a final empty line, which no pattern
  // matches. Text without a final newline gets none added, so the line count never changes.
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                               : end - start);
    if (match(line)) {
      out += replacement;
    } else {
      out += line;
    }
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::function<bool(std::string_view)> fullMatch(const RE2& re) {
  // Holds the pattern by reference; each pattern is a function-local static, so it outlives the
  // lambda.
  return [&re](std::string_view line) { return RE2::FullMatch(line, re); };
}

std::function<bool(std::string_view)> startsWith(std::string prefix) {
  return [prefix = std::move(prefix)](std::string_view line) { return line.starts_with(prefix); };
}

}  // namespace

std::string MediaMtxTemplate() {
  Result<std::string> t = embedded::standalone_files().ReadFile("mediamtx.yml");
  // A template that cannot be read yields an empty string, which every replacement then leaves
  // empty.
  return t.ok() ? *t : std::string();
}

Error CheckMediaMtxSettings(const MediaMtxSettings& s) {
  if (hasControl(s.Port)) return Error("the HTTP port holds a control character");
  if (hasControl(s.Secret)) return Error("the gateway secret holds a control character");
  if (hasControl(s.Recordings)) return Error("the recordings folder holds a control character");
  // The host is checked only when it will be written. The colon admits IPv6 literals.
  if (knownHost(s)) {
    for (char c : s.PublicHost) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '-' || c == ':';
      if (!ok) {
        return Error("the public host " + base::Quote(s.PublicHost) +
                     " is not a host name or IP address");
      }
    }
  }
  return Error();
}

std::string PatchMediaMtxConfig(std::string_view text, const MediaMtxSettings& s) {
  std::string out = replaceLines(text, fullMatch(secretLine()), secretText(s));
  out = replaceLines(out, fullMatch(hookLine()), hookText(s));
  // The host line is skipped for an empty or "localhost" host, so the list already in the file
  // stays.
  if (knownHost(s)) out = replaceLines(out, fullMatch(hostLine()), hostText(s));
  return out;
}

std::string NewMediaMtxConfig(const MediaMtxSettings& s) {
  std::string out = MediaMtxTemplate();
  // Prefixes rather than full patterns are used because the template's own values on these lines
  // are not fixed. The listening addresses are pinned to loopback.
  out = replaceLines(out, startsWith("authHTTPAddress:"), hookText(s));
  out = replaceLines(out, startsWith("apiAddress:"), "apiAddress: 127.0.0.1:9997");
  out = replaceLines(out, startsWith("metricsAddress:"), "metricsAddress: 127.0.0.1:9998");
  out = replaceLines(out, startsWith("playbackAddress:"), "playbackAddress: 127.0.0.1:9996");
  out = replaceLines(out, startsWith("hlsAddress:"), "hlsAddress: 127.0.0.1:8888");
  out = replaceLines(out, startsWith("hlsCDNSecret:"), secretText(s));
  // The two leading spaces match only the recordPath inside the indented defaults block.
  out = replaceLines(out, startsWith("  recordPath:"),
                     "  recordPath: " + yamlPath(s.Recordings + "/%path/%Y-%m-%d_%H-%M-%S-%f_%z"));
  if (knownHost(s)) out = replaceLines(out, startsWith("webrtcAdditionalHosts:"), hostText(s));
  return out;
}

Result<std::string> WriteMediaMtxConfig(const std::string& base, const std::string& port,
                                        const std::string& secret, const std::string& recordings) {
  const char* host = std::getenv("STREAM_PUBLIC_HOST");
  MediaMtxSettings s{port, secret, recordings, host == nullptr ? std::string() : std::string(host)};
  // Checking first means bad input leaves an existing file untouched, with its content, time and
  // mode unchanged.
  VEK_RETURN_IF_ERROR(CheckMediaMtxSettings(s));
  const std::string path = base::JoinPath({base, "mediamtx.yml"});

  std::string current;
  if (ReadWhole(path, &current)) {
    std::string patched = PatchMediaMtxConfig(current, s);
    // An unchanged file is not rewritten, so its modification time stays the same.
    if (patched == current) {
      // An older file may have been left readable by others.
      if (::chmod(path.c_str(), 0600) != 0) return Error("chmod " + path + ": " + std::strerror(errno));
      return path;
    }
    VEK_RETURN_IF_ERROR(WriteOwnerOnly(path, patched));
    return path;
  }
  (void)MakeFolders(recordings, 0755);
  VEK_RETURN_IF_ERROR(WriteOwnerOnly(path, NewMediaMtxConfig(s)));
  return path;
}

}  // namespace vekplane::standalone
