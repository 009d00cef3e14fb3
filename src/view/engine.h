#ifndef VEKPLANE_VIEW_ENGINE_H_
#define VEKPLANE_VIEW_ENGINE_H_

// Engine renders the server-side pages of the admin panel from the templates
// of the views folder. New parses every template once: the partials (files
// under "layouts/" or "components/", and files whose path holds "/_") into
// one shared base set, and each page into a set of its own layered over it,
// so a page's definitions replace the layout's `block` defaults for that page
// only. Render binds the request's root URL and CSRF token for the one render
// without touching the shared sets.
//
// Thread-safety: once New has returned, any number of threads may call
// Render and AssetPath at once.

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/fs.h"
#include "base/result.h"
#include "base/value.h"
#include "view/manifest.h"
#include "view/template.h"

namespace vekplane::view {

class Engine {
 public:
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Renders `page` (a template name such as "pages/dashboard") with `data`
  // (a map from text to value; its "csrf" text is the CSRF token) and
  // appends it to *out, leading spaces, tabs and line breaks stripped. On any
  // error *out is left as it was: "view NAME not found" for an unknown page,
  // or the template's execution error.
  Error Render(std::string* out, std::string_view page, std::string_view root,
               const Value& data) const;

  // "/build/" followed by the manifest entry's file; empty when the manifest
  // has no such entry.
  std::string AssetPath(std::string_view entry) const;

 private:
  friend Result<std::unique_ptr<Engine>> New(const base::FS& views, const base::FS& public_files);
  Engine() = default;

  TemplateSet base_;    // every layout, component and partial
  Manifest manifest_;   // fixed by New
  mutable std::shared_mutex mu_;  // guards pages_ (written only by New)
  std::unordered_map<std::string, std::unique_ptr<TemplateSet>, StringHash, std::equal_to<>> pages_;
};

// Builds the engine from the views folder and the public files, whose
// "build/manifest.json" (when present and readable) is the asset manifest.
// Fails on a read error or a parse error; a parse error reads the file's path
// (with ".html"), ": " and the parser's message.
Result<std::unique_ptr<Engine>> New(const base::FS& views, const base::FS& public_files);

}  // namespace vekplane::view

#endif  // VEKPLANE_VIEW_ENGINE_H_
