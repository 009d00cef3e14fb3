// Fuzzes the template parser: any input must parse or fail with an Error,
// never crash, hang or exhaust the stack. Inputs that parse are also run
// against a small fixed data set. Inputs that call templates are only parsed:
// a template calling itself twice is legal and takes exponential time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "view/manifest.h"
#include "view/parse.h"
#include "view/template.h"

namespace {

const vekplane::Value& Data() {
  using vekplane::List;
  using vekplane::Map;
  using vekplane::Value;
  // One element per collection, so nested ranges stay linear.
  static const Value data(Map{
      {"s", Value("a<b>&\"'")},
      {"i", Value(3)},
      {"f", Value(0.5)},
      {"l", Value(List{Value(Map{{"k", Value("v")}})})},
      {"m", Value(Map{{"x", Value(List{Value(1)})}})},
      {"o", Value(vekplane::Obj({"old", Value(Map{{"name", Value("n")}}), "csrf", "tok"}))},
      {"errors", Value(Map{{"name", Value(List{Value("bad")})}})},
      {"errorsOrder", Value(List{Value("name")})},
  });
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view src(reinterpret_cast<const char*>(bytes), size);
  vekplane::view::TemplateSet set;
  if (set.Parse("fuzz", src)) return 0;
  if (src.find("template") != std::string_view::npos || src.find("block") != std::string_view::npos) {
    return 0;
  }
  static const vekplane::view::Manifest manifest = vekplane::view::ParseManifest(
      R"({"app.js": {"file": "assets/app.js", "css": ["assets/app.css"]}})");
  const vekplane::view::RenderContext ctx{"http://fuzz.test/", "tok<en>", &manifest};
  std::string out;
  (void)set.Execute(&out, "fuzz", Data(), ctx);
  return 0;
}
