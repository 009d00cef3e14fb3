// The admin API's sign-in over real HTTP on loopback, on both dialects.

#include <gtest/gtest.h>

#include <string>

#include "http/controllers/testapi.h"
#include "httpx/json.h"
#include "models/user.h"
#include "modules/user/sign_in.h"

namespace vekplane::http::controllers {
namespace {

// Sign-in helpers over the shared API fixture.
class AuthApiTest : public testapi::ApiTest {
 protected:
  // Builds the login JSON by plain concatenation, so the arguments must not contain quotes or
  // backslashes. device_name is sent only when it is non-empty.
  testapi::Answer Login(const std::string& email, const std::string& password,
                        const std::string& device = "") {
    std::string body = "{\"email\":\"" + email + "\",\"password\":\"" + password + "\"";
    if (!device.empty()) body += ",\"device_name\":\"" + device + "\"";
    return JSON("POST", "/api/admin/auth/login", "", body + "}");
  }
  // The token's row, found by its plain text.
  std::optional<models::PersonalAccessToken> Row(const std::string& plain) {
    Result<std::optional<models::PersonalAccessToken>> t = models::FindToken(app_->Q, plain);
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : std::nullopt;
  }
  // Reads the token from an answer that starts with {"token":". Any other answer, such as an
  // error, gives an empty string.
  std::string TokenOf(const testapi::Answer& a) {
    const std::string key = "{\"token\":\"";
    if (a.body.rfind(key, 0) != 0) return "";
    return a.body.substr(key.size(), a.body.find('"', key.size()) - key.size());
  }
  // Formats a time the way the API does, for building the expected user object.
  std::string Time(std::optional<vekplane::Time> t) { return *httpx::Timestamp(t).if_string(); }
};

TEST_P(AuthApiTest, LoginAnswersTheTokenAndTheUserWithTheTokensName) {
  testapi::Answer a = Login(kAdminEmail, kAdminPassword);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
  const std::string plain = TokenOf(a);
  // The user object expected byte for byte. is_me is true because the token's owner is also the
  // viewer.
  const std::string user = "{\"id\":" + std::to_string(admin_.ID) +
                           ",\"name\":\"Ada\",\"email\":\"ada@example.com\",\"is_me\":true,"
                           "\"created_at\":\"" + Time(admin_.CreatedAt) + "\",\"updated_at\":\"" +
                           Time(admin_.UpdatedAt) + "\"}";
  EXPECT_EQ(a.body, "{\"token\":\"" + plain + "\",\"user\":" + user + "}");
  std::optional<models::PersonalAccessToken> row = Row(plain);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Name, "api");
  EXPECT_EQ(row->TokenableID, admin_.ID);
  // The plain token starts with its row's id followed by '|'. For example, "7|..." belongs to row
  // 7.
  EXPECT_EQ(plain.substr(0, plain.find('|')), std::to_string(row->ID));

  testapi::Answer tablet = Login(kAdminEmail, kAdminPassword, "tablet");
  ASSERT_EQ(tablet.status, 200);
  ASSERT_TRUE(Row(TokenOf(tablet)));
  EXPECT_EQ(Row(TokenOf(tablet))->Name, "tablet");

  // A null device name counts as none.
  testapi::Answer null_name = JSON("POST", "/api/admin/auth/login", "",
                                   "{\"email\":\"ada@example.com\",\"password\":\"" +
                                       std::string(kAdminPassword) + "\",\"device_name\":null}");
  ASSERT_EQ(null_name.status, 200);
  EXPECT_EQ(Row(TokenOf(null_name))->Name, "api");
}

TEST_P(AuthApiTest, LogoutEndsOnlyItsOwnToken) {
  // Two logins give two distinct tokens for the same user, so logging out one can be told apart
  // from the other.
  const std::string first = TokenOf(Login(kAdminEmail, kAdminPassword));
  const std::string second = TokenOf(Login(kAdminEmail, kAdminPassword));
  ASSERT_FALSE(first.empty());
  ASSERT_NE(first, second);
  EXPECT_EQ(JSON("GET", "/api/admin/auth/me", first).status, 200);
  EXPECT_EQ(JSON("GET", "/api/admin/auth/me", second).status, 200);

  testapi::Answer out = JSON("POST", "/api/admin/auth/logout", first);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"message\":\"Logged out successfully\"}");

