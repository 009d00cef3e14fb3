// Input the admin API must refuse as field errors, storing nothing: id
// lists sent as objects, channel names whose slug is taken or empty, guide
// sources the download cannot fetch; and the bot token an empty field
// clears. Real HTTP on loopback, on both dialects.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/controllers/testapi.h"

namespace vekplane::http::controllers {
namespace {

class ApiInputTest : public testapi::ApiTest {
 protected:
  // Creates one bouquet, profile, channel and access token before each test; these are the rows
  // the cases address as id 1. A failed ASSERT here ends SetUp, and gtest then skips the test
  // body.
  void SetUp() override {
    testapi::ApiTest::SetUp();
    // Stops if the base fixture's setup already failed fatally, since the requests below need its
    // server and token.
    if (HasFatalFailure()) return;
    for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
             {"/api/admin/bouquet", R"({"name":"B"})"},
             {"/api/admin/transcode_profile", R"({"name":"P","suffix":"p"})"},
             {"/api/admin/channel", R"({"name":"C","source_type":1})"},
             {"/api/admin/access_token", R"({"name":"L"})"}}) {
      testapi::Answer a = Admin("POST", path, body);
      ASSERT_EQ(a.status, 201) << path << " " << a.body;
    }
  }

  // Counts the rows of one table. A failed query records a failure and yields -1, which no real
  // count equals, so comparisons against it fail visibly.
  int64_t Count(const std::string& table) {
    Result<int64_t> n = app_->Q.Count("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : -1;
  }
  // The rows of every table an id list writes to.
  std::vector<int64_t> Rows() {
    std::vector<int64_t> out;
    // Includes the three link tables, so a refused request that wrote even one link row changes
    // the snapshot.
    for (const char* t : {"bouquets", "channels", "transcode_profiles", "access_tokens", "access_token_bouquet",
                          "bouquet_channel", "channel_transcode_profile"})
      out.push_back(Count(t));
    return out;
  }
  // A form request as the admin.
  testapi::Answer Form(const std::string& method, const std::string& target, const std::string& body) {
    return Send(method, target,
                "Accept: application/json\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                "Authorization: Bearer " + token_ + "\r\n",
                body);
  }
};

// Describes one refused request. `what` labels the trace, and `form` picks the url-encoded sender.
// `errors` is matched as text right after "errors":.
struct Refusal {
  std::string what, method, target, body;
  bool form;
  std::string errors;  // the "errors" object of the 422
};

// Each element of an id list must name a row, whatever holds the elements;
// the refusal is the list form's, under the member's key.
TEST_P(ApiInputTest, IdContainersAreCheckedElementByElement) {
  // The error is named by the element's key, not by its position. For example, {"x":999} answers
  // under "bouquet_ids.x". In the mixed case only "b" is reported, because "a":1 names the bouquet
  // made in SetUp. The "abc" case gets both the integer message and the existence message, in that
  // order.
  const std::vector<Refusal> cases = {
      {"line's bouquets as a list", "POST", "/api/admin/access_token", R"({"name":"L2","bouquet_ids":[999]})", false,
       R"({"bouquet_ids.0":["The selected bouquet_ids.0 is invalid."]})"},
      {"line's bouquets as an object", "POST", "/api/admin/access_token", R"({"name":"L2","bouquet_ids":{"x":999}})",
       false, R"({"bouquet_ids.x":["The selected bouquet_ids.x is invalid."]})"},
      {"line update, one good one bad", "PUT", "/api/admin/access_token/1", R"({"bouquet_ids":{"a":1,"b":999}})",
       false, R"({"bouquet_ids.b":["The selected bouquet_ids.b is invalid."]})"},
      {"line's bouquets as form members", "POST", "/api/admin/access_token", "name=L2&bouquet_ids%5Ba%5D=999", true,
       R"({"bouquet_ids.a":["The selected bouquet_ids.a is invalid."]})"},
      {"bouquet's channels as an object", "POST", "/api/admin/bouquet", R"({"name":"B2","channel_ids":{"x":999}})",
       false, R"({"channel_ids.x":["The selected channel_ids.x is invalid."]})"},
      {"bouquet update", "PUT", "/api/admin/bouquet/1", R"({"channel_ids":{"x":999}})", false,
       R"({"channel_ids.x":["The selected channel_ids.x is invalid."]})"},
      {"bouquet update by form", "PUT", "/api/admin/bouquet/1", "channel_ids%5Bx%5D=999", true,
       R"({"channel_ids.x":["The selected channel_ids.x is invalid."]})"},
      {"channel's profiles as an object", "POST", "/api/admin/channel",
       R"({"name":"C2","source_type":1,"transcode_profile_ids":{"x":999}})", false,
       R"({"transcode_profile_ids.x":["The selected transcode_profile_ids.x is invalid."]})"},
      {"channel update", "PUT", "/api/admin/channel/1", R"({"transcode_profile_ids":{"x":"abc"}})", false,
       R"({"transcode_profile_ids.x":["The transcode_profile_ids.x field must be an integer.",)"
       R"("The selected transcode_profile_ids.x is invalid."]})"},
      {"integration API", "POST", "/api/v1/bouquet", R"({"name":"B3","channel_ids":{"x":999}})", false,
       R"({"channel_ids.x":["The selected channel_ids.x is invalid."]})"},
  };
  // A key with the "*" scope, used for the one case sent to the integration API.
  const std::string key = IntegrationKey({"*"});
  // Taken once before the loop. Every case is refused, so the counts must equal this snapshot
  // after each case.
  const std::vector<int64_t> before = Rows();
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    // Form cases go url-encoded as the admin. /api/v1 targets go as JSON with the integration key.
    // Every other case goes through Admin.
    testapi::Answer a = c.form                                   ? Form(c.method, c.target, c.body)
                        : c.target.starts_with("/api/v1/") ? JSON(c.method, c.target, key, c.body)
                                                                 : Admin(c.method, c.target, c.body);
    EXPECT_EQ(a.status, 422) << a.body;
    // The whole expected object, closing brace included, is matched after the key. So the answer
    // may hold no other field error.
    EXPECT_NE(a.body.find("\"errors\":" + c.errors), std::string::npos) << a.body;
    EXPECT_EQ(Rows(), before) << "stored something";
  }
  // Members that all name rows are taken as the list's elements.
  ASSERT_EQ(Admin("PUT", "/api/admin/bouquet/1", R"({"channel_ids":{"x":1}})").status, 200);
  // One link row shows that the member value 1 was taken as channel 1 in bouquet 1.
  EXPECT_EQ(Count("bouquet_channel"), 1);
}

