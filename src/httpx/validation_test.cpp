/*
 * Drives Validate end to end over rule tables: each case gives rules, input data, uploads and
 * route parameters, and compares the ordered messages per attribute. A FakeChecker stands in for
 * the database, counting matching rows and recording each Count call, so database rules are
 * checked both by outcome and by the exact query they make. The main table runs each case from
 * rule text and again through a compiled RuleList when it compiles, to show both paths agree.
 * Further tests cover accepted values, the summary message, rule-text parsing, parameter
 * resolution, compile errors, registered rules and aborts.
 */
#include "httpx/validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "httpx/validation_rules.h"
#include "testing/ok.h"

namespace vekplane::httpx {
namespace {

using Errs = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Flattens a result into (attribute, messages) pairs in the order the ValidationError holds them,
// so rows compare both the messages and the order of failing attributes; a passing result gives an
// empty list, matching a row's empty want.
Errs ErrorsOf(const Result<Validated>& r) {
  Errs out;
  if (r.ok()) return out;
  const ValidationError* ve = r.error().As<ValidationError>();
  // An error of another type becomes one sentinel entry, so the comparison fails showing its
  // message instead of crashing on a null pointer.
  if (ve == nullptr) {
    out.push_back({"<not a ValidationError>", {r.error().Message()}});
    return out;
  }
  for (const base::ObjectMember& m : ve->Errors) {
    std::vector<std::string> msgs;
    if (const List* l = m.value.if_list()) {
      // A message that is not text shows as a marker rather than being dropped, keeping the
      // message count visible.
      for (const Value& s : *l) msgs.push_back(s.if_string() ? *s.if_string() : "<not text>");
    }
    out.push_back({m.key, msgs});
  }
  return out;
}

// Rows of a pretend database; records every Count it is asked.
class FakeChecker : public DBChecker {
 public:
  // One recorded Count call; the defaulted equality lets a whole call be compared with
  // ElementsAre.
  struct Call {
    std::string table, column, value, except_column;
    std::optional<std::string> except_value;
    bool operator==(const Call&) const = default;
  };
  // A row of a named table, its columns held as text.
  struct Row {
    std::string table;
    std::map<std::string, std::string> cols;
  };

  // Records the call before anything else, so a failing checker still shows what it was asked.
  // Counts rows of the table whose column text equals the value; values arrive as text, so a JSON
  // number 1 matches the column "1".
  Result<int64_t> Count(std::string_view table, std::string_view column, std::string_view value,
                        std::string_view except_column,
                        const std::optional<std::string>& except_value) override {
    calls.push_back({std::string(table), std::string(column), std::string(value),
                     std::string(except_column), except_value});
    if (fail) return Error("database is down");
    int64_t n = 0;
    for (const Row& r : rows) {
      auto c = r.cols.find(std::string(column));
      if (r.table != table || c == r.cols.end() || c->second != value) continue;
      // An empty except column means no exception; otherwise a row whose except column holds the
      // except value is skipped, which is how unique ignores the row being edited (users id 7).
      if (!except_column.empty() && r.cols.at(std::string(except_column)) == *except_value) continue;
      ++n;
    }
    return n;
  }

