// Fuzzes the JSON reader in both number modes: it never crashes, a document
// read with doubles also reads with numbers as text, and every text number
// keeps a literal of the number grammar. Copies of what it reads are made
// and destroyed (deep nesting included) to exercise the value's own walks.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/json_read.h"

using namespace vekplane;

namespace {

bool NumberLiteral(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digits()) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

void CheckNumbers(const Value& root) {
  std::vector<const Value*> todo{&root};
  while (!todo.empty()) {
    const Value* v = todo.back();
    todo.pop_back();
    if (const Number* n = v->if_number()) {
      if (!NumberLiteral(n->text)) std::abort();
    } else if (const List* l = v->if_list()) {
      for (const Value& e : *l) todo.push_back(&e);
    } else if (const Map* m = v->if_map()) {
      for (const auto& [k, e] : *m) todo.push_back(&e);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Result<Value> doubles = base::ReadJSON(in);
  Result<Value> text = base::ReadJSON(in, {.numbers_as_text = true});
  if (doubles.ok() && !text.ok()) std::abort();
  if (text.ok()) {
    CheckNumbers(*text);
    Value copy = *text;
    CheckNumbers(copy);
  }
  return 0;
}
