/*
 * Serves an embedded file set over HTTP. StaticFiles cleans the request path, then does one of
 * four things: serves a file, redirects to the canonical file or folder form, serves a folder's
 * index.html, or builds a listing with DirectoryListing. A file with gzip or brotli copies goes
 * through ServeNegotiated, which picks a copy with EncodingQuality and tags it through CopyETag's
 * process-wide cache. Other files, and any request with a Range, fall through to
 * web::ServeEmbedded. That cache is the only shared state and is guarded by its own mutex.
 */
#include "http/static_files.h"

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "httpx/sniff.h"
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
  // The query is kept, so a request for "/docs?x=1" is redirected to "docs/?x=1".
  if (!r.RawQuery.empty()) target += "?" + r.RawQuery;
  w.Header().Set("Location", target);
  w.WriteHeader(301);
}

std::string_view Base(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The ETag of a compressed copy, hashed once per process like the files'
// own.
std::string CopyETag(std::string_view data) {
  static std::mutex mu;  // guards tags
  static std::map<const char*, std::string> tags;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The cache is keyed by the copy's data address, not its bytes, so it relies on each copy
    // staying at one address. The lock is released while hashing, so two threads can both hash a
    // new copy, and emplace keeps the first tag.
    auto it = tags.find(data.data());
    if (it != tags.end()) return it->second;
  }
  std::string tag = web::ContentETag(data);
  std::lock_guard<std::mutex> lock(mu);
  tags.emplace(data.data(), tag);
  return tag;
}

// The file `rel` of `files`, in the encoding the request accepts best among
// the copies it has: brotli, then gzip, else the file itself. Every answer
// for a file with copies varies on Accept-Encoding; each copy has an ETag of
// its own. A request for a range is answered from the file itself, which is
// what ranges count in.
void ServeNegotiated(httpd::ResponseWriter& w, httpd::Request& r, const base::EmbeddedFS& files,
                     const std::string& rel) {
  const base::EmbeddedFile* f = files.Find(rel);
  // Returning here, before Vary is set, leaves files with no copies (and unknown names) exactly as
  // ServeEmbedded answers them.
  if (!f || (f->gzip.empty() && f->brotli.empty())) return web::ServeEmbedded(w, r, files, rel);
  w.Header().Set("Vary", "Accept-Encoding");
  std::string_view copy, coding;
  // With a Range, copy stays empty and the file itself is served.
  if (!r.Header.Has("Range")) {
    const std::vector<std::string> accept = r.Header.Values("Accept-Encoding");
    double br = f->brotli.empty() ? 0 : EncodingQuality(accept, "br");
    double gz = f->gzip.empty() ? 0 : EncodingQuality(accept, "gzip");
    // Brotli wins ties: "gzip, br" gives both 1 and picks br, and "br;q=0.4, gzip;q=0.8" picks
    // gzip. If both are 0, copy stays empty and the file itself is served.
    if (br > 0 && br >= gz) copy = f->brotli, coding = "br";
    else if (gz > 0) copy = f->gzip, coding = "gzip";
  }
  if (copy.empty()) return web::ServeEmbedded(w, r, files, rel);
  base::Header& h = w.Header();
  if (!h.Has("Content-Type")) {
    std::string ctype(web::TypeByExtension(rel));
    // The type comes from the name or, failing that, from sniffing the uncompressed data, never
    // the compressed bytes.
    h.Set("Content-Type", ctype.empty() ? web::DetectContentType(f->data.substr(0, httpx::kSniffLen)) : ctype);
  }
  h.Set("Content-Encoding", coding);
  h.Set("ETag", CopyETag(copy));
  web::BytesContent content(copy);
  web::ServeContent(w, r, rel, std::nullopt, content);
}

}  // namespace

double EncodingQuality(const std::vector<std::string>& values, std::string_view coding) {
  // -1 means "not mentioned", which keeps an explicit q=0 apart from absence.
  double named = -1, any = -1;
  for (const std::string& value : values) {
    for (const std::string& item : base::Split(value, ",")) {
      std::vector<std::string> parts = base::Split(item, ";");
      std::string name = base::ToLowerASCII(base::TrimSpace(parts[0]));
      if (name.empty()) continue;
      double q = 1;
      for (size_t i = 1; i < parts.size(); ++i) {
        std::string_view param = base::TrimSpace(parts[i]);
        // Only a q= parameter counts, and the last one in an item wins. An unparsable, partly
        // parsed or out-of-range value, such as "q=0.5x" or "q=2", makes the item 0.
        if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
        std::string_view v = base::TrimSpace(param.substr(2));
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
        if (v.empty() || ec != std::errc() || end != v.data() + v.size() || !(q >= 0 && q <= 1)) q = 0;
      }
      if (name == coding || (coding == "gzip" && name == "x-gzip")) named = std::max(named, q);
      else if (name == "*") any = std::max(any, q);
    }
  }
  // A named entry overrides "*" even when it is lower: for "gzip;q=0.2, *;q=0.9", gzip gets 0.2
  // and br gets 0.9.
  if (named >= 0) return named;
  return any >= 0 ? any : 0;
}

std::string DirectoryListing(const std::vector<std::string>& entries) {
  std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& name : entries) {
    // A name holding ":" would read as a scheme; "./" keeps it relative.
    std::string href = base::PathEscape(name);
    // Any %2F the escaping produced is turned back into "/", so a folder entry such as "sub/"
    // keeps its trailing slash.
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
    // "/" maps to "" (the root folder), and "/a/b" maps to "a/b".
    std::string rel = name == "/" ? "" : name.substr(1);

    if (!rel.empty() && files.Exists(rel)) {
      // 11 is the length of "/index.html". A request for "/docs/index.html" is redirected to "./",
      // which is "/docs/".
      if (upath.size() >= 11 && upath.ends_with("/index.html")) return LocalRedirect(w, r, "./");
      // A file asked for with a trailing slash, such as "/app.js/", is redirected to "../app.js".
      if (upath.back() == '/') return LocalRedirect(w, r, "../" + std::string(Base(rel)));
      return ServeNegotiated(w, r, files, rel);
    }
    std::string prefix = rel.empty() ? "" : rel + "/";
    std::vector<std::string> below = files.List(rel);
    if (below.empty()) return web::PlainError(w, 404, "404 page not found");
    // A folder without its slash, such as "/docs", is redirected to "docs/", so relative links in
    // its page resolve inside it.
    if (upath.back() != '/') return LocalRedirect(w, r, std::string(Base(rel)) + "/");
    if (files.Exists(prefix + "index.html")) return ServeNegotiated(w, r, files, prefix + "index.html");

    std::set<std::string> entries;
    for (const std::string& path : below) {
      // With prefix "docs/", the path "docs/a/b.txt" yields the entry "a/" and "docs/c.txt" yields
      // "c.txt". The set drops duplicates and sorts.
      std::string_view rest = std::string_view(path).substr(prefix.size());
      size_t slash = rest.find('/');
      entries.insert(slash == std::string_view::npos ? std::string(rest)
                                                     : std::string(rest.substr(0, slash + 1)));
    }
    std::string page = DirectoryListing(std::vector<std::string>(entries.begin(), entries.end()));
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    // HEAD gets the same status and headers but no page.
    if (r.Method != "HEAD") (void)w.Write(page);
  };
}

}  // namespace vekplane::http
