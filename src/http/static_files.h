#ifndef VEKPLANE_HTTP_STATIC_FILES_H_
#define VEKPLANE_HTTP_STATIC_FILES_H_

// The static-file server over the embedded public files: the request's
// decoded path, cleaned (so ".." never leads out of the set), names a file
// or a folder of the set. A file is answered with its content type,
// validator, conditional requests and ranges (web/file.h); a folder path
// ending in "/" with its index.html or else a listing of its entries; a
// folder path without the "/" (and a file path with one) is redirected to
// the right form, a path ending in "/index.html" to its folder; anything
// else is the file server's plain-text 404.
//
// A file embedded with compressed copies is answered in the encoding the
// request's Accept-Encoding prefers among them (brotli on a tie, then gzip,
// else the file itself), with "Vary: Accept-Encoding" and an ETag of each
// copy's own; a request with a Range is answered from the file itself.
//
// The handler keeps a reference to `files`, which must outlive it. Stateless;
// any thread.

#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "httpd/server.h"

namespace vekplane::http {

httpd::Handler StaticFiles(const base::EmbeddedFS& files);

// The quality that the Accept-Encoding header values give `coding` (a
// lower-case name; "x-gzip" counts as "gzip", "*" stands for any coding not
// named): from 0 (not acceptable, also when no value names it) to 1.
double EncodingQuality(const std::vector<std::string>& accept, std::string_view coding);

// The listing page of `entries` (names, folders ending in "/", sorted).
std::string DirectoryListing(const std::vector<std::string>& entries);

}  // namespace vekplane::http

#endif  // VEKPLANE_HTTP_STATIC_FILES_H_
