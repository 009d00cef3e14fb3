#ifndef VEKPLANE_HTTPX_SNIFF_H_
#define VEKPLANE_HTTPX_SNIFF_H_

// Content sniffing of uploaded images: the type of an upload is told from its
// first bytes by the image signatures of the WHATWG MIME Sniffing standard,
// never from its file name. Only the four image types the system stores are
// recognised (PNG, JPEG, WebP, GIF); for them the standard's earlier rules
// (HTML, XML, PDF, text markers) can never match, so checking the image
// signatures alone gives the standard's answer. Pure functions; the upload
// readers open and close the upload within the call.

#include <string>
#include <string_view>
#include <vector>

#include "httpx/input.h"

namespace vekplane::httpx {

// The most bytes of an upload that are read to tell its type.
inline constexpr size_t kSniffLen = 512;

// "image/png", "image/jpeg", "image/webp" or "image/gif" when `head` (the
// first bytes of a file) begins with that type's signature; the empty text
// for anything else.
std::string_view SniffImageType(std::string_view head);

// The file extensions of an image type, the preferred one first: png; jpg,
// jpeg; webp; gif. Empty for any other type.
const std::vector<std::string>& ImageExtensions(std::string_view content_type);

// Whether the sniffed type of `file` is an image type one of whose
// extensions equals one of `extensions` (ASCII case ignored). False when the
// upload cannot be opened. Reads at most kSniffLen bytes in one read.
bool fileHasExtension(const UploadedFile& file, const std::vector<std::string>& extensions);

// The extension under which an upload is stored: the text after the last "."
// of its file name, lower-cased, when it is one of the image extensions
// (png, jpg, jpeg, webp, gif); otherwise the preferred extension of its
// sniffed image type; otherwise "png".
std::string FileExtension(const UploadedFile& file);

}  // namespace vekplane::httpx

#endif  // VEKPLANE_HTTPX_SNIFF_H_
