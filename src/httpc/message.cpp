/*
 * Implements the ordered, case-insensitive header multi-map by scanning the field list in
 * insertion order and comparing names with ASCII case folding. Get takes the first match, Values
 * keeps every match in order, and Set and Del rewrite the list.
 */
#include "httpc/message.h"

#include "base/text.h"

namespace vekplane::httpc {

std::string Header::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (text::EqualFoldASCII(f.name, name)) return f.value;
  }
  // An absent field and a field with an empty value both give "" here; Has tells the two apart.
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (text::EqualFoldASCII(f.name, name)) out.push_back(f.value);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  for (const Field& f : fields_) {
    if (text::EqualFoldASCII(f.name, name)) return true;
  }
  return false;
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{std::string(name), std::string(value)});
}

// Set keeps the position of the first match and drops the later ones, storing the new spelling of
// the name: fields [A: 1, b: 2, a: 3] with Set("a", "x") become [a: x, b: 2].
void Header::Set(std::string_view name, std::string_view value) {
  bool placed = false;
  std::vector<Field> out;
  out.reserve(fields_.size() + 1);
  for (Field& f : fields_) {
    if (!text::EqualFoldASCII(f.name, name)) {
      out.push_back(std::move(f));
    } else if (!placed) {
      out.push_back(Field{std::string(name), std::string(value)});
      placed = true;
    }
  }
  if (!placed) out.push_back(Field{std::string(name), std::string(value)});
  fields_ = std::move(out);
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return text::EqualFoldASCII(f.name, name); });
}

}  // namespace vekplane::httpc
