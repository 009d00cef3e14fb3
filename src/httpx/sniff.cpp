#include "httpx/sniff.h"

#include <array>
#include <istream>
#include <optional>

#include "base/text.h"

namespace vekplane::httpx {

namespace {

struct ImageType {
  std::string_view type;
  std::vector<std::string> extensions;
};

const std::array<ImageType, 4>& ImageTypes() {
  static const std::array<ImageType, 4> kTypes = {{
      {"image/png", {"png"}},
      {"image/jpeg", {"jpg", "jpeg"}},
      {"image/webp", {"webp"}},
      {"image/gif", {"gif"}},
  }};
  return kTypes;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The first bytes of the upload (one read of at most kSniffLen bytes); none
// when it cannot be opened. The stream is closed when it goes out of scope.
std::optional<std::string> ReadHead(const UploadedFile& file) {
  auto in = file.Open();
  if (!in.ok() || *in == nullptr) return std::nullopt;
  std::string head(kSniffLen, '\0');
  (*in)->read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>((*in)->gcount()));
  return head;
}

}  // namespace

std::string_view SniffImageType(std::string_view head) {
  if (StartsWith(head, "GIF87a") || StartsWith(head, "GIF89a")) return "image/gif";
  if (head.size() >= 14 && StartsWith(head, "RIFF") && head.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  if (StartsWith(head, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (StartsWith(head, "\xFF\xD8\xFF")) return "image/jpeg";
  return {};
}

const std::vector<std::string>& ImageExtensions(std::string_view content_type) {
  static const std::vector<std::string> kNone;
  for (const ImageType& t : ImageTypes()) {
    if (t.type == content_type) return t.extensions;
  }
  return kNone;
}

bool fileHasExtension(const UploadedFile& file, const std::vector<std::string>& extensions) {
  std::optional<std::string> head = ReadHead(file);
  if (!head) return false;
  for (const std::string& have : ImageExtensions(SniffImageType(*head))) {
    for (const std::string& want : extensions) {
      if (base::EqualFoldASCII(have, want)) return true;
    }
  }
  return false;
}

std::string FileExtension(const UploadedFile& file) {
  // The name's extension becomes part of a stored file name, so only the
  // image extensions are taken from it: anything else ("php", a very long
  // text) gives way to what the bytes say.
  const std::string& name = file.Filename;
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot + 1 < name.size()) {
    std::string ext = base::ToLower(name.substr(dot + 1));
    for (const ImageType& t : ImageTypes()) {
      for (const std::string& known : t.extensions) {
        if (ext == known) return ext;
      }
    }
  }
  if (std::optional<std::string> head = ReadHead(file)) {
    const std::vector<std::string>& exts = ImageExtensions(SniffImageType(*head));
    if (!exts.empty()) return exts.front();
  }
  return "png";
}

}  // namespace vekplane::httpx
