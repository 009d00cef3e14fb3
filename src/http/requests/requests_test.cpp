#include "http/requests/requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vekplane::http::requests {
namespace {

// A misspelt rule name passes silently in the validator, so every list is
// checked against the rules it knows.
TEST(RequestsTest, EveryRuleIsKnown) {
  for (const std::vector<httpx::Rule>* rules : {&MediaMtxAuth(), &PlaylistQuery()}) {
    EXPECT_EQ(httpx::UnknownRules(*rules), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vekplane::http::requests
