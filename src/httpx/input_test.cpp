#include "httpx/input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include "httpd/raw_conn.h"
#include "httpd/test_server.h"
#include "httpx/multipart.h"

namespace vekplane::httpx {
namespace {

// Sends raw requests to a loopback server whose handler runs ParseInput and
// keeps the result, plus what it saw of the uploaded files while the request
// was still running.
class ParseInputTest : public ::testing::Test {
 protected:
  struct Seen {
    Input input;
    std::map<std::string, std::string> file_bytes;  // field -> bytes read in the handler
    std::map<std::string, std::string> temp_paths;  // field -> temp file, when on disk
  };

  ParseInputTest()
      : server_([this](httpd::ResponseWriter& w, httpd::Request& r) {
          Seen seen;
          seen.input = ParseInput(r);
          for (const auto& [name, f] : seen.input.Files) {
            auto in = f.Open();
            ASSERT_TRUE(in.ok()) << in.error().Message();
            seen.file_bytes[name] = std::string(std::istreambuf_iterator<char>(**in), {});
            if (!f.TempPath().empty()) seen.temp_paths[name] = f.TempPath();
          }
          std::lock_guard<std::mutex> lock(mu_);
          seen_ = std::move(seen);
          w.WriteHeader(204);
        },
        Options()) {}

  // Room for the largest bodies the parser is tested with; the server reads
  // them whole before the handler runs.
  static httpd::ServerOptions Options() {
    httpd::ServerOptions o;
    o.max_body_bytes = 2 * kMaxJSONBytes;
    return o;
  }

  // Sends `head` (request line and header fields, without the blank line)
  // with `body`, and returns what the handler parsed. Tens of MiB go through
  // loopback and the parser here: the answer is awaited with a deadline
  // generous for a loaded machine, not a measure of speed.
  Seen Send(const std::string& head, const std::string& body = "") {
    std::string req = head + "\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Result<httpd::RawResponse> r = Error("not sent");
    if (auto c = httpd::RawConn::Dial(server_.Port(), std::chrono::minutes(5)); !c.ok()) {
      r = c.error();
    } else if (Error err = c->Send(req)) {
      r = err;
    } else {
      r = c->ReadResponse();
    }
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (r.ok()) {
      EXPECT_EQ(r->Status, 204);
    }
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_TRUE(seen_.has_value());
    Seen out = seen_ ? std::move(*seen_) : Seen{};
    seen_.reset();
    return out;
  }

  static std::string Multipart(const std::vector<std::array<std::string, 3>>& parts) {
    std::string body = "preamble to skip\r\n";
    for (const auto& [disposition, type, data] : parts) {
      body += "--XyZ\r\nContent-Disposition: " + disposition + "\r\n";
      if (!type.empty()) body += "Content-Type: " + type + "\r\n";
      body += "\r\n" + data + "\r\n";
    }
    return body + "--XyZ--\r\n";
  }

  static const std::string kMultipartType;

