#include "http/requests/requests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "testing/testing.h"

namespace vekplane::http::requests {
namespace {

// Start-up compiles the lists that AllRuleLists names and no others, so a
// list defined anywhere in the tree and missing there would meet its unknown
// rule only on a request.
TEST(RequestsTest, AllRuleListsNamesEveryListOfTheTree) {
  std::set<std::string> defined;
  const std::regex definition(R"re(RuleList\s+\w+\(\s*"(\w+)")re");
  const std::filesystem::path src = std::filesystem::path(testing::SourceDir()) / "src";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || !name.ends_with(".cpp") || name.ends_with("_test.cpp") ||
        name.ends_with("_fuzz.cpp")) {
      continue;
    }
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator m(text.begin(), text.end(), definition), end; m != end; ++m) {
      EXPECT_TRUE(defined.insert((*m)[1]).second) << "two lists named " << (*m)[1];
    }
  }
  std::set<std::string> listed;
  for (const httpx::RuleList* list : AllRuleLists()) {
    EXPECT_TRUE(listed.insert(list->Name()).second) << "listed twice: " << list->Name();
  }
  EXPECT_EQ(listed, defined);
  EXPECT_GE(defined.size(), 34u);
}

}  // namespace
}  // namespace vekplane::http::requests
