// The XMLTV reader on files in a temporary folder: times, strictness,
// decoding, gzip.

#include "modules/epg/xmltv_parser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "modules/epg/testgzip.h"
#include "testing/testing.h"
#include "testing/ok.h"

namespace vekplane::modules::epg {
namespace {

using testgzip::Gzip;
using testgzip::ReadFile;
using testgzip::WriteFile;

// Expected instants for the tables below, built from civil fields with no offset.
Time At(int64_t y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return Time::FromCivil(base::Civil{y, mo, d, h, mi, s, 0});
}

// Offsets are subtracted to reach UTC: 12:00 at +0200 is 10:00, and 12:00 at -0530 is 17:30.
TEST(ParseTime, Layouts) {
  struct Case {
    const char* in;
    std::optional<Time> want;
  };
  // The rejected layouts fail on length or on a field. "20260301120000 0200", "...+0200" and
  // "2026030112000" have lengths of 19 and 13, which the switch does not take. "20260301120000
  // +02" has length 18, but position 12 holds a digit, not the space. 2023 is not a leap year, 13
  // is not a month and 25 is not an hour.
  const Case cases[] = {
      {"20260301120000 +0200", At(2026, 3, 1, 10)},
      {"20260301120000 -0530", At(2026, 3, 1, 17, 30)},
      {"  20260301120000 +0000\n", At(2026, 3, 1, 12)},
      {"20260301120000", At(2026, 3, 1, 12)},
      {"202603011205 +0100", At(2026, 3, 1, 11, 5)},
      {"202603011205", At(2026, 3, 1, 12, 5)},
      {"20260301", At(2026, 3, 1)},
      {"20240229", At(2024, 2, 29)},
      {"2026-03-01T12:00:00Z", std::nullopt},
      {"2026-03-01 12:00:00", std::nullopt},
      {"20261301120000", std::nullopt},
      {"20230229", std::nullopt},
      {"20260301250000", std::nullopt},
      {"20260301120000 0200", std::nullopt},
      {"20260301120000 +02", std::nullopt},
      {"20260301120000+0200", std::nullopt},
      {"2026030112000", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Comparing optionals checks presence and value together, so a nullopt case passes only when
    // parsing refuses the text.
    EXPECT_EQ(parseTime(c.in), c.want);
  }
}

// Each test writes its files into a temporary folder and reads them with one shared parser.
class ParserTest : public ::testing::Test {
 protected:
  // WriteFile truncates, so a name reused in a loop replaces the previous body.
  std::string File(std::string_view data, const std::string& name = "guide") {
    std::string path = dir_ + "/" + name;
    WriteFile(path, data);
    return path;
  }

  // The callback never fails, so the pass runs to the end, and the pass's own error is left in
  // *err.
  std::vector<Programme> All(const std::string& path, Error* err) {
    std::vector<Programme> out;
    *err = parser_.Programmes(path, [&](Programme p) {
      out.push_back(std::move(p));
      return Error();
    });
    return out;
  }

  std::string dir_ = vekplane::testing::TempDir();
  XmltvParser parser_;
};

// The second element uses a prefixed name and is matched by its local name. The third repeats
// NEWS-1. Of the five programmes, three are skipped: stop equals start, the channel is empty, and
// the start uses dashes. The channel "late" follows the first programme.
constexpr const char* kGuide = R"(<?xml version="1.0" encoding="utf-8"?>
<!-- a comment -->
<tv xmlns:x="urn:x">
  <channel id="NEWS-1"><display-name> News One </display-name><display-name>ÉCOLE TV</display-name></channel>
  <x:channel id="two"><x:display-name>Two</x:display-name><icon src="a&amp;b"/></x:channel>
  <channel id="NEWS-1"><display-name>Replaced</display-name></channel>
  <programme start="20260301120000 +0000" stop="20260301130000 +0000" channel="NEWS-1">
    <title>  </title><title>Second</title><desc> A &amp; B &#233;&#x41; </desc>
    <category><![CDATA[<Drama>]]></category><category>Other</category>
  </programme>
  <programme start="20260301130000 +0000" stop="20260301130000 +0000" channel="NEWS-1"><title>zero</title></programme>
  <programme start="20260301130000 +0000" stop="20260301140000 +0000" channel=""><title>no channel</title></programme>
  <programme start="2026-03-01T13:00:00" stop="20260301140000 +0000" channel="two"><title>dashes</title></programme>
  <programme start="20260301140000 +0000" stop="20260301150000 +0000" channel="two">
    <title>Outer<sub>inner</sub> text</title><desc/>
  </programme>
  <channel id="late"><display-name>Late</display-name></channel>
</tv>
)";

// The repeated NEWS-1 keeps its first place in IDs, but its names are replaced by the later
// element. "Two" is lower-cased. "late" is never reached, because Channels returns at the first
// programme.
TEST_F(ParserTest, ChannelsStopAtTheFirstProgramme) {
  Result<XmltvChannels> c = parser_.Channels(File(kGuide));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->IDs, (std::vector<std::string>{"NEWS-1", "two"}));
  EXPECT_EQ(c->Names.at("NEWS-1"), std::vector<std::string>{"replaced"});
  EXPECT_EQ(c->Names.at("two"), std::vector<std::string>{"two"});
  EXPECT_FALSE(c->Names.contains("late"));
}

// Only the first title, desc and category count. The first title is blank, so it trims to "" and
// the later "Second" is ignored. Entity and character references are decoded: &#233; gives é and
// &#x41; gives A. CDATA is kept literally. Text inside <sub> sits one level too deep to be
// collected, leaving "Outer text". An empty <desc/> yields a present but empty description.
TEST_F(ParserTest, ProgrammesDecodeTheirDirectText) {
  Error err;
  std::vector<Programme> ps = All(File(kGuide), &err);
  ASSERT_OK(err) << err.Message();
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0].Channel, "NEWS-1");
  EXPECT_EQ(ps[0].Start, At(2026, 3, 1, 12));
  EXPECT_EQ(ps[0].Stop, At(2026, 3, 1, 13));
  EXPECT_EQ(ps[0].Title, "Untitled");  // the first title is blank
  EXPECT_EQ(ps[0].Description, "A & B éA");
  EXPECT_EQ(ps[0].Category, "<Drama>");
  EXPECT_EQ(ps[1].Title, "Outer text");
  EXPECT_EQ(ps[1].Description, "");
  EXPECT_FALSE(ps[1].Category.has_value());
}

