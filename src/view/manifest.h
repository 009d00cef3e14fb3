#ifndef VEKPLANE_VIEW_MANIFEST_H_
#define VEKPLANE_VIEW_MANIFEST_H_

// The asset manifest of the prebuilt panel script and stylesheet
// ("build/manifest.json" of the public files) and the tags that load its
// entries. A Manifest is built once and only read afterwards; concurrent
// reads are safe.

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vekplane::view {

// One member of the manifest. Only the output file and its stylesheets are
// used; the other members of an entry are ignored.
struct manifestEntry {
  std::string File;             // "file": output path below "build/"
  std::vector<std::string> CSS;  // "css": stylesheet paths below "build/"
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// Entry name (a source path such as "resources/js/app.js") to entry.
using Manifest = std::unordered_map<std::string, manifestEntry, StringHash, std::equal_to<>>;

// Decodes the manifest JSON: one object whose members are entries. Anything
// that does not decode gives an empty manifest, never an error.
Manifest ParseManifest(std::string_view json);

// "/build/" followed by the entry's file; empty when the entry is unknown.
std::string AssetPath(const Manifest& manifest, std::string_view entry);

// The style preloads, module preloads, stylesheets and scripts for the named
// entries under root + "/build/", each file once, unknown entries skipped.
std::string viteTags(const Manifest& manifest, std::string_view root,
                     std::span<const std::string> entries);

}  // namespace vekplane::view

#endif  // VEKPLANE_VIEW_MANIFEST_H_
