#ifndef VEKPLANE_VIEW_TEMPLATE_H_
#define VEKPLANE_VIEW_TEMPLATE_H_

// TemplateSet: named templates that call one another by name. A set may be
// layered over a base set: lookups try the set's own templates first, so a
// page's definitions replace the base's (a layout's `block` defaults) for
// that page only, while the base's parsed trees are shared, never copied.
//
// Building a set (Parse) is not thread-safe; once built, any number of
// threads may Execute it at once. A base set must outlive the sets over it.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/value.h"
#include "view/funcs.h"
#include "view/manifest.h"
#include "view/tree.h"

namespace vekplane::view {

class TemplateSet {
 public:
  TemplateSet() = default;
  explicit TemplateSet(const TemplateSet* base) : base_(base) {}
  TemplateSet(const TemplateSet&) = delete;
  TemplateSet& operator=(const TemplateSet&) = delete;

  // Parses `text` as the template `name` and adds it and its definitions. A
  // definition with only white space and comments does not replace one that
  // exists already; any other replaces it. On error the set is unchanged.
  Error Parse(std::string_view name, std::string_view text);

  // The template `name`, from this set or else its base; nullptr when none.
  const Tree* Lookup(std::string_view name) const;

  // Runs template `name` with `data` as dot and "$", appending its output to
  // *out. On error *out may hold part of the output; callers that must not
  // show it render into a buffer of their own.
  Error Execute(std::string* out, std::string_view name, const Value& data,
                const RenderContext& ctx) const;

 private:
  const TemplateSet* base_ = nullptr;
  std::unordered_map<std::string, std::shared_ptr<const Tree>, StringHash, std::equal_to<>> trees_;
};

}  // namespace vekplane::view

#endif  // VEKPLANE_VIEW_TEMPLATE_H_
