/*
 * Reads the asset manifest with Boost.JSON into a Manifest, keeping only each entry's file and css
 * list and refusing the whole document on any member of the wrong type. It also turns named
 * entries into HTML tags. viteTags builds four tag strings separately and joins them at the end,
 * so all style preloads precede module preloads, stylesheets and scripts. One seen-set shared by
 * styles and scripts lets each URL appear only once.
 */
#include "view/manifest.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <set>

namespace vekplane::view {

namespace {

// False when a member has the wrong type: the whole manifest is then refused
// rather than half read. A null member counts as absent.
bool DecodeEntry(const boost::json::value& v, manifestEntry* entry) {
  const boost::json::object* obj = v.if_object();
  // An entry that is not an object is accepted only when null, and then stays empty.
  if (obj == nullptr) return v.is_null();
  if (const boost::json::value* file = obj->if_contains("file"); file && !file->is_null()) {
    const boost::json::string* s = file->if_string();
    if (s == nullptr) return false;
    // An absent or null "file" leaves File empty.
    entry->File.assign(s->data(), s->size());
  }
  if (const boost::json::value* css = obj->if_contains("css"); css && !css->is_null()) {
    const boost::json::array* list = css->if_array();
    if (list == nullptr) return false;
    for (const boost::json::value& item : *list) {
      const boost::json::string* s = item.if_string();
      if (s == nullptr) return false;
      entry->CSS.emplace_back(s->data(), s->size());
    }
  }
  return true;
}

}  // namespace

Manifest ParseManifest(std::string_view json) {
  boost::json::error_code ec;
  boost::json::value doc = boost::json::parse(boost::json::string_view(json.data(), json.size()), ec);
  if (ec) return {};
  const boost::json::object* obj = doc.if_object();
  if (obj == nullptr) return {};
  Manifest out;
  for (const auto& member : *obj) {
    manifestEntry entry;
    if (!DecodeEntry(member.value(), &entry)) return {};
    out[std::string(member.key())] = std::move(entry);
  }
  return out;
}

std::string AssetPath(const Manifest& manifest, std::string_view entry) {
  auto it = manifest.find(entry);
  if (it == manifest.end()) return "";
  return "/build/" + it->second.File;
}

std::string viteTags(const Manifest& manifest, std::string_view root,
                     std::span<const std::string> entries) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  const std::string base = std::string(root) + "/build/";
  std::string style_preloads, module_preloads, stylesheets, scripts;
  std::set<std::string, std::less<>> seen;
  auto add_style = [&](const std::string& url) {
    if (!seen.insert(url).second) return;
    style_preloads += "<link rel=\"preload\" as=\"style\" href=\"" + url + "\" />";
    stylesheets += "<link rel=\"stylesheet\" href=\"" + url + "\" />";
  };
  for (const std::string& name : entries) {
    auto it = manifest.find(name);
    if (it == manifest.end()) continue;
    const manifestEntry& entry = it->second;
    std::string url = base + entry.File;
    // An entry whose output is a stylesheet is added as a style, and its own css list is not read.
    if (url.ends_with(".css")) {
      add_style(url);
      continue;
    }
    // The seen-set also holds style URLs, so a script URL equal to one of them is skipped.
    if (seen.insert(url).second) {
      module_preloads += "<link rel=\"modulepreload\" as=\"script\" href=\"" + url + "\" />";
      scripts += "<script type=\"module\" src=\"" + url + "\"></script>";
    }
    // A script entry's stylesheets come after it and share the deduplication with stylesheet
    // entries.
    for (const std::string& css : entry.CSS) add_style(base + css);
  }
  return style_preloads + module_preloads + stylesheets + scripts;
}

}  // namespace vekplane::view
