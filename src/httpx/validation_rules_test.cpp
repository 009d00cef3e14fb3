/*
 * Checks the helpers behind the built-in rules against tables of inputs and expected answers: the
 * e-mail and URL tests, the reading of delimited patterns, the measure that min and max compare,
 * emptiness, and the image sniffing that decides an upload's extension. Table rows stream or trace
 * their input, so a failing row names itself. The last test writes one temporary file and rewrites
 * it between its checks, so its steps depend on their order.
 */
#include "httpx/validation_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "httpx/sniff.h"
#include "testing/testing.h"

namespace vekplane::httpx {
namespace {

TEST(ValidEmailTest, PlainAddrSpecOnly) {
  struct Case {
    std::string in;
    bool want;
  };
  // Bracketed domains pass only as IP literals: a v4 or v6 address in brackets is accepted, while
  // an out-of-range octet or a host name in brackets is refused. Non-ASCII letters pass on both
  // sides of the at sign, and a lone high byte fails the address.
  const std::vector<Case> cases = {
      {"ops@example", true},
      {"first.last+tag@mail.example.com", true},
      {"o'brien!#$%&*/=?^_`{|}~-@example.org", true},
      {"jürgen@bücher.de", true},
      {"ops@[127.0.0.1]", true},
      {"ops@[::1]", true},
      {"ops@[300.0.0.1]", false},
      {"ops@[example.com]", false},
      {"Ops <ops@example>", false},
      {"<ops@example>", false},
      {"ops@example (comment)", false},
      {"ops@example(comment)", false},
      {"\"ops\"@example", false},
      {"ops @example", false},
      {"ops@exa mple", false},
      {"ops.example", false},
      {"", false},
      {"@example", false},
      {"ops@", false},
      {"ops@@example", false},
      {"a@b@c", false},
      {".ops@example", false},
      {"ops.@example", false},
      {"o..ps@example", false},
      {"ops@example.", false},
      {"ops@ex..ample", false},
      {"ops@example\t", false},
      {"o,ps@example", false},
      {std::string("ops\xff@example"), false},
  };
  // Streaming the input onto each expectation makes a failing row report which address it was,
  // since the loop carries no other label.
  for (const Case& c : cases) EXPECT_EQ(validEmail(c.in), c.want) << c.in;
}

TEST(ValidURLTest, SchemesAndHosts) {
  struct Case {
    std::string in;
    std::vector<std::string> schemes;
    bool want;
  };
  // An empty scheme list means the registered schemes, which here exclude srt; a given list
  // replaces them and is compared without regard to case, so srt passes once named. mailto and
  // file fail for lacking a non-empty host.
  const std::vector<Case> cases = {
      {"https://example.com/live/index.m3u8", {}, true},
      {"HTTP://Example.com", {}, true},
      {"rtmp://127.0.0.1:1935/live", {}, true},
      {"srt://[::1]:9000?streamid=x", {}, false},  // srt is not a registered scheme here
      {"z39.50s://host/x", {}, true},
      {"ms-settings-wifi://host", {}, true},
      {"https://user:pw@example.com:8443/p?q=1#f", {}, true},
      {"mailto:ops@example.com", {}, false},
      {"file:///etc/passwd", {}, false},
      {"example.com", {}, false},
      {"example.com/path", {}, false},
      {"//example.com/path", {}, false},
      {"nosuchscheme://example.com", {}, false},
      {"https://example.com:port/", {}, false},
      {"https://exa mple.com/", {}, false},
      {"", {}, false},
      {"http://example.com/", {"https"}, false},
      {"https://example.com/", {"HTTPS"}, true},
      {"srt://example.com:9000", {"srt", "rtmp"}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(validURL(c.in, c.schemes), c.want) << c.in;

  // The registered list is pinned at 217 entries, so adding or removing a scheme must update this
  // count; adjacent_find finding no equal neighbours in a sorted list proves there are no
  // duplicates.
  const auto& schemes = KnownURLSchemes();
  EXPECT_EQ(schemes.size(), 217u);
  EXPECT_TRUE(std::is_sorted(schemes.begin(), schemes.end()));
  EXPECT_EQ(std::adjacent_find(schemes.begin(), schemes.end()), schemes.end());
}

TEST(CompileDelimitedRegexTest, DelimitersEscapesAndFlags) {
  struct Case {
    std::string param, text;
    bool compiles, matches;
  };
  // "aaa\n" shows that "$" does not match before a trailing newline; "/^a/b$/" shows that the last
  // delimiter, not the inner slash, ends the pattern; "//" compiles to an empty pattern that
  // matches every text.
  const std::vector<Case> cases = {
      {"/^a+$/", "aaa", true, true},
      {"/^a+$/", "AAA", true, false},
      {"/^a+$/i", "AAA", true, true},
      {"/^a+$/xiu", "AAA", true, true},
      {"/^a+$/", "aaa\n", true, false},
      {"/b/", "abc", true, true},
      {"#^a/b$#", "a/b", true, true},
      {"/^a\\/b$/", "a/b", true, true},
      {"/^it\\'s$/", "it's", true, true},
      {"/^a/b$/", "a/b", true, true},  // the last delimiter closes the pattern
      {"/^\\pL+$/", "Grünkohl", true, true},
      {"/^\\d+$/", "12", true, true},
      {"/(/", "", false, false},
      {"/a", "", false, false},
      {"/", "", false, false},
      {"", "", false, false},
      {"//", "anything", true, true},
      {"/(?P<x>a)\\1/", "", false, false},  // backreferences are not RE2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param);
    auto re = compileDelimitedRegex(c.param);
    // ASSERT rather than EXPECT, because the code below dereferences the result.
    ASSERT_EQ(re.ok(), c.compiles);
    if (!re.ok()) {
      EXPECT_EQ(re.error().Message(), "bad regex");
      continue;
    }
    // PartialMatch searches the whole text, so "/b/" matches "abc" without anchors, as the regex
    // rule does.
    EXPECT_EQ(re2::RE2::PartialMatch(c.text, **re), c.matches);
  }
}

TEST(SizeOfTest, Kinds) {
  // 1536 bytes / 1024 = 1.5 kilobytes; the upload is measured even though the value is text and
  // numeric is set.
  UploadedFile f = UploadedFile::InMemory("a", {}, std::string(1536, 'x'));
  Size s = sizeOf("x", true, &f);
  EXPECT_EQ(s.kind, SizeKind::kFile);
  EXPECT_DOUBLE_EQ(s.size, 1.5);
  s = sizeOf(Number{"2.5"}, true, nullptr);
  EXPECT_EQ(s.kind, SizeKind::kNumeric);
  EXPECT_DOUBLE_EQ(s.size, 2.5);
  s = sizeOf("abc", false, nullptr);
  EXPECT_EQ(s.kind, SizeKind::kString);
  EXPECT_DOUBLE_EQ(s.size, 3);
  // The numeric flag alone is not enough: "abc" fails IsNumeric, so its 3 code points are
  // measured.
  s = sizeOf("abc", true, nullptr);  // not numeric: measured as text
  EXPECT_EQ(s.kind, SizeKind::kString);
  // The two invalid bytes count one each and the trailing letter counts one: 3.
  s = sizeOf(std::string("\xff\xfe") + "ü", false, nullptr);  // invalid bytes count one each
  EXPECT_DOUBLE_EQ(s.size, 3);
  // A map counts its entries, so one member gives 1.
  s = sizeOf(Map{{"a", 1}}, true, nullptr);
  EXPECT_EQ(s.kind, SizeKind::kArray);
  EXPECT_DOUBLE_EQ(s.size, 1);
  s = sizeOf(12345, false, nullptr);  // a number without numeric rules: its digits
  EXPECT_EQ(s.kind, SizeKind::kString);
  EXPECT_DOUBLE_EQ(s.size, 5);
}

TEST(IsEmptyTest, Values) {
  EXPECT_TRUE(isEmpty(nullptr));
  // Text of white space only is blank, including a white-space character outside ASCII.
  EXPECT_TRUE(isEmpty(" \t\u00a0"));
  EXPECT_TRUE(isEmpty(List{}));
  EXPECT_TRUE(isEmpty(Map{}));
  EXPECT_TRUE(isEmpty(Object{}));
  // Emptiness looks at the container, not its contents: a list holding one null is not empty, and
  // zero, false and the text "0" are values.
  EXPECT_FALSE(isEmpty(List{nullptr}));
  EXPECT_FALSE(isEmpty(0));
  EXPECT_FALSE(isEmpty(false));
  EXPECT_FALSE(isEmpty(Number{"0"}));
  EXPECT_FALSE(isEmpty("0"));
}

const std::string kPNG = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR";
const std::string kGIF87 = "GIF87a\x01\x00\x01\x00";
const std::string kJPEG = "\xFF\xD8\xFF\xDB";
// Given its length of 16 so the NUL bytes inside stay part of the string instead of ending it.
const std::string kWEBP = std::string("RIFF\x24\0\0\0WEBPVP8L", 16);

TEST(SniffTest, ImageSignatures) {
  EXPECT_EQ(SniffImageType(kPNG), "image/png");
  EXPECT_EQ(SniffImageType(kGIF87), "image/gif");
  EXPECT_EQ(SniffImageType("GIF89a"), "image/gif");
  EXPECT_EQ(SniffImageType(kJPEG), "image/jpeg");
  EXPECT_EQ(SniffImageType(kWEBP), "image/webp");
  // A RIFF container of another form type is not WEBP, and a head cut before the full tag gives no
  // type.
  EXPECT_EQ(SniffImageType(std::string("RIFF\x24\0\0\0WAVEfmt ", 16)), "");
  EXPECT_EQ(SniffImageType(std::string("RIFF\x24\0\0\0WEBPV", 13)), "");  // cut inside "VP"
  EXPECT_EQ(SniffImageType("\x89PNG\r\n"), "");
  // The signature must begin at the first byte: one leading space hides it.
  EXPECT_EQ(SniffImageType(" \x89PNG\r\n\x1A\n"), "");
  EXPECT_EQ(SniffImageType("BM\x36\x00"), "");
  EXPECT_EQ(SniffImageType(""), "");
  // jpeg maps to two extensions, jpg first; a type the sniffer does not recognise maps to none.
  EXPECT_EQ(ImageExtensions("image/jpeg"), (std::vector<std::string>{"jpg", "jpeg"}));
  EXPECT_TRUE(ImageExtensions("image/bmp").empty());
}

TEST(SniffTest, FileExtension) {
  auto mem = [](std::string name, std::string data) {
    return UploadedFile::InMemory(std::move(name), {}, std::move(data));
  };
  // An image extension in the name wins over the bytes and is lower-cased; without one the bytes
  // decide, and with neither the answer is "png", as the plain-text and unreadable uploads show.
  EXPECT_EQ(FileExtension(mem("logo.gif", kPNG)), "gif");  // the name wins
  EXPECT_EQ(FileExtension(mem("Logo.JPEG", kPNG)), "jpeg");
  EXPECT_EQ(FileExtension(mem("watermark", kPNG)), "png");
  EXPECT_EQ(FileExtension(mem("watermark.", kJPEG)), "jpg");
  EXPECT_EQ(FileExtension(mem("w", kWEBP)), "webp");
  EXPECT_EQ(FileExtension(mem("w", kGIF87)), "gif");
  EXPECT_EQ(FileExtension(mem("blob", "plain text")), "png");
  // Only image extensions come from the name; anything else from the bytes.
  EXPECT_EQ(FileExtension(mem("a.php", kPNG)), "png");
  EXPECT_EQ(FileExtension(mem("a.PHP", kJPEG)), "jpg");
  // An overlong extension is not taken from the name, so the GIF bytes decide.
  EXPECT_EQ(FileExtension(mem("a." + std::string(300, 'x'), kGIF87)), "gif");
  EXPECT_EQ(FileExtension(mem("a.png.exe", "MZ")), "png");
  EXPECT_EQ(FileExtension(mem("a.webp", kPNG)), "webp");
  // An upload on disk whose file cannot be opened still yields "png".
  EXPECT_EQ(FileExtension(UploadedFile::OnDisk("lost", {}, 10, "/nonexistent/lost")), "png");
}

TEST(SniffTest, ReadsUploadsOnDiskAndOnlyTheHead) {
  std::string dir = testing::TempDir();
  std::string path = dir + "/upload";
  {
    std::ofstream out(path, std::ios::binary);
    out << kGIF87 << std::string(4096, 'x');
  }
  // fileHasExtension goes by the bytes on disk, not the declared name: a.png holding GIF bytes has
  // gif and none of png, jpg, jpeg or webp.
  UploadedFile f = UploadedFile::OnDisk("a.png", {}, 4096 + 10, path);
  EXPECT_TRUE(fileHasExtension(f, {"gif"}));
  EXPECT_FALSE(fileHasExtension(f, {"png", "jpg", "jpeg", "webp"}));
  EXPECT_EQ(FileExtension(UploadedFile::OnDisk("noext", {}, 4106, path)), "gif");
  // A signature beyond the first 512 bytes is not seen.
  {
    std::ofstream out(path, std::ios::binary);
    // 600 leading spaces push the PNG head past the first 512 bytes read.
    out << std::string(600, ' ') << kPNG;
  }
  EXPECT_FALSE(fileHasExtension(UploadedFile::OnDisk("a.png", {}, 616, path), {"png"}));
}

}  // namespace
}  // namespace vekplane::httpx
