/*
 * Tests which secret Credential picks from the query, password and token fields, and that
 * IsLoopback accepts only three exact texts.
 */
#include "modules/streamauth/mediamtx_auth_data.h"

#include <gtest/gtest.h>

#include <string>

namespace vekplane::modules::streamauth {
namespace {

// Each case gives the query, the password field, the token field and the expected secret. A query
// that fails to parse, as with "%zz" or a ';', is ignored whole, even when it also holds a key.
TEST(MediaMtxAuthDataTest, CredentialOrder) {
  struct Case {
    const char* name;
    std::string query, password, token, want;
  } cases[] = {
      {"key first", "token=t&key=k", "p", "tk", "k"},
      {"empty key, then token", "key=&token=t", "p", "tk", "t"},
      {"pass, then password", "password=pw&pass=ps", "", "", "ps"},
      {"password key", "password=pw", "", "", "pw"},
      {"first value of a key", "key=a&key=b", "", "", "a"},
      {"escaped value", "key=a%2Bb+c", "", "", "a+b c"},
      {"no known key: password field", "x=1", "p", "tk", "p"},
      {"bad escape: password field", "key=k&x=%zz", "p", "tk", "p"},
      {"bad escape, no password: token field", "key=k%z", "", "tk", "tk"},
      {"semicolon ignores the query", "key=k;x=1", "", "tk", "tk"},
      {"nothing", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaMtxAuthData d{.Password = c.password, .Token = c.token, .Query = c.query};
    EXPECT_EQ(d.Credential(), c.want);
  }
}

TEST(MediaMtxAuthDataTest, LoopbackIsATextTest) {
  for (const char* ip : {"127.0.0.1", "::1", "localhost"}) EXPECT_TRUE(MediaMtxAuthData{.IP = ip}.IsLoopback()) << ip;
  // Other loopback spellings, a port suffix, upper case and the empty text all count as not
  // loopback.
  for (const char* ip : {"127.0.0.2", "::ffff:127.0.0.1", "127.0.0.1:5000", "LOCALHOST", "", "0:0:0:0:0:0:0:1"}) {
    EXPECT_FALSE(MediaMtxAuthData{.IP = ip}.IsLoopback()) << ip;
  }
}

}  // namespace
}  // namespace vekplane::modules::streamauth
