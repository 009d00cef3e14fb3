/*
 * Table-driven test of ParseMediaType. Each case gives an input with its expected lower-cased type
 * and parameter map, and an empty expected type marks an input that must be rejected.
 */
#include "httpx/media_type.h"

#include <gtest/gtest.h>

namespace vekplane::httpx {
namespace {

// The cases cover case folding of the type and parameter names while values keep their case. They
// also cover quoted values holding spaces and ';', a trailing ';', backslashes kept in Windows
// paths, an escaped quote, RFC 2231 encoded and continued values, a latin1 charset that drops the
// parameter, and repeated names.
TEST(ParseMediaType, Table) {
  struct Case {
    std::string in;
    std::string type;  // "" when it must fail
    std::map<std::string, std::string> params;
  } cases[] = {
      {"application/json", "application/json", {}},
      {" Application/JSON ; Charset=UTF-8", "application/json", {{"charset", "UTF-8"}}},
      {"multipart/form-data; boundary=\"a b;c\"", "multipart/form-data", {{"boundary", "a b;c"}}},
      {"text/plain;", "text/plain", {}},
      {"form-data; name=\"f\"; filename=\"C:\\dir\\x.png\"", "form-data", {{"name", "f"}, {"filename", "C:\\dir\\x.png"}}},
      {"form-data; filename=\"a\\\"b\"", "form-data", {{"filename", "a\"b"}}},
      {"attachment; filename*=UTF-8''%C3%A9t%C3%A9.txt", "attachment", {{"filename", "été.txt"}}},
      {"attachment; filename*0=\"ab\"; filename*1=\"cd\"", "attachment", {{"filename", "abcd"}}},
      {"attachment; filename*=latin1''x", "attachment", {}},
      {"a/b; x=1; x=1", "a/b", {{"x", "1"}}},
      {"", "", {}},
      {"/json", "", {}},
      {"a/", "", {}},
      {"a/b/c", "", {}},
      {"a/b; x", "", {}},
      {"a/b; x=1; x=2", "", {}},
      {"a/b; x=\"open", "", {}},
      {"a/b x", "", {}},
  };
  for (const auto& tc : cases) {
    Result<MediaType> mt = ParseMediaType(tc.in);
    if (tc.type.empty()) {
      EXPECT_FALSE(mt.ok()) << tc.in;
      continue;
    }
    // ASSERT ends the case on a parse failure, before mt-> is used on a result that holds no
    // MediaType.
    ASSERT_TRUE(mt.ok()) << tc.in << ": " << mt.error().Message();
    EXPECT_EQ(mt->Type, tc.type) << tc.in;
    EXPECT_EQ(mt->Params, tc.params) << tc.in;
  }
}

}  // namespace
}  // namespace vekplane::httpx
