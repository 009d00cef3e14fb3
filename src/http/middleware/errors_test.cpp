// The error answers of every kind of failure to a JSON client and to a
// browser, byte for byte, over real HTTP; and a handler that throws.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <stdexcept>

#include "http/middleware/testenv.h"
#include "httpx/errors.h"
#include "httpx/json.h"

namespace vekplane::http::middleware {
namespace {

using testenv::Browser;
using testenv::Env;

// Two required fields, so a request carrying only a bad email fails on both email and name, which
// gives the 422 case its two-field error list.
const httpx::RuleList kRules("Errors", {{"email", "required|email"}, {"name", "required"}});

// One handler for every case. The kind query parameter picks which failure it returns, so the same
// code can be mounted behind different chains and answer differently only by route and Accept
// header.
Error Fail(web::Ctx& c) {
  std::string kind = c.R.Query().Get("kind");
  // A 404 with an extra header. The table checks that X-Extra survives into both the JSON and the
  // HTML answer.
  if (kind == "http404") return httpx::NewHTTPError(404, "Channel not found", {{"x-extra", "yes"}});
  if (kind == "419") return httpx::Abort(419, "CSRF token mismatch.");
  // Validates the query against kRules. The tests only reach here with input that fails, so
  // error() holds the ValidationError.
  if (kind == "validation") return c.Validate(kRules).error();
  if (kind == "unauth") return httpx::ErrUnauthenticated();
  if (kind == "redirect") return httpx::NewRedirect("/channels");
  // Thrown rather than returned. The server must turn it into a 500 whose body hides the message,
  // log it, and keep serving.
  if (kind == "panic") throw std::runtime_error("boom <b>");
  // Renders a template the table expects to fail, so the view failure itself must surface as a 500
  // page.
  if (kind == "view") return c.View(200, "pages/missing");
  // Any other kind falls through to a plain error. Its text is logged but never shown: clients get
  // the generic Server Error message.
  return Error("disk on fire");
}

class ErrorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<Env>(std::string(dbx::kSqlite), "memory");
    ASSERT_TRUE(env_->App);
    // /err runs behind the panel chain, where HTML clients get pages and redirects. /api/err below
    // has only State, and answers JSON even without an Accept header.
    env_->Route("GET /err", env_->Panel({}, Fail));
    env_->Route("GET /api/err", testenv::Chain({env_->MW->State()}, web::Adapt(Fail)));
    // The same handler under a path holding a token segment, to check that the logged path masks
    // it.
    env_->Route("GET /playlist/secrettok.m3u", testenv::Chain({env_->MW->State()}, web::Adapt(Fail)));
    env_->Route("GET /page", env_->Panel({}, [](web::Ctx& c) { return c.View(200, "pages/probe"); }));
    // Echoes the address that the unauthenticated redirect stored in the session.
    env_->Route("GET /intended", env_->Panel({}, [](web::Ctx& c) {
      c.Text(200, "text/plain", c.State().Session->GetString("url.intended"));
      return Error();
    }));
  }
  std::unique_ptr<Env> env_;
};

TEST_F(ErrorsTest, TableOfErrorAndClientKind) {
  const std::string page404 = web::ErrorPage(404, "Channel not found");
  const std::string page419 = web::ErrorPage(419, "CSRF token mismatch.");
  const std::string page500 = web::ErrorPage(500, "Server Error");
  // Guards the page helper itself: the 419 title shows the code followed by a blank reason.
  ASSERT_NE(page419.find("<title>419 </title>"), std::string::npos);

  // The validator's own messages for the two failing fields.
  Result<httpx::Validated> v = httpx::Validate({}, Map{{"email", Value("bad")}}, kRules);
  // As returns null when the error is of another type, so the assert stops the test before the
  // pointer is used.
  const httpx::ValidationError* ve = v.error().As<httpx::ValidationError>();
  ASSERT_NE(ve, nullptr);
  const std::string emailMsg = ve->First("email"), nameMsg = ve->First("name");
  // The expected 422 body is built from the validator's own texts. The message is the first error
  // plus a count of the rest (here 1, for name), followed by every field's list.
  const std::string json422 = "{\"message\":\"" + emailMsg + " (and 1 more error)\",\"errors\":{\"email\":[\"" +
                              emailMsg + "\"],\"name\":[\"" + nameMsg + "\"]}}";

  struct Case {
    std::string target;  // path and query
    bool json;           // sent with Accept: application/json
    int status;
    std::string contentType;
    std::string body;
    std::string location;
  } cases[] = {
      {"/api/err?kind=http404", false, 404, "application/json",
       "{\n    \"message\": \"Channel not found\"\n}", ""},
      {"/err?kind=http404", true, 404, "application/json", "{\n    \"message\": \"Channel not found\"\n}", ""},
      {"/err?kind=http404", false, 404, "text/html; charset=UTF-8", page404, ""},
      {"/api/err?kind=419", false, 419, "application/json", "{\n    \"message\": \"CSRF token mismatch.\"\n}", ""},
      {"/err?kind=419", false, 419, "text/html; charset=UTF-8", page419, ""},
      {"/api/err?kind=validation&email=bad", false, 422, "application/json", json422, ""},
      {"/api/err?kind=unauth", false, 401, "application/json", "{\"message\":\"Unauthenticated.\"}", ""},
      {"/err?kind=unauth&x=1", false, 302, "", "", "http://t/login"},
      {"/err?kind=redirect", false, 302, "", "", "http://t/channels"},
      {"/api/err?kind=redirect", false, 302, "", "", "http://t/channels"},
      {"/api/err?kind=plain", false, 500, "application/json", "{\n    \"message\": \"Server Error\"\n}", ""},
      {"/err?kind=plain", false, 500, "text/html; charset=UTF-8", page500, ""},
      {"/err?kind=view", false, 500, "text/html; charset=UTF-8", page500, ""},
  };
  // A fresh browser per case, so no session cookie or flashed state leaks from one row into the
  // next.
  for (const Case& c : cases) {
    Browser b(env_->Server->Port());
    httpd::RawResponse res = b.Get(c.target, c.json ? "Accept: application/json\r\n" : "");
    EXPECT_EQ(res.Status, c.status) << c.target;
    EXPECT_EQ(res.Header.Get("Content-Type"), c.contentType) << c.target;
    EXPECT_EQ(res.Body, c.body) << c.target;
    EXPECT_EQ(res.Header.Get("Location"), c.location) << c.target;
    // Only the http404 rows carry the header the handler attached.
    if (c.target.find("http404") != std::string::npos) {
      EXPECT_EQ(res.Header.Get("X-Extra"), "yes");
    }
  }
}

