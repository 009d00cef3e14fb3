#include "entry/dotenv/dotenv.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/text.h"

namespace vekplane::entry {

namespace {

// Reads one line into `line` without its "\n" (and a "\r" before it).
// Returns false at the end of the input; sets *too_long, leaving the rest of
// the line unread, when it reaches kMaxDotEnvLine bytes.
bool ReadLine(std::istream& in, std::string& line, bool* too_long) {
  line.clear();
  *too_long = false;
  bool any = false;
  char c;
  while (in.get(c)) {
    any = true;
    if (c == '\n') break;
    line.push_back(c);
    // A "\r" that ends the line does not count towards the limit.
    if (line.size() > kMaxDotEnvLine || (line.size() == kMaxDotEnvLine && line.back() != '\r')) {
      *too_long = true;
      return true;
    }
  }
  if (!any) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() >= kMaxDotEnvLine) *too_long = true;
  return true;
}

}  // namespace

size_t ParseDotEnv(std::istream& in,
                   const std::function<void(std::string_view, std::string_view)>& set) {
  std::string raw;
  bool too_long = false;
  for (size_t number = 1; ReadLine(in, raw, &too_long); ++number) {
    if (too_long) return number;
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line.remove_prefix(7);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view key = base::TrimSpace(line.substr(0, eq));
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                              (value.front() == '\'' && value.back() == '\''))) {
      value = value.substr(1, value.size() - 2);
    }
    if (key.empty()) continue;  // "export =x": no name to set
    set(key, value);
  }
  return 0;
}

void LoadDotEnv(std::string_view name) {
  std::string path(name);
  const char* base = std::getenv("APP_BASE_PATH");
  if (base != nullptr && *base != '\0' && !name.starts_with("/")) {
    path = std::string(base);
    if (!path.ends_with("/")) path += "/";
    path += name;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  size_t stopped = ParseDotEnv(in, [](std::string_view key, std::string_view value) {
    std::string k(key);
    // A key holding "=" or a NUL byte cannot be an environment variable.
    if (k.find('=') != std::string::npos || k.find('\0') != std::string::npos) return;
    if (std::getenv(k.c_str()) != nullptr) return;
    std::string v(value);
    if (v.find('\0') != std::string::npos) return;
    ::setenv(k.c_str(), v.c_str(), 0);
  });
  if (stopped != 0) {
    std::string msg = path + ":" + std::to_string(stopped) + ": line of " +
                      std::to_string(kMaxDotEnvLine) +
                      " bytes or more; this line and the rest of the file were not read\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
  }
}

}  // namespace vekplane::entry
