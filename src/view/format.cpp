#include "view/format.h"

#include "base/text.h"
#include "httpx/json.h"

namespace vekplane::view {

namespace {

// Go's %v of a value nested in a list or map, where a null shows as "<nil>".
void AppendNested(std::string* out, const Value& v) {
  if (v.is_null()) {
    out->append("<nil>");
  } else {
    AppendText(out, v);
  }
}

template <class Members>
void AppendMembers(std::string* out, const Members& members) {
  out->append("map[");
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out->push_back(' ');
    first = false;
    out->append(key);
    out->push_back(':');
    AppendNested(out, value);
  }
  out->push_back(']');
}

}  // namespace

void AppendText(std::string* out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return;
    case Value::Kind::kBool:
      out->append(*v.if_bool() ? "true" : "false");
      return;
    case Value::Kind::kInt:
      out->append(base::FormatInt(*v.if_int()));
      return;
    case Value::Kind::kDouble:
      out->append(base::FormatFloatV(*v.if_double()));
      return;
    case Value::Kind::kString:
      out->append(*v.if_string());
      return;
    case Value::Kind::kNumber:
      out->append(v.if_number()->text);
      return;
    case Value::Kind::kList: {
      out->push_back('[');
      bool first = true;
      for (const Value& item : *v.if_list()) {
        if (!first) out->push_back(' ');
        first = false;
        AppendNested(out, item);
      }
      out->push_back(']');
      return;
    }
    case Value::Kind::kMap:
      AppendMembers(out, *v.if_map());
      return;
    case Value::Kind::kObject:
      AppendMembers(out, *v.if_object());
      return;
  }
}

std::string stringify(const Value& v) {
  if (const std::string* s = v.if_string()) return *s;
  std::string out;
  AppendText(&out, v);
  return out;
}

std::string Escape(const Value& v) {
  const std::string plain = stringify(v);
  std::string out;
  out.reserve(plain.size() + plain.size() / 8);
  for (size_t i = 0; i < plain.size();) {
    const char c = plain[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      base::Rune r = base::DecodeRune(plain, i);
      if (r.r == base::kReplacementChar && r.width == 1) {
        base::AppendRune(out, base::kReplacementChar);
      } else {
        out.append(plain, i, r.width);
      }
      i += r.width;
      continue;
    }
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&quot;"); break;
      case '\'': out.append("&#039;"); break;
      default: out.push_back(c);
    }
    ++i;
  }
  return out;
}

std::string JSON(const Value& v) {
  // The encoder's switches do the slash and non-ASCII rewriting; with its
  // HTML switch off it leaves < > & and the apostrophe as they are. Every
  // Value has a JSON form, so there is no failure to turn into "null".
  constexpr httpx::Escaping kScriptEscaping{
      .Pretty = false, .EscapeSlash = true, .EscapeNonASCII = true, .HexEscapeHTML = false};
  return httpx::Encode(v, kScriptEscaping);
}

}  // namespace vekplane::view
