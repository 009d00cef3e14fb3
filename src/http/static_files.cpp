#include "http/static_files.h"

#include <set>
#include <vector>

#include "base/text.h"
#include "web/file.h"

namespace vekplane::http {

namespace {

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A redirect relative to the request's own path, keeping its query.
void LocalRedirect(httpd::ResponseWriter& w, const httpd::Request& r, std::string target) {
  if (!r.RawQuery.empty()) target += "?" + r.RawQuery;
  w.Header().Set("Location", target);
  w.WriteHeader(301);
}

std::string_view Base(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string DirectoryListing(const std::vector<std::string>& entries) {
  std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& name : entries) {
    // A name holding ":" would read as a scheme; "./" keeps it relative.
    std::string href = base::PathEscape(name);
    for (size_t p = href.find("%2F"); p != std::string::npos; p = href.find("%2F", p)) href.replace(p, 3, "/");
    if (name.find(':') != std::string::npos) href = "./" + href;
    page += "<a href=\"" + HTMLEscape(href) + "\">" + HTMLEscape(name) + "</a>\n";
  }
  page += "</pre>\n";
  return page;
}

httpd::Handler StaticFiles(const base::EmbeddedFS& files) {
  return [&files](httpd::ResponseWriter& w, httpd::Request& r) {
    std::string upath = r.Path;
    if (upath.empty() || upath[0] != '/') upath = "/" + upath;
    // Cleaning removes every ".." before the set is asked.
    std::string name = base::CleanPath(upath);
    std::string rel = name == "/" ? "" : name.substr(1);

    if (!rel.empty() && files.Exists(rel)) {
      if (upath.size() >= 11 && upath.ends_with("/index.html")) return LocalRedirect(w, r, "./");
      if (upath.back() == '/') return LocalRedirect(w, r, "../" + std::string(Base(rel)));
      return web::ServeEmbedded(w, r, files, rel);
    }
    std::string prefix = rel.empty() ? "" : rel + "/";
    std::vector<std::string> below = files.List(rel);
    if (below.empty()) return web::PlainError(w, 404, "404 page not found");
    if (upath.back() != '/') return LocalRedirect(w, r, std::string(Base(rel)) + "/");
    if (files.Exists(prefix + "index.html")) return web::ServeEmbedded(w, r, files, prefix + "index.html");

    std::set<std::string> entries;
    for (const std::string& path : below) {
      std::string_view rest = std::string_view(path).substr(prefix.size());
      size_t slash = rest.find('/');
      entries.insert(slash == std::string_view::npos ? std::string(rest)
                                                     : std::string(rest.substr(0, slash + 1)));
    }
    std::string page = DirectoryListing(std::vector<std::string>(entries.begin(), entries.end()));
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    if (r.Method != "HEAD") (void)w.Write(page);
  };
}

}  // namespace vekplane::http
