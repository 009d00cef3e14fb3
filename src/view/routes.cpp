/*
 * Maps panel route names to path patterns through a fixed table and builds URLs from them.
 * RoutePattern scans the table in order, Route fills brace placeholders from the parameters and
 * sends the rest to the query string, then hands the path to Absolute to join it below the root.
 * Is compares a request path with a pattern, where a trailing "*" makes a prefix match.
 */
#include "view/routes.h"

#include <array>
#include <utility>
#include <vector>

#include "base/text.h"
#include "view/format.h"

namespace vekplane::view {

namespace {

// Names are the lookup key and paths may repeat: both install routes share "/install".
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kRoutes{{
    {"web.install", "/install"},
    {"web.install.store", "/install"},
    {"web.support", "/support/{token}"},
    {"web.login", "/login"},
    {"web.logout", "/logout"},
    {"web.dashboard", "/"},
    {"web.channels", "/channels"},
    {"web.channel", "/channels/{id}"},
    {"web.channel.watermark", "/channels/{id}/watermark"},
    {"web.access-tokens", "/access-tokens"},
    {"web.transcode-profiles", "/transcode-profiles"},
    {"web.admins", "/admins"},
    {"web.bouquets", "/bouquets"},
    {"web.settings", "/settings"},
}};

}  // namespace

std::span<const std::pair<std::string_view, std::string_view>> NamedRoutes() { return kRoutes; }

std::string_view RoutePattern(std::string_view name) {
  for (const auto& [route, path] : kRoutes) {
    if (route == name) return path;
  }
  return {};
}

std::string Route(std::string_view root, std::string_view name, const Map& params) {
  std::string path(RoutePattern(name));
  // An unknown name falls back to "/", which Absolute turns into the root alone.
  if (path.empty()) path = "/";
  std::vector<std::string> query;
  // A Map iterates its keys in byte order, the order the query is written in.
  for (const auto& [key, value] : params) {
    const std::string placeholder = "{" + std::string(key) + "}";
    // A parameter matching a placeholder fills the path and is not repeated in the query; for
    // "web.channel" with keys id and tab, id goes into "/channels/{id}" and tab becomes
    // "?tab=...".
    if (path.find(placeholder) != std::string::npos) {
      path = base::ReplaceAll(path, placeholder, base::PathEscape(stringify(value)));
    } else {
      query.push_back(base::QueryEscape(key) + "=" + base::QueryEscape(stringify(value)));
    }
  }
  std::string url = Absolute(root, path);
  if (!query.empty()) url += "?" + base::Join(query, "&");
  return url;
}

std::string Absolute(std::string_view root, std::string_view path) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  // Example: root "/panel/" with "/channels" gives "/panel/channels", and with "/" gives "/panel".
  if (path.empty() || path == "/") return std::string(root);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(root);
  out += '/';
  out += path;
  return out;
}

bool Is(std::string_view path, std::string_view pattern) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) path = "/";
  if (pattern == path) return true;
  if (pattern.ends_with('*')) return path.starts_with(pattern.substr(0, pattern.size() - 1));
  return false;
}

}  // namespace vekplane::view