  // Set per case; when fail is true every Count returns an error and the rows are never read.
  std::vector<Row> rows;
  std::vector<Call> calls;
  bool fail = false;
};

// Pads head with NUL bytes to exactly size bytes, for uploads whose byte count sits at a kilobyte
// bound.
std::string Bytes(std::string head, size_t size) {
  head.resize(size, '\0');
  return head;
}

// Heads the sniffer recognises; kWEBP is given its length so its NUL bytes are kept.
const std::string kPNG = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR";
const std::string kGIF = "GIF89a\x01\x00\x01\x00\x80\x00";
const std::string kJPEG = "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00";
const std::string kWEBP = std::string("RIFF\x24\0\0\0WEBPVP8 ", 16);

// An in-memory upload of these bytes under the given name, the second argument left empty.
UploadedFile File(std::string name, std::string data) {
  return UploadedFile::InMemory(std::move(name), {}, std::move(data));
}

// One validation run: rules in order, input, expected messages per attribute, uploads by attribute
// name, and route parameters that braced rule parameters read. The defaulted files and params let
// most rows list only the first four fields.
struct Case {
  std::string what;
  std::vector<Rule> rules;
  Map data;
  Errs want;  // empty: passes
  std::map<std::string, UploadedFile, std::less<>> files = {};
  std::map<std::string, std::string, std::less<>> params = {};
};

// One attribute named "value" holding v.
Case One(std::string what, std::string rules, Value v, std::vector<std::string> want) {
  // The want is set only when messages are expected, so an empty list means the row passes rather
  // than expecting an attribute with no messages.
  Case c{std::move(what), {{"value", std::move(rules)}}, Map{{"value", std::move(v)}}, {}};
  if (!want.empty()) c.want = {{"value", std::move(want)}};
  return c;
}

// An upload named "value" and no input field.
Case Upload(std::string what, std::string rules, UploadedFile f, std::vector<std::string> want) {
  // Data is empty, so the upload is the attribute's only presence; it goes in the fifth field.
  Case c{std::move(what), {{"value", std::move(rules)}}, Map{}, {}, {{"value", std::move(f)}}};
  if (!want.empty()) c.want = {{"value", std::move(want)}};
  return c;
}

TEST(ValidateTest, RuleChecksAndMessages) {
  const std::string kRequired = "The value field is required.";
  // The integer rows match text against the pattern, while a JSON number must be written without a
  // fraction: "3.0" fails although its value is whole, and true fails, as do "1e3" and a trailing
  // newline.
  const std::string kInteger = "The value field must be an integer.";
  // boolean accepts real bools and 0 or 1 as int, double, text or JSON number; JSON "1.0", text
  // "true", "on" and "2" all fail.
  const std::string kBoolean = "The value field must be true or false.";
  // in, not_in and exists share this message, with the display name after "selected".
  const std::string kInvalid = "The selected value is invalid.";
  // The regex rows show the pattern keeps its "|" and "," and runs to its closing delimiter, so a
  // rule after it still applies; read as written, a pattern that does not compile, lacks its
  // closing delimiter or is missing fails every value.
  const std::string kFormat = "The value field format is invalid.";
  // 30 February fails as no such day and a JSON number is refused even with date-like digits;
  // after needs both sides to read as dates and the end strictly later, so one second past
  // midnight passes and equal fails.
  const std::string kDate = "The value field must be a valid date.";
  // Only an absolute URL with a non-empty host passes, and a scheme parameter limits the schemes,
  // compared without regard to case.
  const std::string kURL = "The value field must be a valid URL.";
  const std::string kEmail = "The value field must be a valid email address.";
  // The parameters appear joined by a comma and a space, as written in the rule.
  const std::string kMimes = "The value field must be a file of type: png, jpg, jpeg, webp.";
  // Nine elements, one more than the max:8 row allows.
  List nine(9, Value("x"));

  // sometimes skips only an absent attribute, non-implicit rules skip absent ones, a present null
  // without nullable is checked, bail stops nothing, and unknown or wrongly-cased names pass.
  // Element messages are keyed by index or object key; channels holds ids 1 and 2, so 3 and 999
  // fail exists. The min:1.50 message keeps the limit as written, max:lots compares against 0 so
  // the one-character "x" fails, and 2097152 bytes is exactly 2048 kilobytes while one byte more
  // fails.
  const std::vector<Case> cases = {
      // Presence, implicit rules and markers.
      {"sometimes skips an absent attribute", {{"title", "sometimes|required|string|max:255"}},
       Map{}, {}},
      {"sometimes on null still requires", {{"title", "sometimes|required|string|max:255"}},
       Map{{"title", nullptr}}, {{"title", {"The title field is required."}}}},
      One("nullable lets null pass", "nullable|string|max:255", nullptr, {}),
      {"absent: only the required message", {{"password", "required|string|min:8"}}, Map{},
       {{"password", {"The password field is required."}}}},
      {"a number: string then min", {{"password", "required|string|min:8"}},
       Map{{"password", 12}},
       {{"password",
         {"The password field must be a string.", "The password field must be at least 8 characters."}}}},
      {"non-implicit rules skip an absent attribute", {{"value", "string|integer|email"}}, Map{}, {}},
      One("present null without nullable is checked", "string", nullptr,
          {"The value field must be a string."}),
      One("required refuses a blank text", "required|min:3", " ", {kRequired}),
      One("required refuses an empty list", "required", List{}, {kRequired}),
      One("required refuses an empty object", "required", Map{}, {kRequired}),
      One("required accepts false and 0", "required", false, {}),
      One("bail has no effect", "bail|integer|min:5", "x",
          {kInteger, "The value field must be at least 5 characters."}),
      One("markers, rules without a check and unknown names pass",
          "present|filled|accepted|image|strnig|Required", nullptr, {}),
      {"a file makes required pass", {{"value", "required|file"}}, Map{}, {},
       {{"value", File("a.png", kPNG)}}},
      {"required_if with its value",
       {{"type", "required|in:pull,push"}, {"source_url", "required_if:type,pull|url"}},
       Map{{"type", "pull"}},
       {{"source_url", {"The source url field is required when type is pull."}}}},
      {"required_if not triggered", {{"source_url", "required_if:type,pull|url"}},
       Map{{"type", "push"}}, {}},
      {"required_if stops the attribute's rules", {{"source_url", "required_if:type,pull|url"}},
       Map{{"type", "pull"}, {"source_url", nullptr}},
       {{"source_url", {"The source url field is required when type is pull."}}}},
      {"required_if without a value: other attribute absent", {{"key", "required_if:token"}},
       Map{}, {{"key", {"The key field is required when token is ."}}}},
      {"required_if without a value: other attribute set", {{"key", "required_if:token"}},
       Map{{"token", "abc"}}, {}},
      // Display names and error order.
      {"underscores read as spaces; keys in order of failure",
       {{"per_page", "integer"}, {"a", "required"}}, Map{{"per_page", "x"}},
       {{"per_page", {"The per page field must be an integer."}}, {"a", {"The a field is required."}}}},
      // List elements.
      {"list elements are checked one by one",
       {{"channel_ids", "nullable|array|max:1000"}, {"channel_ids.*", "integer|exists:channels,id"}},
       Map{{"channel_ids", List{Number{"3"}, "x"}}},
       {{"channel_ids.0", {"The selected channel_ids.0 is invalid."}},
        {"channel_ids.1",
         {"The channel_ids.1 field must be an integer.", "The selected channel_ids.1 is invalid."}}}},
      {"an existing element passes", {{"channel_ids.*", "integer|exists:channels,id"}},
       Map{{"channel_ids", List{Number{"1"}, "2"}}}, {}},
      // The readers take an object's members as elements, so they are
      // checked too, under their keys.
      {"an indexed object is checked member by member",
       {{"channel_ids", "nullable|array"}, {"channel_ids.*", "integer|exists:channels,id"}},
       Map{{"channel_ids", Map{{"a", "x"}, {"b", Number{"1"}}, {"c", Number{"999"}}}}},
       {{"channel_ids.a",
         {"The channel_ids.a field must be an integer.", "The selected channel_ids.a is invalid."}},
        {"channel_ids.c", {"The selected channel_ids.c is invalid."}}}},
      {"an ordered object is checked member by member", {{"ids.*", "integer"}},
       Map{{"ids", Obj({"z", "x", "a", Number{"2"}})}}, {{"ids.z", {"The ids.z field must be an integer."}}}},
      {"a scalar has no elements", {{"ids.*", "required|integer"}}, Map{{"ids", "x"}}, {}},
      {"an absent list has no elements", {{"channel_ids.*", "required|integer"}}, Map{}, {}},
      {"null elements: nullable and required",
       {{"a.*", "nullable|integer"}, {"b.*", "required"}},
       Map{{"a", List{nullptr}}, {"b", List{"x", nullptr}}},
       {{"b.1", {"The b.1 field is required."}}}},
      // integer, numeric, boolean, string, array.
      One("integer: text -12", "integer", "-12", {}),
      One("integer: text +7", "integer", "+7", {}),
      One("integer: JSON 3", "integer", Number{"3"}, {}),
      One("integer: 64-bit int", "integer", 42, {}),
      One("integer: JSON 3.0", "integer", Number{"3.0"}, {kInteger}),
      One("integer: text 1.5", "integer", "1.5", {kInteger}),
      One("integer: text 1e3", "integer", "1e3", {kInteger}),
      One("integer: true", "integer", true, {kInteger}),
      One("integer: trailing newline", "integer", "12\n", {kInteger}),
      One("numeric: 1e3", "numeric", "1e3", {}),
      One("numeric: abc", "numeric", "abc", {"The value field must be a number."}),
      One("boolean: true", "boolean", true, {}),
      One("boolean: false", "boolean", false, {}),
      One("boolean: JSON 0", "boolean", Number{"0"}, {}),
      One("boolean: JSON 1", "boolean", Number{"1"}, {}),
      One("boolean: text 0", "boolean", "0", {}),
      One("boolean: text 1", "boolean", "1", {}),
      One("boolean: int 1", "boolean", 1, {}),
      One("boolean: double 0", "boolean", 0.0, {}),
      One("boolean: JSON 1.0", "boolean", Number{"1.0"}, {kBoolean}),
      One("boolean: text true", "boolean", "true", {kBoolean}),
      One("boolean: text on", "boolean", "on", {kBoolean}),
      One("boolean: text 2", "boolean", "2", {kBoolean}),
      One("boolean: JSON 2", "boolean", Number{"2"}, {kBoolean}),
      One("string: JSON number", "string", Number{"1"}, {"The value field must be a string."}),
      One("string: NUL inside", "string", std::string("a\0b", 3),
          {"The value field must be valid UTF-8 text without NUL characters."}),
      One("string: a lone continuation byte", "string", "caf\xA9",
          {"The value field must be valid UTF-8 text without NUL characters."}),
      One("string: an overlong slash", "string", "\xC0\xAF",
          {"The value field must be valid UTF-8 text without NUL characters."}),
      One("string: four-byte UTF-8", "string", "\xF0\x9F\x93\xBA TV", {}),
      One("array: text", "array", "x", {"The value field must be an array."}),
      One("array: object", "array", Map{{"a", "b"}}, {}),
      // min and max by measure.
      One("min: code points, not bytes", "min:8", "Grünkohl", {}),
      One("min: 7 characters", "min:8", "Grünkoh", {"The value field must be at least 8 characters."}),
      One("numeric max on text 150", "integer|min:1|max:100", "150",
          {"The value field must not be greater than 100."}),
      One("string max on text 150", "string|max:3", "150", {}),
      One("max_bytes counts bytes", "string|max:3|max_bytes:4", "\xC3\xA9\xC3\xA9\xC3\xA9",
          {"The value field must not be greater than 4 bytes."}),
      One("max_bytes at the bound", "max_bytes:4", "\xC3\xA9\xC3\xA9", {}),
      One("numeric min keeps the parameter as written", "numeric|min:1.50", Number{"1.2"},
          {"The value field must be at least 1.50."}),
      One("array max", "array|max:8", nine, {"The value field must not have more than 8 items."}),
      One("array min", "array|min:2", List{"x"}, {"The value field must have at least 2 items."}),
      One("object counts its entries", "max:1", Map{{"a", "1"}, {"b", "2"}},
          {"The value field must not have more than 1 items."}),
      One("unreadable parameter reads as 0", "max:lots", "x",
          {"The value field must not be greater than lots characters."}),
      Upload("file of 2048 KiB", "max:2048", File("a.bin", Bytes("", 2097152)), {}),
      Upload("file one byte over", "max:2048", File("a.bin", Bytes("", 2097153)),
             {"The value field must not be greater than 2048 kilobytes."}),
      Upload("empty file min", "file|min:1", File("a.bin", ""),
             {"The value field must be at least 1 kilobytes."}),
      // in, not_in: text comparison.
      One("in: JSON 2", "in:1,2", Number{"2"}, {}),
      One("in: text 2", "in:1,2", "2", {}),
      One("in: text 2.0", "in:1,2", "2.0", {kInvalid}),
      One("in: true reads as 1", "in:1,2", true, {}),
      One("in: with an empty parameter accepts the empty text", "in:", "", {}),
      One("in: with an empty parameter", "in:", "x", {kInvalid}),
      One("in without parameters accepts nothing", "in", "", {kInvalid}),
      One("not_in refuses", "not_in:wm,src", "wm", {kInvalid}),
      One("not_in accepts", "not_in:wm,src", "hd", {}),
      // confirmed.
      {"confirmed matches", {{"password", "confirmed"}},
       Map{{"password", "s3cret"}, {"password_confirmation", "s3cret"}}, {}},
      {"confirmed differs", {{"password", "confirmed"}},
       Map{{"password", "s3cret"}, {"password_confirmation", "secret"}},
       {{"password", {"The password field confirmation does not match."}}}},
      {"confirmed with the confirmation absent", {{"password", "confirmed"}},
       Map{{"password", "s3cret"}}, {{"password", {"The password field confirmation does not match."}}}},
      {"confirmed with both empty but the confirmation null", {{"password", "confirmed"}},
       Map{{"password", ""}, {"password_confirmation", nullptr}},
       {{"password", {"The password field confirmation does not match."}}}},
      // regex.
      One("regex refuses upper case", "regex:/^[a-z0-9][a-z0-9-]*$/", "Abc", {kFormat}),
      One("regex accepts", "regex:/^[a-z0-9][a-z0-9-]*$/", "abc-1", {}),
      One("regex with | and , then a rule after it", "regex:/^(a|b),c$/|max:2", "a,c",
          {"The value field must not be greater than 2 characters."}),
      One("regex with | and , refuses", "regex:/^(a|b),c$/", "a,d", {kFormat}),
      One("regex with an escaped delimiter", "regex:#^a\\#b$#|min:1", "a#b", {}),
      One("regex with escaped slashes and the i flag", "regex:/^https?:\\/\\/[a-z0-9.-]+(\\/.*)?$/i",
          "HTTPS://Example.com/x", {}),
      One("regex searches anywhere", "regex:/b+/", "abba", {}),
      One("regex that does not compile", "regex:/(/", "(", {kFormat}),
      One("regex without a closing delimiter", "regex:/abc", "abc", {kFormat}),
      One("regex without a pattern", "regex", "abc", {kFormat}),
      // date, after.
      One("date", "date", "2026-03-04 05:06", {}),
      One("date refuses 30 February", "date", "2026-02-30", {kDate}),
      One("date refuses a number", "date", Number{"20260304"}, {kDate}),
      {"after: later", {{"end", "after:start"}},
       Map{{"start", "2026-03-04"}, {"end", "2026-03-04T00:00:01Z"}}, {}},
      {"after: equal", {{"end", "after:start"}},
       Map{{"start", "2026-03-04"}, {"end", "2026-03-04T00:00:00Z"}},
       {{"end", {"The end field must be a date after start."}}}},
      {"after: start absent", {{"end", "after:start_at"}}, Map{{"end", "2026-03-04"}},
       {{"end", {"The end field must be a date after start at."}}}},
      {"after: start unreadable", {{"end", "after:start"}},
       Map{{"start", "soon"}, {"end", "2026-03-04"}},
       {{"end", {"The end field must be a date after start."}}}},
      // email, url.
      One("email: plain address", "email", "ops@example", {}),
      One("email: display name", "email", "<ops@example>", {kEmail}),
      One("email: a space", "email", "ops @example", {kEmail}),
      One("email: no at sign", "email", "ops.example", {kEmail}),
      One("email: not a text", "email", Number{"1"}, {kEmail}),
      One("url: https address", "url", "https://example.com/live/a.m3u8", {}),
      One("url: mailto has no host", "url", "mailto:ops@example.com", {kURL}),
      One("url: file with an empty host", "url", "file:///etc/passwd", {kURL}),
      One("url: bare host", "url", "example.com", {kURL}),
      One("url: scheme parameter", "url:https", "http://example.com/", {kURL}),
      One("url: scheme parameter matches", "url:rtmp,https", "HTTPS://example.com/", {}),
      // alpha_num, alpha_dash.
      One("alpha_num: letters and digits of any script", "alpha_num", "Grünkohl42", {}),
      One("alpha_num: a dash", "alpha_num", "a-b",
          {"The value field must only contain letters and numbers."}),
      One("alpha_dash: dashes and underscores", "alpha_dash", "a-b_c", {}),
      One("alpha_dash: a space", "alpha_dash", "a b",
          {"The value field must only contain letters, numbers, dashes, and underscores."}),
      // file, mimes: the content decides, never the name.
      One("file: a text is not a file", "file", "a.png", {"The value field must be a file."}),
      Upload("mimes: GIF named a.png", "mimes:png,jpg,jpeg,webp", File("a.png", kGIF), {kMimes}),
      Upload("mimes: PNG named a.gif", "mimes:png,jpg,jpeg,webp", File("a.gif", kPNG), {}),
      Upload("mimes: JPEG named x.txt", "mimes:png,jpg,jpeg,webp", File("x.txt", kJPEG), {}),
      Upload("mimes: WEBP without a name", "mimes:png,jpg,jpeg,webp", File("upload", kWEBP), {}),
      Upload("mimes: GIF allowed", "mimes:GIF", File("a.png", kGIF), {}),
      Upload("mimes: text named a.png", "mimes:png", File("a.png", "<svg></svg>"),
             {"The value field must be a file of type: png."}),
      Upload("mimes: a lost upload", "mimes:png", UploadedFile::OnDisk("a.png", {}, 8, "/nonexistent/x"),
             {"The value field must be a file of type: png."}),
      One("mimes without an upload", "nullable|mimes:png", "x",
          {"The value field must be a file of type: png."}),
      // unique, exists against the pretend rows.
      {"unique: taken by another row", {{"email", "unique:users,email,{id}"}},
       Map{{"email", "a@x.io"}}, {{"email", {"The email has already been taken."}}}, {}, {{"id", "8"}}},
      {"unique: the row itself is excepted", {{"email", "unique:users,email,{id}"}},
       Map{{"email", "a@x.io"}}, {}, {}, {{"id", "7"}}},
      {"unique: column from the attribute", {{"email", "unique:users"}}, Map{{"email", "a@x.io"}},
       {{"email", {"The email has already been taken."}}}},
      {"exists: missing", {{"user_id", "exists:users,id"}}, Map{{"user_id", Number{"9"}}},
       {{"user_id", {"The selected user id is invalid."}}}},
  };

  // Counts the case lists that compile cleanly; rows with typos or malformed parameters, such as
  // strnig, max:lots or regex:/(/, are checked only from rule text.
  size_t compiled = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeChecker db;
    db.rows = {{"users", {{"id", "7"}, {"email", "a@x.io"}}},
               {"channels", {{"id", "1"}}},
               {"channels", {{"id", "2"}}}};
    // The case's uploads and route parameters go to the validator along with the checker.
    Validator v{&db, c.files, c.params};
    // The rule-text path must give exactly the expected messages in order.
    EXPECT_EQ(ErrorsOf(Validate(v, c.data, c.rules)), c.want);
    // Compiled once, a list that compiles cleanly answers the same.
    RuleList list("Case", c.rules);
    // The branch runs when Compile reports no error; the compiled list must then answer exactly as
    // the rule text did.
    if (!list.Compile()) {
      ++compiled;
      EXPECT_EQ(ErrorsOf(Validate(v, c.data, list)), c.want);
    }
  }
  // Keeps the compiled path meaningful: with integer division, more than three quarters of the
  // rows must reach it.
  EXPECT_GT(compiled, cases.size() * 3 / 4);
}

TEST(ValidateTest, DatabaseRulesAskTheChecker) {
  using Call = FakeChecker::Call;
  struct DBCase {
    std::string rules;
    Call want;
  };
  // Every row runs against attribute "mail" and route parameter id 7. A missing or empty column
  // falls back to the attribute name; "{id}" and doubled braces resolve to 7, and an except value
  // sets the except column to "id" unless a fourth parameter names it; "{slug}" resolves to empty
  // yet still excepts; an empty third parameter excepts nothing; exists ignores parameters past
  // the column, and bare exists asks with an empty table.
  const std::vector<DBCase> cases = {
      {"unique:users,email,{id}", {"users", "email", "a@x.io", "id", "7"}},
      {"unique:users,email", {"users", "email", "a@x.io", "", std::nullopt}},
      {"unique:users,email,", {"users", "email", "a@x.io", "", std::nullopt}},
      {"unique:users", {"users", "mail", "a@x.io", "", std::nullopt}},
      {"unique:users,,{id}", {"users", "mail", "a@x.io", "id", "7"}},
      {"unique:users,email,{id},user_id", {"users", "email", "a@x.io", "user_id", "7"}},
      {"unique:users,email,{{id}}", {"users", "email", "a@x.io", "id", "7"}},
      {"unique:users,email,{slug}", {"users", "email", "a@x.io", "id", ""}},
      {"unique:users,email,5", {"users", "email", "a@x.io", "id", "5"}},
      {"exists:users,email,{id}", {"users", "email", "a@x.io", "", std::nullopt}},
      {"exists", {"", "mail", "a@x.io", "", std::nullopt}},
  };
  for (const DBCase& c : cases) {
    SCOPED_TRACE(c.rules);
    FakeChecker db;
    // No uploads; the route parameter id is what "{id}" reads.
    Validator v{&db, {}, {{"id", "7"}}};
    (void)Validate(v, Map{{"mail", "a@x.io"}}, {{"mail", c.rules}});
    // ElementsAre with one element also proves the checker was asked exactly once.
    EXPECT_THAT(db.calls, ::testing::ElementsAre(c.want));
  }
}

TEST(ValidateTest, FailedCountAndNoChecker) {
  FakeChecker down;
  down.fail = true;
  // These rows would make the address taken, but with fail set Count returns its error before
  // reading them.
  down.rows = {{"users", {{"id", "7"}, {"email", "a@x.io"}}}};
  std::vector<Rule> rules = {{"email", "unique:users,email"}, {"id", "exists:users,id"}};
  Map data{{"email", "a@x.io"}, {"id", "9"}};

  // A failed count reads as 0: unique passes, exists fails.
  EXPECT_EQ(ErrorsOf(Validate(Validator{&down, {}, {}}, data, rules)),
            (Errs{{"id", {"The selected id is invalid."}}}));
  // Without a checker both pass.
  EXPECT_TRUE(Validate(Validator{}, data, rules).ok());
}

TEST(ValidateTest, AcceptedValues) {
  // A default Validator: no checker and no route parameters; uploads are set next.
  Validator v;
  v.Files = {{"logo", File("l.png", kPNG)}, {"other", File("o.png", kPNG)}};
  // extra has no rule, so it must not appear among the accepted values.
  Map data{{"name", "x"}, {"note", nullptr}, {"ids", List{"1", "2"}}, {"extra", "not named"}};
  // name appears in two rule entries yet once in the values; gone is absent and marked sometimes,
  // and missing is absent with no rule that requires it.
  std::vector<Rule> rules = {
      {"name", "required|string"}, {"name", "max:10"},      {"note", "nullable|string"},
      {"gone", "sometimes|string"}, {"missing", "string"},  {"ids", "array"},
      {"ids.*", "integer"},         {"logo", "nullable|image"}, {"other", "nullable"},
  };
  Result<Validated> r = Validate(v, data, rules);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Only attributes that have rules and are present are kept: note keeps its null, ids keeps its
  // whole list, and the ids.* rule adds no element keys.
  EXPECT_EQ(r->Values(), (Map{{"name", "x"}, {"note", nullptr}, {"ids", List{"1", "2"}}}));
  // Has is true for a present null while IsSet is false for it.
  EXPECT_TRUE(r->Has("note"));
  EXPECT_FALSE(r->IsSet("note"));
  EXPECT_FALSE(r->Has("gone"));
  EXPECT_FALSE(r->Has("missing"));
  EXPECT_FALSE(r->Has("ids.0"));
  // logo's rules include image, which takes files, so its upload is handed out and counts as set.
  ASSERT_NE(r->File("logo"), nullptr);
  EXPECT_EQ(r->File("logo")->Filename, "l.png");
  EXPECT_TRUE(r->IsSet("logo"));
  // An upload is handed out only to rules that take files.
  EXPECT_FALSE(r->Has("other"));
}

TEST(ValidateTest, MessageCountsTheOtherFailures) {
  // Runs the two-attribute list over data and returns the summary message and the first message
  // overall, or two empty texts on a pass.
  auto message = [](const Map& data) {
    Result<Validated> r =
        Validate(Validator{}, data, {{"name", "required|string|min:3"}, {"slug", "required"}});
    if (r.ok()) return std::pair<std::string, std::string>{"", ""};
    const ValidationError* ve = r.error().As<ValidationError>();
    EXPECT_NE(ve, nullptr);
    // The error's own Message is the ValidationError's summary.
    EXPECT_EQ(r.error().Message(), ve->Message());
    // First with an empty name gives the first message of any attribute.
    return std::pair<std::string, std::string>{ve->Message(), ve->First("")};
  };
  // name passes and slug is the only failure, so the summary is that message alone, with no count
  // appended.
  EXPECT_EQ(message(Map{{"name", "abc"}}),
            std::make_pair(std::string("The slug field is required."),
                           std::string("The slug field is required.")));
  // Two failures, name's min and slug's required: one other failure gives the singular "error".
  EXPECT_EQ(message(Map{{"name", "ab"}}).first,
            "The name field must be at least 3 characters. (and 1 more error)");
  // 12 fails string and, measured as the two-character text "12", also min:3; with slug that is
  // three failures, the first plus 2 more.
  EXPECT_EQ(message(Map{{"name", 12}}).first,
            "The name field must be a string. (and 2 more errors)");
  EXPECT_EQ(message(Map{{"name", 12}}).second, "The name field must be a string.");

  Result<Validated> r = Validate(Validator{}, Map{{"name", 12}},
                                 {{"name", "required|string|min:3"}, {"slug", "required"}});
  const ValidationError* ve = r.error().As<ValidationError>();
  ASSERT_NE(ve, nullptr);
  // First of a named attribute returns its first message, and an attribute without errors gives
  // empty text; Has splits the attributes the same way.
  EXPECT_EQ(ve->First("slug"), "The slug field is required.");
  EXPECT_EQ(ve->First("title"), "");
  EXPECT_TRUE(ve->Has("name"));
  EXPECT_FALSE(ve->Has("title"));
}

TEST(RuleLanguageTest, SplitAndParse) {
  struct ParseCase {
    std::string text;
    std::vector<parsedRule> want;
  };
  // A regex parameter is taken whole up to its closing delimiter and flags, so "|", "," and ":"
  // inside stay in it; an escaped delimiter does not close it, an unclosed pattern takes the rest
  // of the text, and an upper-case letter after the delimiter starts a rule of its own. "in:"
  // gives one empty parameter, bare "in" none, and only the first colon splits a name from its
  // parameters.
  const std::vector<ParseCase> cases = {
      {"required|string|max:32|regex:/^[a-z0-9]+$/|not_in:wm,src|unique:transcode_profiles,suffix",
       {{"required", {}},
        {"string", {}},
        {"max", {"32"}},
        {"regex", {"/^[a-z0-9]+$/"}},
        {"not_in", {"wm", "src"}},
        {"unique", {"transcode_profiles", "suffix"}}}},
      {"regex:/^(a|b),c:d$/i|max:3", {{"regex", {"/^(a|b),c:d$/i"}}, {"max", {"3"}}}},
      {"regex:/a\\/|b/|min:1", {{"regex", {"/a\\/|b/"}}, {"min", {"1"}}}},
      {"regex:/a|b/iu", {{"regex", {"/a|b/iu"}}}},
      {"regex:/a|b/X|min:1", {{"regex", {"/a|b/"}}, {"X", {}}, {"min", {"1"}}}},
      {"regex:/never|closed", {{"regex", {"/never|closed"}}}},
      {"regex:/ends\\", {{"regex", {"/ends\\"}}}},
      {"regex:", {{"regex", {""}}}},
      {"in:", {{"in", {""}}}},
      {"in", {{"in", {}}}},
      {"in:a,,b", {{"in", {"a", "", "b"}}}},
      {" required || nullable |", {{"required", {}}, {"nullable", {}}}},
      {"", {}},
      {"url:a: b", {{"url", {"a: b"}}}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Names are trimmed and empty pieces dropped, as the row with doubled and trailing bars shows.
    EXPECT_EQ(parseRules(c.text), c.want);
  }
  // splitRules, unlike parseRules, keeps the empty pieces, and still keeps a "#"-delimited
  // pattern's "|" inside one piece.
  EXPECT_EQ(splitRules("a||regex:#x|y#|"), (std::vector<std::string>{"a", "", "regex:#x|y#", ""}));
}

TEST(RuleLanguageTest, NamesAndParameters) {
  // Underscores become spaces in a plain name; an element key keeps its text.
  EXPECT_EQ(displayName("per_page"), "per page");
  EXPECT_EQ(displayName("channel_ids.0"), "channel_ids.0");
  Validator v;
  v.Params = {{"id", "7"}};
  // A braced name reads the route parameter, doubled opening braces included; an unknown or empty
  // name reads as empty text, while text without a closing brace or without braces comes back as
  // it stands.
  EXPECT_EQ(resolveParam(v, "{id}"), "7");
  EXPECT_EQ(resolveParam(v, "{{id}"), "7");
  EXPECT_EQ(resolveParam(v, "{slug}"), "");
  EXPECT_EQ(resolveParam(v, "{}"), "");
  EXPECT_EQ(resolveParam(v, "{id"), "{id");
  EXPECT_EQ(resolveParam(v, "id"), "id");
}

TEST(RuleLanguageTest, UnknownRulesListsTypos) {
  std::vector<Rule> table = {
      {"name", "required|strnig|max:255"},
      {"slug", "sometimes|bail|alpha_dash|Unique:channels,slug|strnig"},
      {"ids.*", "integer|exists:channels,id|regex:/a|b/|image|present|filled|accepted"},
  };
  // Each unknown name is listed once, in order of first appearance, and names match
  // case-sensitively, so "Unique" is unknown; "a|b" inside the regex is not split into rules, and
  // the rules without a check of their own count as known.
  EXPECT_EQ(UnknownRules(table), (std::vector<std::string>{"strnig", "Unique"}));
}

// A list compiles only when every rule is known and its parameters are
// well-formed; the error names the rule and the attribute.
TEST(RuleListTest, CompileRefusesUnknownAndMalformedRules) {
  struct CompileCase {
    std::string rules;
    std::string want;  // empty: compiles
  };
  // min and max accept any number, -100000 and 1e3 included, while 1.5 is refused for max_bytes;
  // table and column names are checked by case and characters, so "Email" and "a b" are refused;
  // "in:" with an empty parameter compiles.
  const CompileCase cases[] = {
      {"required|string|max:255|regex:/^[a-z]+$/i|unique:channels,slug,{id}", ""},
      {"sometimes|bail|nullable|present|filled|accepted|image|in:|not_in:a,b", ""},
      {"nullable|integer|min:-100000|max:1e3|max_bytes:72", ""},
      {"required|strnig", "unknown rule \"strnig\" for f"},
      {"Required", "unknown rule \"Required\" for f"},
      {"min:abc", "rule \"min\" for f: the limit \"abc\" is not a number"},
      {"max", "rule \"max\" for f: the limit \"\" is not a number"},
      {"max_bytes:1.5", "rule \"max_bytes\" for f: the limit \"1.5\" is not a number"},
      {"regex:/(/", "rule \"regex\" for f: bad regex"},
      {"regex:/abc", "rule \"regex\" for f: bad regex"},
      {"required_if", "rule \"required_if\" for f: names no other attribute"},
      {"after:", "rule \"after\" for f: names no other attribute"},
      {"exists", "rule \"exists\" for f: bad table name \"\""},
      {"unique:users;x,email", "rule \"unique\" for f: bad table name \"users;x\""},
      {"unique:users,Email", "rule \"unique\" for f: bad column name \"Email\""},
      {"unique:users,email,{id},a b", "rule \"unique\" for f: bad column name \"a b\""},
  };
  for (const CompileCase& c : cases) {
    // An empty message means the list compiled.
    EXPECT_EQ(RuleList("L", {{"f", c.rules}}).Compile().Message(), c.want) << c.rules;
  }
  // The first failure of the list, in list order.
  RuleList two("L", {{"a", "string"}, {"b", "min:x"}, {"c", "nope"}});
  // c's unknown rule comes later in the list, so b's malformed limit is the error reported.
  EXPECT_EQ(two.Compile().Message(), "rule \"min\" for b: the limit \"x\" is not a number");
}

// Rules of other packages join the language; they see the attribute's
// display name and value, and their parameters when they compile.
TEST(RuleListTest, RegisteredRules) {
  // Registering a name twice aborts, so the guard lets this test run again in the same process.
  // The factory checks the divisor when the rule compiles and captures it, so each check uses the
  // parsed value.
  if (!IsKnownRule("test_multiple_of")) RegisterRule("test_multiple_of", [](const std::vector<std::string>& params) -> Result<RuleCheck> {
    Result<int64_t> n = params.empty() ? Error("no divisor") : base::ParseInt(params[0]);
    if (!n.ok() || *n == 0) return Error("no divisor");
    return RuleCheck([n = *n](const CheckContext& c) -> std::optional<std::string> {
      // ToInt reads the value; a remainder of 0 passes and nullopt means no message.
      if (ToInt(c.value) % n == 0) return std::nullopt;
      return "The " + std::string(c.display) + " field must be a multiple of " + std::to_string(n) + ".";
    });
  });
  EXPECT_TRUE(IsKnownRule("test_multiple_of"));
  RuleList list("L", {{"per_page", "nullable|integer|test_multiple_of:5"}});
  ASSERT_OK(list.Compile());
  // 15 % 5 == 0 passes; with nullable, a null never reaches the check.
  EXPECT_EQ(ErrorsOf(Validate(Validator{}, Map{{"per_page", Number{"15"}}}, list)), Errs{});
  EXPECT_EQ(ErrorsOf(Validate(Validator{}, Map{{"per_page", nullptr}}, list)), Errs{});
  // 7 % 5 == 2, so the rule's message appears under the display name "per page".
  EXPECT_EQ(ErrorsOf(Validate(Validator{}, Map{{"per_page", Number{"7"}}}, list)),
            (Errs{{"per_page", {"The per page field must be a multiple of 5."}}}));
  // A zero divisor is refused at compile time, and the error gains the rule and attribute prefix.
  EXPECT_EQ(RuleList("L", {{"n", "test_multiple_of:0"}}).Compile().Message(),
            "rule \"test_multiple_of\" for n: no divisor");
  // Read as written, a rule its package refuses passes, as an unknown one does.
  EXPECT_EQ(ErrorsOf(Validate(Validator{}, Map{{"n", Number{"7"}}}, {{"n", "test_multiple_of:0"}})),
            Errs{});
}

TEST(RuleListDeathTest, NamesTakenAndListsThatDoNotCompileAbort) {
  // max is built in, so registering it again aborts with this message.
  EXPECT_DEATH(RegisterRule("max", nullptr), "validation rule max registered twice");
  // The guard makes sure test_once is registered before the next call, so that call always aborts.
  if (!IsKnownRule("test_once")) RegisterRule("test_once", nullptr);
  EXPECT_DEATH(RegisterRule("test_once", nullptr), "validation rule test_once registered twice");
  RuleList bad("StoreThing", {{"name", "required|strnig"}});
  // Validating with a RuleList that does not compile aborts, naming the list, the rule and the
  // attribute.
  EXPECT_DEATH((void)Validate(Validator{}, Map{}, bad),
               "rule list StoreThing: unknown rule \"strnig\" for name");
}

}  // namespace
}  // namespace vekplane::httpx
