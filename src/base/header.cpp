/*
 * Implements Header's lookups and edits as linear scans over one vector of fields. Names are
 * compared with EqualFoldASCII, so only ASCII letters fold, and every field keeps the spelling and
 * position it was added with. Get, Values and Has only read; Add appends without checking for
 * duplicates, Set rewrites the first match and removes any later ones, and Del removes every
 * match.
 */
#include "base/header.h"

#include <algorithm>

#include "base/text.h"

namespace vekplane::base {

std::string Header::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (base::EqualFoldASCII(f.name, name)) return f.value;
  }
  return std::string();
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (base::EqualFoldASCII(f.name, name)) out.push_back(f.value);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return base::EqualFoldASCII(f.name, name); });
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{std::string(name), std::string(value)});
}

// Keeps the first match's place and spelling: fields Accept:a, X:1, accept:b after Set("ACCEPT",
// "c") become Accept:c, X:1.
void Header::Set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return base::EqualFoldASCII(f.name, name); });
  if (first == fields_.end()) {
    Add(name, value);
    return;
  }
  first->value = std::string(value);
  fields_.erase(std::remove_if(first + 1, fields_.end(),
                               [&](const Field& f) { return base::EqualFoldASCII(f.name, name); }),
                fields_.end());
}

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return base::EqualFoldASCII(f.name, name); }),
                fields_.end());
}

}  // namespace vekplane::base