// A slug the name gives goes through the slug rule as a sent one does.
TEST_P(ApiInputTest, SlugsFromTheNameAnswerTheSlugRule) {
  struct Case {
    std::string what, body;
    int status;
    std::string errors;  // for a 422
  };
  const std::string kTaken = R"({"slug":["The slug has already been taken."]})";
  const std::string kNoSlug = R"({"slug":["The slug field format is invalid."]})";
  // The cases run in order and build on each other. The first stores "form-chan", so a later name
  // that slugs to the same text, like "  form -- CHAN! ", is refused as taken. A null slug counts
  // as absent. "!!!" fails the format rule every time until a slug is sent. A 65-letter name gives
  // a 65-character slug, one past the limit.
  const std::vector<Case> cases = {
      {"first of its name", R"({"name":"Form Chan","source_type":1})", 201, ""},
      {"same name again", R"({"name":"Form Chan","source_type":1})", 422, kTaken},
      {"another name with that slug", R"({"name":"  form -- CHAN! ","source_type":1})", 422, kTaken},
      {"that slug sent", R"({"name":"Other","slug":"form-chan","source_type":1})", 422, kTaken},
      {"null slug", R"({"name":"Form Chan","slug":null,"source_type":1})", 422, kTaken},
      {"a name without letters or digits", R"({"name":"!!!","source_type":1})", 422, kNoSlug},
      {"the same again", R"({"name":"!!!","source_type":1})", 422, kNoSlug},
      {"its own slug instead", R"({"name":"!!!","slug":"bangs","source_type":1})", 201, ""},
      {"a slug longer than the column", R"({"name":")" + std::string(65, 'a') + R"(","source_type":1})", 422,
       R"({"slug":["The slug field must not be greater than 64 characters."]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Counted per case, since the successful cases change the total.
    const int64_t before = Count("channels");
    testapi::Answer a = Admin("POST", "/api/admin/channel", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 422) {
      EXPECT_NE(a.body.find("\"errors\":" + c.errors), std::string::npos) << a.body;
      EXPECT_EQ(Count("channels"), before);
    }
  }
  // The slug's error takes its place in the list's order among the others.
  testapi::Answer both = Admin("POST", "/api/admin/channel", R"({"name":"Form Chan"})");
  EXPECT_EQ(both.status, 422);
  EXPECT_NE(both.body.find(R"("errors":{"slug":["The slug has already been taken."],)"
                           R"("source_type":["The source type field is required."]})"),
            std::string::npos)
      << both.body;
}

// The bot token: an empty field clears it, an absent key or the mask sent
// back keeps it.
TEST_P(ApiInputTest, BotTokenClearedByAnEmptyFieldKeptOtherwise) {
  // The token each case starts from. It is stored again before every case, so a clearing case
  // cannot affect the next one.
  const std::string kToken = R"({"telegram_bot_token":"123456:secret-token"})";
  struct Case {
    std::string what, body;
    bool kept;
  };
  // The empty body of the mask case tells the loop to fetch the masked value; no real case here
  // sends an empty body.
  const std::vector<Case> cases = {
      {"absent", R"({"panel_name":"Relay"})", true},
      {"the mask sent back", "", true},  // filled in below
      {"empty text", R"({"telegram_bot_token":""})", false},
      {"blank text", R"({"telegram_bot_token":"   "})", false},
      {"null", R"({"telegram_bot_token":null})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Admin("PUT", "/api/admin/setting", kToken).status, 200);
    std::string body = c.body;
    // Reads the token as the settings answer shows it and sends that text back unchanged. The
    // value ends at its closing quote.
    if (body.empty()) {
      testapi::Answer shown = Admin("GET", "/api/admin/setting");
      const std::string mark = "\"telegram_bot_token\":\"";
      size_t at = shown.body.find(mark);
      ASSERT_NE(at, std::string::npos) << shown.body;
      at += mark.size();
      body = R"({"telegram_bot_token":")" + shown.body.substr(at, shown.body.find('"', at) - at) + "\"}";
    }
    testapi::Answer a = Admin("PUT", "/api/admin/setting", body);
    ASSERT_EQ(a.status, 200) << a.body;
    testapi::Answer after = Admin("GET", "/api/admin/setting");
    // The `telegram_bot_token_set` flag and the stored setting must agree. The stored value is the
    // original text when kept and empty when cleared.
    EXPECT_NE(after.body.find(c.kept ? R"("telegram_bot_token_set":true)" : R"("telegram_bot_token_set":false)"),
              std::string::npos)
        << after.body;
    EXPECT_EQ(k_->Settings->Settings->GetString("telegram_bot_token"), c.kept ? "123456:secret-token" : "");
  }
  // The form of the settings page sends the whole form.
  ASSERT_EQ(Admin("PUT", "/api/admin/setting", kToken).status, 200);
  // The settings page sends every field, so an empty token field here clears the token, as in the
  // "empty text" case.
  ASSERT_EQ(Form("PUT", "/api/admin/setting", "panel_name=Relay&telegram_bot_token=").status, 200);
  EXPECT_EQ(k_->Settings->Settings->GetString("telegram_bot_token"), "");
}

// The guide download speaks HTTP and HTTPS only; any other scheme is a
// field error when the source is saved, not a failed import later.
TEST_P(ApiInputTest, GuideSourcesTakeHTTPAddressesOnly) {
  const std::string kInvalid = R"({"url":["The url field must be a valid URL."]})";
  struct Case {
    std::string what, method, target, url;
    int status;
  };
  // The cases run in order. The first creates source 1, which both update cases target. The scheme
  // check ignores letter case, as the capitalised HTTPS case shows.
  const std::vector<Case> cases = {
      {"http", "POST", "/api/admin/epg_source", "http://127.0.0.1:9/guide.xml", 201},
      {"https, capitals", "POST", "/api/admin/epg_source", "HTTPS://guide.example/g.xml.gz", 201},
      {"ftp", "POST", "/api/admin/epg_source", "ftp://guide.example/g.xml", 422},
      {"file", "POST", "/api/admin/epg_source", "file://localhost/etc/passwd", 422},
      {"gopher", "POST", "/api/v1/epg_source", "gopher://guide.example/g", 422},
      {"update to ftp", "PUT", "/api/admin/epg_source/1", "ftp://guide.example/g.xml", 422},
      {"update to https", "PUT", "/api/admin/epg_source/1", "https://guide.example/new.xml", 200},
  };
  // The gopher case goes through /api/v1 with an "epg" key, so the rule is checked on both APIs.
  const std::string key = IntegrationKey({"epg"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t before = Count("epg_sources");
    const std::string body = R"({"name":"Guide","url":")" + c.url + "\"}";
    testapi::Answer a = c.target.starts_with("/api/v1/") ? JSON(c.method, c.target, key, body)
                                                         : Admin(c.method, c.target, body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 422) {
      EXPECT_NE(a.body.find("\"errors\":" + kInvalid), std::string::npos) << a.body;
      // A refused create must not add a row. For the refused update the count cannot show a
      // change, so the query below checks the stored url.
      EXPECT_EQ(Count("epg_sources"), before);
    }
  }
  // Exactly one row holds the url of the accepted update.
  Result<int64_t> kept = app_->Q.Count("SELECT COUNT(*) FROM epg_sources WHERE url = 'https://guide.example/new.xml'");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, 1) << "the refused update changed the source";
}

// Runs every test once per database dialect from dbx::testdb, each named by DialectName.
INSTANTIATE_TEST_SUITE_P(Dialects, ApiInputTest, dbx::testdb::Dialects(), dbx::testdb::DialectName);

}  // namespace
}  // namespace vekplane::http::controllers