  httpd::TestServer server_;
  std::mutex mu_;
  std::optional<Seen> seen_;  // guarded by mu_
};

const std::string ParseInputTest::kMultipartType = "Content-Type: multipart/form-data; boundary=XyZ";

Value S(const char* s) { return Value(s); }

TEST_F(ParseInputTest, JSONBody) {
  Seen s = Send("POST /?a=query&c=3&n=9 HTTP/1.1\r\nContent-Type: Application/JSON; charset=utf-8",
                std::string(R"({"a":"  body ","blank":"   ","n":1.50,"e":1e3,"t":true,"z":null,)"
                            R"("o":{"k":" v ","d":{"x":[" ",2]}},"dup":1,"dup":2,"sur":"\ud800x \ud83d\ude00\\ud800",)"
                            R"("big":1e99999999999,"bad":")") +
                    "\xff" + R"("} trailing bytes)");
  const Map& d = s.input.Data;
  EXPECT_EQ(d.at("a"), S("body"));
  EXPECT_TRUE(s.input.Has("blank"));
  EXPECT_EQ(d.at("blank"), Value());
  EXPECT_EQ(d.at("n"), Value(Number{"1.50"}));
  EXPECT_EQ(s.input.String("n"), "1.50");
  EXPECT_EQ(ToInt(d.at("e")), 1000);
  EXPECT_EQ(d.at("t"), Value(true));
  EXPECT_EQ(d.at("z"), Value());
  EXPECT_EQ(d.at("o"), Value(Map{{"k", S("v")}, {"d", Value(Map{{"x", Value(List{Value(), Value(Number{"2"})})}})}}));
  EXPECT_EQ(d.at("dup"), Value(Number{"2"}));
  EXPECT_EQ(d.at("big"), Value(Number{"1e99999999999"}));  // beyond the reader's exponent range
  // A lone surrogate and an invalid byte read as U+FFFD; an escaped
  // backslash before "ud800" is not an escape.
  EXPECT_EQ(d.at("sur"), S("\xEF\xBF\xBDx \xF0\x9F\x98\x80\\ud800"));
  EXPECT_EQ(d.at("bad"), S("\xEF\xBF\xBD"));
  EXPECT_EQ(d.at("c"), S("3"));  // from the query; the body's "n" and "a" win
  EXPECT_TRUE(s.input.Files.empty());
}

TEST_F(ParseInputTest, JSONBodiesThatContributeNothing) {
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    bool read;
  } cases[] = {
      {"suffix +json", "application/vnd.api+json", R"({"k":"v"})", true},
      {"array", "application/json", R"([{"k":"v"}])", false},
      {"number", "application/json", "12", false},
      {"invalid", "application/json", R"({"k":)", false},
      {"comment", "application/json", R"({"k":"v" /* no */})", false},
      {"plain text type", "text/plain", R"({"k":"v"})", false},
      {"unparsable type", "application/json; =x", R"({"k":"v"})", false},
  };
  for (const auto& tc : cases) {
    Seen s = Send("POST /?q=1 HTTP/1.1\r\nContent-Type: " + tc.type, tc.body);
    EXPECT_EQ(s.input.Has("k"), tc.read) << tc.name;
    EXPECT_EQ(s.input.Get("q"), S("1")) << tc.name;
  }
}

TEST_F(ParseInputTest, JSONLimit) {
  const size_t limit = kMaxJSONBytes;
  // A value that ends within the limit is read though more bytes follow; one
  // that the limit cuts gives nothing.
  std::string fits = R"({"k":")" + std::string(limit - 8, 'x') + R"("})";
  ASSERT_EQ(fits.size(), limit);
  Seen s = Send("POST / HTTP/1.1\r\nContent-Type: application/json", fits + " more after the value");
  EXPECT_EQ(s.input.String("k").size(), limit - 8);
  s = Send("POST / HTTP/1.1\r\nContent-Type: application/json", R"({"k":")" + std::string(limit, 'x') + R"("})");
  EXPECT_FALSE(s.input.Has("k"));
}

TEST_F(ParseInputTest, DeeplyNestedJSON) {
  // As deep as the reader allows (the object counts as one level); one level
  // more is refused.
  std::string deep = R"({"k":)" + std::string(9999, '[') + " \"  x \" " + std::string(9999, ']') + "}";
  Seen s = Send("POST / HTTP/1.1\r\nContent-Type: application/json", deep);
  const Value* v = &s.input.Data["k"];
  for (int i = 0; i < 9999 && v->is_list(); ++i) v = &v->if_list()->front();
  EXPECT_EQ(*v, S("x"));
  std::string deeper = R"({"k":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
  s = Send("POST / HTTP/1.1\r\nContent-Type: application/json", deeper);
  EXPECT_FALSE(s.input.Has("k"));
}