// Two programmes qualify, but the first callback's error ends the pass at once.
TEST_F(ParserTest, CallbackErrorEndsThePass) {
  int calls = 0;
  Error err = parser_.Programmes(File(kGuide), [&](Programme) {
    ++calls;
    return Error("stop here");
  });
  EXPECT_EQ(err.Message(), "stop here");
  EXPECT_EQ(calls, 1);
}

// 10000 spaces exceed the first 4096-byte read, so the blank check must keep reading the long run.
TEST_F(ParserTest, EmptyAndBlankFilesHoldNothing) {
  for (std::string body : {std::string(), std::string(" \n\t\r\n"), std::string(10000, ' ')}) {
    SCOPED_TRACE(body.size());
    std::string path = File(body);
    Result<XmltvChannels> c = parser_.Channels(path);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_TRUE(c->IDs.empty());
    Error err;
    EXPECT_TRUE(All(path, &err).empty());
    EXPECT_OK(err) << err.Message();
  }
}

// UTF-16LE for ASCII input: a byte-order mark, then each byte followed by a zero byte.
std::string Utf16LE(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Every body must fail both Channels and Programmes, with `want` in the Channels error. Neither
// error may contain the secret file's text, and nothing may reach stderr.
TEST_F(ParserTest, StrictnessTable) {
  const std::string secret = File("TOP-SECRET-CONTENT", "secret.txt");
  struct Case {
    const char* name;
    std::string body;
    const char* want;  // a part of the error text
  };
  const Case cases[] = {
      {"latin1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><tv><programme/></tv>", "ISO-8859-1"},
      {"utf16", Utf16LE("<?xml version=\"1.0\"?><tv></tv>"), "UTF-8"},
      {"utf16 without bom", Utf16LE("<?xml version=\"1.0\"?><tv></tv>").substr(2), "UTF-8"},
      {"nbsp after doctype", "<!DOCTYPE tv SYSTEM \"xmltv.dtd\"><tv><channel id=\"a\"><display-name>A&nbsp;B</display-name></channel></tv>",
       "nbsp"},
      {"nbsp without doctype", "<tv><channel id=\"a\"><display-name>A&nbsp;B</display-name></channel></tv>", "nbsp"},
      {"declared entity", "<!DOCTYPE tv [<!ENTITY e \"x\">]><tv><channel id=\"a\"><display-name>&e;</display-name></channel></tv>",
       "&e;"},
      {"declared entity in attribute", "<!DOCTYPE tv [<!ENTITY e \"x\">]><tv><channel id=\"a&e;\"/></tv>", "&e;"},
      {"nested internal entities",
       "<!DOCTYPE tv [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
       "<tv><channel id=\"x\"><display-name>&d;&d;&d;&d;</display-name></channel></tv>",
       "xml: line"},
      {"external entity", "<!DOCTYPE tv [<!ENTITY s SYSTEM \"file://" + secret +
                              "\">]><tv><channel id=\"x\"><display-name>&s;</display-name></channel></tv>",
       "&s;"},
      {"truncated", "<tv><channel id=\"a\"><display-name>A</display-name></channel><programme start=", "xml: line"},
      {"mismatched tag", "<tv><channel id=\"a\"></programme></tv>", "xml: line 1"},
      {"bad reference", "<tv><channel id=\"a\"><display-name>&#0;</display-name></channel></tv>", "xml: line"},
  };
  // In the UTF-16 case without the mark, detection rests only on the zero bytes after "<?".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = File(c.body);
    ::testing::internal::CaptureStderr();
    Result<XmltvChannels> ch = parser_.Channels(path);
    Error err;
    All(path, &err);
    std::string stderr_text = ::testing::internal::GetCapturedStderr();
    // ASSERT stops at the first case that is accepted.
    ASSERT_FALSE(ch.ok());
    EXPECT_NE(ch.error().Message().find(c.want), std::string::npos) << ch.error().Message();
    // Programmes must refuse the same body, not merely Channels.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().find("TOP-SECRET"), std::string::npos) << err.Message();
    EXPECT_EQ(ch.error().Message().find("TOP-SECRET"), std::string::npos);
    EXPECT_EQ(stderr_text, "");
  }
}