// The HTML 302 to the login page stores the full requested address, query included, in the
// session, where the next request from the same browser finds it.
TEST_F(ErrorsTest, UnauthenticatedPageRemembersTheIntendedAddress) {
  Browser b(env_->Server->Port());
  httpd::RawResponse res = b.Get("/err?kind=unauth&x=1");
  EXPECT_EQ(res.Status, 302);
  EXPECT_EQ(b.Get("/intended").Body, "http://t/err?kind=unauth&x=1");
}

// A failed validation on an HTML route redirects back to the Referer. It flashes errors, field
// order and old input for exactly one following page. The password fields and the _token value are
// left out of the flashed input, while other query fields such as kind stay.
TEST_F(ErrorsTest, HTMLValidationFlashesOnceForTheNextPage) {
  Browser b(env_->Server->Port());
  httpd::RawResponse res =
      b.Get("/err?kind=validation&email=bad&password=hunter2&password_confirmation=hunter2&_token=csrf-xyz",
            "Referer: http://t/channels/new\r\n");
  EXPECT_EQ(res.Status, 302);
  EXPECT_EQ(res.Header.Get("Location"), "http://t/channels/new");
  std::string page = b.Get("/page").Body;
  EXPECT_NE(page.find("order=[\"email\",\"name\"]"), std::string::npos) << page;
  EXPECT_NE(page.find("errors={\"email\":["), std::string::npos) << page;
  EXPECT_NE(page.find("old={\"email\":\"bad\",\"kind\":\"validation\"}"), std::string::npos) << page;
  EXPECT_EQ(page.find("hunter2"), std::string::npos);
  EXPECT_EQ(page.find("csrf-xyz"), std::string::npos);
  std::string after = b.Get("/page").Body;
  // The second page view finds all three flashed values gone.
  EXPECT_NE(after.find("errors=null order=null old=null"), std::string::npos) << after;

  // Without a Referer the redirect goes to the root followed by "/".
  Browser b2(env_->Server->Port());
  EXPECT_EQ(b2.Get("/err?kind=validation").Header.Get("Location"), "http://t/");
}

// A plain error is logged as one line with method and path, with the token segment of the path
// replaced by ***; the query token is not logged at all. A thrown exception logs a timestamped
// panic line and then the error line, once per request.
TEST_F(ErrorsTest, PlainErrorAndPanicAreLoggedWithTheTokenHidden) {
  Browser b(env_->Server->Port());
  std::string logged;
  {
    testenv::StderrCapture cap;
    EXPECT_EQ(b.Get("/playlist/secrettok.m3u?token=other").Status, 500);
    logged = cap.Stop();
  }
  EXPECT_EQ(logged, "[error] GET /playlist/***.m3u: disk on fire\n");

  {
    testenv::StderrCapture cap;
    httpd::RawResponse res = b.Get("/err?kind=panic");
    EXPECT_EQ(res.Status, 500);
    EXPECT_EQ(res.Body, web::ErrorPage(500, "Server Error"));
    httpd::RawResponse api = b.Get("/api/err?kind=panic");
    EXPECT_EQ(api.Status, 500);
    EXPECT_EQ(api.Body, "{\n    \"message\": \"Server Error\"\n}");
    logged = cap.Stop();
  }
  // Timestamps vary, so the two pairs of lines are matched by pattern, in request order.
  const RE2 lines(
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d panic: boom <b>\n\\[error\\] GET /err: boom <b>\n"
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d panic: boom <b>\n\\[error\\] GET /api/err: boom <b>\n");
  EXPECT_TRUE(RE2::FullMatch(logged, lines)) << logged;
  // The server keeps serving.
  EXPECT_EQ(b.Get("/page").Status, 200);
}

}  // namespace
}  // namespace vekplane::http::middleware