TEST_F(ParseInputTest, URLEncodedForm) {
  Seen s = Send("POST /?a=2&b=3&p[z]=q HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded",
                "a=1&same=x&same=y&l[]=&p[x]=1&p[y]=+2+&x[b][c]=deep&[x]=plain&open[=o&sp=%20&t=%C3%A9+");
  const Map& d = s.input.Data;
  EXPECT_EQ(d.at("a"), S("1"));
  EXPECT_EQ(d.at("x"), Value(Map{{"b][c", S("deep")}}));
  EXPECT_EQ(d.at("b"), S("3"));
  EXPECT_EQ(d.at("same"), S("y"));
  EXPECT_EQ(d.at("l"), Value(List{Value()}));
  // The body's object p hides the query's p[z] as a whole.
  EXPECT_EQ(d.at("p"), Value(Map{{"x", S("1")}, {"y", S("2")}}));
  EXPECT_EQ(d.at("[x]"), S("plain"));
  EXPECT_EQ(d.at("open["), S("o"));
  EXPECT_TRUE(s.input.Has("sp"));
  EXPECT_EQ(s.input.String("sp"), "");
  EXPECT_EQ(d.at("t"), S("é"));

  s = Send("POST /?a=2&b=3 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded", "a=1");
  EXPECT_EQ(s.input.Get("a"), S("1"));
  EXPECT_EQ(s.input.Get("b"), S("3"));
}

TEST_F(ParseInputTest, URLEncodedFailures) {
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  // A malformed pair in the body or in the query drops the whole body; the
  // query's well-formed pairs still count.
  Seen s = Send("POST /?q=1 HTTP/1.1\r\n" + form, "a=1&b=%zz");
  EXPECT_EQ(s.input.Data, (Map{{"q", S("1")}}));
  s = Send("POST /?x=%zz&q=1 HTTP/1.1\r\n" + form, "a=1");
  EXPECT_EQ(s.input.Data, (Map{{"q", S("1")}}));
  // GET bodies are not read.
  s = Send("GET /?q=1 HTTP/1.1\r\n" + form, "a=1");
  EXPECT_EQ(s.input.Data, (Map{{"q", S("1")}}));
  // Exactly the limit is read; one byte more drops the body.
  std::string at_limit = "a=" + std::string(kMaxFormBytes - 2, 'v');
  s = Send("PUT / HTTP/1.1\r\n" + form, at_limit);
  EXPECT_EQ(s.input.String("a").size(), kMaxFormBytes - 2);
  s = Send("PATCH /?q=1 HTTP/1.1\r\n" + form, at_limit + "v");
  EXPECT_EQ(s.input.Data, (Map{{"q", S("1")}}));
}

TEST_F(ParseInputTest, MultipartForm) {
  std::string body = Multipart({
      {R"(form-data; name="name")", "", "  Ana  "},
      {R"(form-data; name="tags[]")", "", "a"},
      {R"(form-data; name="tags[]")", "", " "},
      {R"(form-data; name="avatar[]"; filename="../../x/me.png")", "image/png", "PNGDATA"},
      {R"(form-data; name="avatar[]"; filename="second.png")", "image/png", "OTHER"},
      {R"(form-data; name="doc"; filename="C:\\dir\\a.txt")", "", "line1\r\nline2"},
      {R"(form-data; name="empty"; filename="")", "", ""},
      {R"(attachment; name="ignored")", "", "x"},
  });
  Seen s = Send("POST /?name=q&page=2 HTTP/1.1\r\n" + kMultipartType, body);
  const Map& d = s.input.Data;
  EXPECT_EQ(d.at("name"), S("Ana"));
  EXPECT_EQ(d.at("tags"), Value(List{S("a"), Value()}));
  EXPECT_EQ(d.at("page"), S("2"));
  EXPECT_EQ(d.at("empty"), Value());  // a file input sent without a file
  EXPECT_FALSE(s.input.Has("ignored"));
  ASSERT_EQ(s.input.Files.size(), 2u);
  const UploadedFile& avatar = s.input.Files.at("avatar");
  EXPECT_EQ(avatar.Filename, "me.png");
  EXPECT_EQ(avatar.Size, 7);
  EXPECT_EQ(avatar.Header.Get("Content-Type"), "image/png");
  EXPECT_EQ(s.file_bytes.at("avatar"), "PNGDATA");
  EXPECT_EQ(s.input.Files.at("doc").Filename, "C:\\dir\\a.txt");
  EXPECT_EQ(s.file_bytes.at("doc"), "line1\r\nline2");
  EXPECT_TRUE(s.temp_paths.empty());
}

