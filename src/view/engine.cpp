/*
 * Loads every template once and serves renders. New reads the optional asset manifest and splits
 * the views' .html files into partials and pages. It parses the partials in byte order into base_,
 * then gives each page its own TemplateSet over base_. Render finds the page under a shared lock,
 * executes it with a per-call RenderContext and appends the output minus leading blanks.
 */
#include "view/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace vekplane::view {

namespace {

constexpr std::string_view kManifestPath = "build/manifest.json";

// "layouts/" and "components/" count only at the start and "/_" anywhere, so
// "pages/channels/_form.html" is a partial but a top-level "_x.html" is not.
bool IsPartial(std::string_view path) {
  return path.starts_with("layouts/") || path.starts_with("components/") ||
         path.find("/_") != std::string_view::npos;
}

std::string_view TemplateName(std::string_view path) {
  return path.substr(0, path.size() - std::string_view(".html").size());
}

Error ParseFile(const base::FS& views, const std::string& path, TemplateSet* set) {
  VEK_TRY(std::string text, views.ReadFile(path));
  if (Error err = set->Parse(TemplateName(path), text)) return Error::Prefix(path + ": ", err);
  return Error();
}

}  // namespace

Result<std::unique_ptr<Engine>> New(const base::FS& views, const base::FS& public_files) {
  std::unique_ptr<Engine> engine(new Engine());
  // A missing manifest, or one whose read fails, is no error; manifest_ keeps its default.
  if (public_files.Exists(kManifestPath)) {
    Result<std::string> json = public_files.ReadFile(kManifestPath);
    if (json.ok()) engine->manifest_ = ParseManifest(*json);
  }

  std::vector<std::string> partials;
  std::vector<std::string> pages;
  for (std::string& path : views.List("")) {
    if (!path.ends_with(".html")) continue;
    (IsPartial(path) ? partials : pages).push_back(std::move(path));
  }
  // Byte order decides which of two same-named definitions stands, the later one, so layouts/z
  // wins over components/a.
  std::sort(partials.begin(), partials.end());
  for (const std::string& path : partials) {
    VEK_RETURN_IF_ERROR(ParseFile(views, path, &engine->base_));
  }

  std::unique_lock lock(engine->mu_);
  for (const std::string& path : pages) {
    auto set = std::make_unique<TemplateSet>(&engine->base_);
    VEK_RETURN_IF_ERROR(ParseFile(views, path, set.get()));
    engine->pages_[std::string(TemplateName(path))] = std::move(set);
  }
  return engine;
}

Error Engine::Render(std::string* out, std::string_view page, std::string_view root,
                     const Value& data) const {
  const TemplateSet* set = nullptr;
  {
    std::shared_lock lock(mu_);
    auto it = pages_.find(page);
    if (it == pages_.end()) return Error(fmt::format("view {} not found", page));
    set = it->second.get();
  }
  // A csrf that is not text leaves ctx.csrf empty.
  const Value* csrf = data.Find("csrf");
  RenderContext ctx{root, {}, &manifest_};
  if (csrf != nullptr && csrf->is_string()) ctx.csrf = *csrf->if_string();
  std::string buf;
  VEK_RETURN_IF_ERROR(set->Execute(&buf, page, data, ctx));
  // Only leading blanks go; when all of buf is blank, start is its end and nothing is added.
  size_t start = buf.find_first_not_of(" \t\n\r");
  if (start == std::string::npos) start = buf.size();
  if (out->empty()) {
    buf.erase(0, start);
    *out = std::move(buf);
  } else {
    out->append(buf, start);
  }
  return Error();
}

std::string Engine::AssetPath(std::string_view entry) const {
  return view::AssetPath(manifest_, entry);
}

}  // namespace vekplane::view
