/*
 * Checks that each error constructor's detail survives being wrapped with a prefix and is still
 * found by As<T>(). Also checks that ValidationError keeps attribute and message order while its
 * summary counts every message, and checks StatusText's reason phrases. The last test drives the
 * JSON writer through a recording response writer to check the status, the content type and the
 * escaping.
 */
#include "httpx/errors.h"

#include <gtest/gtest.h>

#include "httpx/json_writer.h"
#include "httpd/response_writer.h"

namespace vekplane::httpx {
namespace {

TEST(Errors, HTTPErrorFoundThroughWrapping) {
  // Prefix changes only the text; the HTTPError detail, headers included, must stay reachable
  // through the wrapper.
  Error err = Error::Prefix("finding channel: ", NewHTTPError(404, "Channel not found", {{"Retry-After", "5"}}));
  EXPECT_EQ(err.Message(), "finding channel: HTTP 404: Channel not found");
  const HTTPError* h = err.As<HTTPError>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Status, 404);
  EXPECT_EQ(h->Message, "Channel not found");
  EXPECT_EQ(h->Headers.at("Retry-After"), "5");
  Error abort = Abort(429, "Too Many Attempts.");
  EXPECT_EQ(abort.Message(), "HTTP 429: Too Many Attempts.");
  EXPECT_TRUE(abort.As<HTTPError>()->Headers.empty());
  // As<T> gives null when the error carries a detail of another type.
  EXPECT_EQ(abort.As<Redirect>(), nullptr);
}

TEST(Errors, UnauthenticatedAndRedirect) {
  Error wrapped = Error::Prefix("auth: ", ErrUnauthenticated());
  EXPECT_EQ(ErrUnauthenticated().Message(), "Unauthenticated.");
  EXPECT_TRUE(IsUnauthenticated(wrapped));
  EXPECT_TRUE(wrapped.Is(ErrUnauthenticated()));
  EXPECT_TRUE(Unauthenticated{} == Unauthenticated{});
  // A plain Error with the same text must not pass, because recognition goes by the
  // Unauthenticated detail.
  EXPECT_FALSE(IsUnauthenticated(Error("Unauthenticated.")));
  EXPECT_FALSE(IsUnauthenticated(Error()));

  Error r = NewRedirect("/login");
  EXPECT_EQ(r.Message(), "redirect to /login");
  ASSERT_NE(r.As<Redirect>(), nullptr);
  EXPECT_EQ(r.As<Redirect>()->To, "/login");
  EXPECT_EQ(r.As<Redirect>()->Status, 302);
}

TEST(Errors, ValidationErrorKeepsOrder) {
  ValidationError v;
  EXPECT_EQ(v.Message(), "");
  EXPECT_EQ(v.First(""), "");
  v.Add("name", "The name field is required.");
  EXPECT_EQ(v.Message(), "The name field is required.");
  v.Add("email", "The email field must be a valid email address.");
  EXPECT_EQ(v.Message(), "The name field is required. (and 1 more error)");
  v.Add("name", "The name field must be a string.");
  // Three messages in two attributes: the summary counts all three, and the plural ending begins
  // at two more.
  EXPECT_EQ(v.Message(), "The name field is required. (and 2 more errors)");
  EXPECT_EQ(v.Errors.Keys(), (std::vector<std::string>{"name", "email"}));
  EXPECT_EQ(*v.Errors.Get("name"),
            Value(List{Value("The name field is required."), Value("The name field must be a string.")}));
  EXPECT_EQ(v.First("email"), "The email field must be a valid email address.");
  EXPECT_EQ(v.First("other"), "");
  EXPECT_EQ(v.First(""), "The name field is required.");
  EXPECT_TRUE(v.Has("email"));
  EXPECT_FALSE(v.Has("other"));

  Error err = NewValidationError(v);
  EXPECT_EQ(err.Message(), v.Message());
  ASSERT_NE(err.As<ValidationError>(), nullptr);
  EXPECT_EQ(err.As<ValidationError>()->Errors, v.Errors);
}

TEST(Errors, StatusText) {
  EXPECT_EQ(StatusText(422), "Unprocessable Content");
  // 419 has no standard phrase, so the empty text from the platform's table comes through; 500 and
  // 418 also fall through to that table.
  EXPECT_EQ(StatusText(419), "");
  EXPECT_EQ(StatusText(500), "Internal Server Error");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(502), "Bad Gateway");
  EXPECT_EQ(StatusText(418), "I'm a teapot");
}

TEST(JSONWriter, SetsTypeAndStatus) {
  httpd::ResponseRecorder w;
  // The preset text/html must be replaced, not joined, so Values must hold only application/json.
  w.Header().Set("Content-Type", "text/html");
  JSON(w, 201, Obj({"path", "a/b", "id", 7}));
  EXPECT_EQ(w.Code, 201);
  EXPECT_EQ(w.HeaderMap.Values("Content-Type"), (std::vector<std::string>{"application/json"}));
  // The compact writer escapes "/" as "\/". The ErrorEscaping form below indents by four spaces
  // and leaves "<" and ">" as they are.
  EXPECT_EQ(w.Body, R"({"path":"a\/b","id":7})");

  httpd::ResponseRecorder pretty;
  writeJSON(pretty, 404, Obj({"message", "Not <here>"}), ErrorEscaping);
  EXPECT_EQ(pretty.Code, 404);
  EXPECT_EQ(pretty.Body, "{\n    \"message\": \"Not <here>\"\n}");
}

}  // namespace
}  // namespace vekplane::httpx