TEST_F(ParseInputTest, LargeUploadGoesToATempFileRemovedAfterTheRequest) {
  std::string big(kMultipartMemory + 100, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // A boundary-like line inside the data is not a boundary.
  big.replace(1000, 9, "\r\n--XyZz\r");
  Seen s = Send("POST / HTTP/1.1\r\n" + kMultipartType,
                Multipart({{R"(form-data; name="avatar[]"; filename="big.bin")", "", big},
                           {R"(form-data; name="after")", "", "yes"}}));
  ASSERT_TRUE(s.temp_paths.count("avatar"));
  EXPECT_EQ(s.input.Files.at("avatar").Size, static_cast<int64_t>(big.size()));
  EXPECT_TRUE(s.file_bytes.at("avatar") == big);
  EXPECT_EQ(s.input.Get("after"), S("yes"));
  // The answer came after the request ended: its temp file is gone.
  EXPECT_NE(::access(s.temp_paths.at("avatar").c_str(), F_OK), 0);
  EXPECT_FALSE(s.input.Files.at("avatar").Open().ok());
}

TEST_F(ParseInputTest, MultipartFailures) {
  std::string good = Multipart({{R"(form-data; name="a")", "", "1"}});
  // A malformed query pair refuses the whole form.
  Seen s = Send("POST /?x=%zz&q=1 HTTP/1.1\r\n" + kMultipartType, good);
  EXPECT_EQ(s.input.Data, (Map{{"q", S("1")}}));
  struct Case {
    const char* name;
    std::string type;
    std::string body;
  } cases[] = {
      {"no final boundary", kMultipartType, good.substr(0, good.size() - 9)},
      {"no boundary parameter", "Content-Type: multipart/form-data", good},
      {"header line without colon", kMultipartType, "--XyZ\r\nbroken\r\n\r\nv\r\n--XyZ--\r\n"},
      {"text after the part", kMultipartType, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XyZ\r\nx"},
      {"mixed, not form-data", "Content-Type: multipart/mixed; boundary=XyZ", good},
  };
  for (const auto& tc : cases) {
    s = Send("POST /?q=1 HTTP/1.1\r\n" + tc.type, tc.body);
    EXPECT_EQ(s.input.Data, (Map{{"q", S("1")}})) << tc.name;
  }
  // Bare "\n" line ends are read as well.
  s = Send("POST / HTTP/1.1\r\n" + kMultipartType, "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nv\n--XyZ--\n");
  EXPECT_EQ(s.input.Get("a"), S("v"));
}

TEST(MultipartForm, MemoryBudgetForFields) {
  // Text fields may take the budget plus 10 MiB; past it the form fails and
  // its temp files are removed.
  std::string body = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.bin\"\r\n\r\n" +
                     std::string(2000, 'f') + "\r\n--b\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n" +
                     std::string((10 << 20) + 1000, 'v') + "\r\n--b--\r\n";
  httpd::StringBody in(body);
  TempFiles temp;
  Result<MultipartForm> form = ReadMultipartForm(in, "b", 1000, &temp);
  ASSERT_FALSE(form.ok());
  EXPECT_EQ(form.error().Message(), "multipart: message too large");
  EXPECT_TRUE(temp.paths().empty());

  httpd::StringBody small(body.substr(0, body.find("--b\r\nContent-Disposition: form-data; name=\"v\"")) + "--b--\r\n");
  form = ReadMultipartForm(small, "b", 1000, &temp);
  ASSERT_TRUE(form.ok()) << form.error().Message();
  ASSERT_EQ(temp.paths().size(), 1u);  // 2000 bytes over a 1000-byte budget
  std::string path = temp.paths()[0];
  temp.RemoveAll();
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST(BaseName, LikeThePlatform) {
  EXPECT_EQ(BaseName("a/b/c.png"), "c.png");
  EXPECT_EQ(BaseName("/etc/passwd"), "passwd");
  EXPECT_EQ(BaseName("dir/"), "dir");
  EXPECT_EQ(BaseName("///"), "/");
  EXPECT_EQ(BaseName(""), ".");
  EXPECT_EQ(BaseName(".."), "..");
}

TEST(Input, HasGetString) {
  Input in;
  in.Data["blank"] = Value();
  in.Data["n"] = Value(int64_t{5});
  EXPECT_TRUE(in.Has("blank"));
  EXPECT_EQ(in.String("blank"), "");
  EXPECT_FALSE(in.Has("missing"));
  EXPECT_EQ(in.Get("missing"), Value());
  EXPECT_EQ(in.String("n"), "5");
}

TEST(Conversions, ToString) {
  EXPECT_EQ(ToString(Value(int64_t{-12})), "-12");
  EXPECT_EQ(ToString(S("x y")), "x y");
  EXPECT_EQ(ToString(Value(2.0)), "2");
  EXPECT_EQ(ToString(Value(0.5)), "0.5");
  EXPECT_EQ(ToString(Value(1e21)), "1000000000000000000000");
  EXPECT_EQ(ToString(Value(true)), "1");
  EXPECT_EQ(ToString(Value(false)), "");
  EXPECT_EQ(ToString(Value(Number{"1.50"})), "1.50");
  EXPECT_EQ(ToString(Value()), "");
  EXPECT_EQ(ToString(Value(List{S("a")})), "");
  EXPECT_EQ(ToString(Value(Map{{"a", S("b")}})), "");
}

TEST(Conversions, ToInt) {
  struct {
    Value v;
    int64_t want;
  } cases[] = {
      {Value(int64_t{7}), 7},
      {S("  12abc"), 12},
      {S("1-2"), 0},
      {S("1e3"), 1},
      {S("-"), 0},
      {S("+-1"), 0},
      {S(" -42 "), -42},
      {S("99999999999999999999"), std::numeric_limits<int64_t>::max()},
      {S("-99999999999999999999x"), std::numeric_limits<int64_t>::min()},
      {S(""), 0},
      {Value(Number{"1e3"}), 1000},
      {Value(Number{"12.9"}), 12},
      {Value(Number{"-12"}), -12},
      {Value(Number{"1e400"}), 0},
      {Value(-3.7), -3},
      {Value(1e30), std::numeric_limits<int64_t>::max()},
      {Value(std::nan("")), 0},
      {Value(true), 1},
      {Value(false), 0},
      {Value(), 0},
      {Value(List{S("1")}), 0},
  };
  for (const auto& tc : cases) EXPECT_EQ(ToInt(tc.v), tc.want) << ToString(tc.v);
}

TEST(Conversions, ToBool) {
  struct {
    Value v;
    bool want;
  } cases[] = {
      {S(" YES "), true},  {S("on"), true},      {S("True"), true},         {S("1"), true},
      {S("2"), false},     {S("no"), false},     {Value(Number{"1"}), true}, {Value(Number{"1.0"}), false},
      {Value(1.0), true},  {Value(2.0), false},  {Value(int64_t{1}), true},  {Value(int64_t{2}), false},
      {Value(true), true}, {Value(), false},     {Value(List{}), false},
  };
  for (const auto& tc : cases) EXPECT_EQ(ToBool(tc.v), tc.want) << ToString(tc.v);
}

TEST(Conversions, IsNumeric) {
  struct {
    Value v;
    bool want;
  } cases[] = {
      {S("   "), false},     {S(" 3.5 "), true},  {S("NaN"), true},     {S("-Infinity"), true},
      {S("1_000"), true},    {S("1__0"), false},  {S("_1"), false},     {S("1_"), false},
      {S("0x1p-2"), true},   {S("0x1"), false},   {S("1e400"), false},  {S("1e"), false},
      {S("12abc"), false},   {S("+.5e-3"), true}, {Value(true), false}, {Value(Number{"7"}), true},
      {Value(2.5), true},    {Value(int64_t{3}), true}, {Value(), false},
      // Out of range is decided by the value, not by the exponent's sign.
      {Value("0." + std::string(400, '0') + "1"), true},
      {Value("1" + std::string(400, '0') + "e-10"), false},
  };
  for (const auto& tc : cases) EXPECT_EQ(IsNumeric(tc.v), tc.want) << ToString(tc.v);
}

}  // namespace
}  // namespace vekplane::httpx