  testapi::Answer gone = JSON("GET", "/api/admin/auth/me", first);
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body, "{\"message\":\"Unauthenticated.\"}");
  // The token's row is deleted, not merely refused.
  EXPECT_FALSE(Row(first));
  testapi::Answer me = JSON("GET", "/api/admin/auth/me", second);
  EXPECT_EQ(me.status, 200);
  EXPECT_NE(me.body.find("\"email\":\"ada@example.com\",\"is_me\":true"), std::string::npos) << me.body;
  // The fixture's own token also survives the logout.
  EXPECT_EQ(Admin("GET", "/api/admin/auth/me").status, 200);
  // Without a token the route is refused before the handler runs, since the handler itself would
  // answer 200.
  EXPECT_EQ(JSON("POST", "/api/admin/auth/logout", "").status, 401);
}

TEST_P(AuthApiTest, RefusedCredentialsAnswerAlike) {
  struct Case {
    std::string what, email, password;
  };
  // A capitalised local part or domain is refused just like an unknown address, and all four cases
  // get the same body.
  const Case cases[] = {
      {"address in other case", "Ada@example.com", kAdminPassword},
      {"upper-case domain", "ada@EXAMPLE.com", kAdminPassword},
      {"wrong password", kAdminEmail, "correct horse battery!"},
      {"unknown address", "bob@example.com", kAdminPassword},
  };
  for (const Case& c : cases) {
    testapi::Answer a = Login(c.email, c.password);
    EXPECT_EQ(a.status, 401) << c.what;
    EXPECT_EQ(a.body, testapi::Indented("Invalid credentials")) << c.what;
  }
  // Text PostgreSQL would cut or refuse is the sender's fault on either
  // database: a NUL escaped in JSON, invalid UTF-8 in a form.
  testapi::Answer nul = JSON("POST", "/api/admin/auth/login", "",
                             R"({"email":"ada@example.com","password":"a\u0000b"})");
  EXPECT_EQ(nul.status, 422);
  EXPECT_NE(nul.body.find(R"("errors":{"password":["The password field must be valid UTF-8 text)"),
            std::string::npos)
      << nul.body;
  testapi::Answer latin1 = Send("POST", "/api/admin/auth/login",
                                "Accept: application/json\r\nContent-Type: application/x-www-form-urlencoded\r\n",
                                "email=ada%40example.com&password=x&device_name=caf%E9");
  EXPECT_EQ(latin1.status, 422);
  EXPECT_NE(latin1.body.find(R"("errors":{"device_name":)"), std::string::npos) << latin1.body;

  // A malformed address with no password. The error list must also name the password, so
  // validation reports every failing field, not just the first.
  testapi::Answer bad = JSON("POST", "/api/admin/auth/login", "", "{\"email\":\"not an address\"}");
  EXPECT_EQ(bad.status, 422);
  EXPECT_NE(bad.body.find("\"password\""), std::string::npos) << bad.body;
}

// An unknown address still pays for one bcrypt comparison of the
// configured cost, so the answer's time does not tell which addresses exist.
TEST_P(AuthApiTest, UnknownAddressesCompareAgainstAHashOfTheConfiguredCost) {
  Result<std::string> h = modules::user::standInHash();
  ASSERT_TRUE(h.ok());
  // The prefix holds the bcrypt variant and cost fields, which must match the cost the tests
  // configure.
  EXPECT_EQ(h->substr(0, 7), "$2y$04$");
  // Equal results across calls mean the hash is made once and kept, since a fresh bcrypt hash
  // carries a new salt.
  EXPECT_EQ(*modules::user::standInHash(), *h);
  // An empty password never matches it.
  EXPECT_FALSE(models::CheckPassword("", *h));
}

TEST_P(AuthApiTest, TheEleventhLoginWithinAMinuteIsThrottled) {
  // Ten attempts, alternating wrong and right passwords, use up the minute's allowance. Odd i
  // fails with 401 and even i succeeds.
  for (int i = 1; i <= 10; ++i) {
    // Failed attempts count as much as successful ones.
    testapi::Answer a = Login(kAdminEmail, i % 2 == 0 ? kAdminPassword : "wrong");
    EXPECT_EQ(a.status, i % 2 == 0 ? 200 : 401) << i;
  }
  testapi::Answer eleventh = Login(kAdminEmail, kAdminPassword);
  EXPECT_EQ(eleventh.status, 429);
  EXPECT_EQ(eleventh.body, testapi::Indented("Too Many Attempts."));
  // Signed-in routes are not behind the login's throttle.
  EXPECT_EQ(Admin("GET", "/api/admin/auth/me").status, 200);
}

INSTANTIATE_TEST_SUITE_P(Dialects, AuthApiTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::http::controllers