TEST_F(ParserTest, ErrorTextNamesTheLineNotTheDocument) {
  Result<XmltvChannels> c = parser_.Channels(File("<tv>\n<channel id=\"password=hunter2\">\n<<broken\n</tv>"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message().find("hunter2"), std::string::npos) << c.error().Message();
  EXPECT_EQ(c.error().Message().rfind("xml: line 3: ", 0), 0u) << c.error().Message();
}

TEST_F(ParserTest, PrepareUnpacksEveryGzipMember) {
  const std::string doc = kGuide;
  // kGuide split at offsets 300 and 800 into three gzip members back to back. Prepare must
  // decompress each one in order to give back the whole text.
  const std::string path = File(Gzip(doc.substr(0, 300)) + Gzip(doc.substr(300, 500)) + Gzip(doc.substr(800)), "dl");
  Result<std::string> xml = parser_.Prepare(path);
  ASSERT_TRUE(xml.ok()) << xml.error().Message();
  EXPECT_EQ(*xml, path + ".xml");
  EXPECT_EQ(ReadFile(*xml), doc);
  struct stat st{};
  ASSERT_EQ(::stat(xml->c_str(), &st), 0);
  // The copy is created owner-only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string plain = File(doc, "plain");
  // A file without the gzip signature is returned unchanged, and no sibling is created.
  Result<std::string> same = parser_.Prepare(plain);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, plain);
  EXPECT_NE(::access((plain + ".xml").c_str(), F_OK), 0);
}

// The bodies are half a member, the signature and method byte followed by garbage, a bare two-byte
// signature, and a complete member whose last four bytes (the length field of the trailer) are
// overwritten.
TEST_F(ParserTest, PrepareRefusesBrokenGzipAndAnExistingSibling) {
  const std::string gz = Gzip(kGuide);
  for (std::string body : {gz.substr(0, gz.size() / 2), std::string("\x1f\x8b\x08garbage-garbage"),
                           std::string("\x1f\x8b"), gz.substr(0, gz.size() - 4) + "XXXX"}) {
    SCOPED_TRACE(body.size());
    std::string path = File(body, "broken");
    ::unlink((path + ".xml").c_str());
    Result<std::string> r = parser_.Prepare(path);
    ASSERT_FALSE(r.ok());
    // The failure must come from decompression, shown by the "gzip: " prefix.
    EXPECT_EQ(r.error().Message().rfind("gzip: ", 0), 0u) << r.error().Message();
  }

  // A link planted at the sibling's name is neither followed nor removed.
  const std::string target = File("untouched", "target");
  const std::string path = File(gz, "planted");
  // A symbolic link already sits at the name Prepare would create. The exclusive, no-follow open
  // refuses it, and the link's target keeps its text.
  ASSERT_EQ(::symlink(target.c_str(), (path + ".xml").c_str()), 0);
  Result<std::string> r = parser_.Prepare(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ReadFile(target), "untouched");
}

// The check is total > MaxDecompressed, so 1001 bytes fail with the exact message and 1000 bytes
// fit.
TEST_F(ParserTest, PrepareStopsAtTheDecompressedBound) {
  XmltvParser small;
  small.MaxDecompressed = 1000;
  Result<std::string> over = small.Prepare(File(Gzip(std::string(1001, ' ')), "over"));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "decompressed guide larger than 1000 bytes");
  Result<std::string> fits = small.Prepare(File(Gzip(std::string(1000, ' ')), "fits"));
  EXPECT_TRUE(fits.ok()) << fits.error().Message();
}

}  // namespace
}  // namespace vekplane::modules::epg
