/*
 * Tests the static server over the build's real embedded public files, sending raw HTTP/1.1
 * requests to a TestServer. SetUp reads the build manifest to find the hashed names of the built
 * script and stylesheet, which have compressed copies. The tests check that each Accept-Encoding
 * picks the expected copy and that the body decodes back to the file. They also check that each
 * encoding has its own ETag, and that HEAD, If-None-Match and Range agree with the chosen
 * encoding. Files without copies must stay unencoded and without Vary.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>
#include <zlib.h>
#ifdef VEK_HAVE_BROTLI
#include <brotli/decode.h>
#endif

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "httpd/raw_conn.h"
#include "httpd/test_server.h"
#include "view/manifest.h"
#include "testing/ok.h"

namespace vekplane::http {
namespace {

// A failed round trip yields this struct with status 0, so the assertions that follow fail.
struct Answer {
  int status = 0;
  base::Header header;
  std::string body;
};

std::string Gunzip(const std::string& in) {
  z_stream z{};
  // 15 + 16 makes zlib expect a gzip header and trailer rather than a zlib stream.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<inflateInit2 failed>";
  std::string out;
  char buf[1 << 16];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Inflate drains into buf until it stops returning Z_OK, and each pass appends only what it
  // wrote.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  // Only one complete gzip stream with no trailing input decodes. Anything else returns a marker
  // that cannot equal the file.
  return rc == Z_STREAM_END && z.avail_in == 0 ? out : "<not one whole gzip stream>";
}

#ifdef VEK_HAVE_BROTLI
std::string Unbrotli(const std::string& in, size_t expect) {
  // The buffer is one byte larger than the file, so longer output either fails to fit or shows as
  // a size mismatch instead of being cut to the file's length.
  std::string out(expect + 1, '\0');
  size_t n = out.size();
  if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &n,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
    return "<not a brotli stream of the file's size>";
  }
  out.resize(n);
  return out;
}
#endif

// The static server over the public files this build embeds: the panel's
// real script and stylesheet, with the copies the build made of them.
class CompressedStaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = embedded::public_files();
    server_ = std::make_unique<httpd::TestServer>(StaticFiles(files_));
    // The manifest maps each source entry to its built, hashed file name. An entry missing from it
    // fails SetUp.
    const view::Manifest manifest = view::ParseManifest(files_.Data("build/manifest.json"));
    for (const char* key : {"resources/js/app.js", "resources/css/app.css"}) {
      auto it = manifest.find(key);
      ASSERT_NE(it, manifest.end()) << key;
      assets_.push_back("/build/" + it->second.File);
    }
  }

  Answer Send(const std::string& method, const std::string& target, const std::string& extra = "") {
    Result<httpd::RawResponse> r = httpd::RoundTrip(
        server_->Port(), method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "Connection: close\r\n\r\n",
        method == "HEAD");
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
    if (!r.ok()) return {};
    return {r->Status, r->Header, r->Body};
  }

  base::EmbeddedFS files_;
  std::unique_ptr<httpd::TestServer> server_;
  std::vector<std::string> assets_;
};

TEST_F(CompressedStaticTest, BuiltAssetsAnswerInTheAcceptedEncoding) {
  struct Case {
    std::string accept;  // the Accept-Encoding line, "" for none
    std::string coding;  // the answer's Content-Encoding, "" for the file itself
  };
  // The cases cover case-insensitive names, x-gzip, q=0 in two spellings, "*" and ties. Without
  // brotli, "br" gets the file itself and "*" falls to gzip.
  std::vector<Case> cases = {
      {"", ""},
      {"identity", ""},
      {"gzip", "gzip"},
      {"gzip, deflate", "gzip"},
      {"GZIP;q=0.5", "gzip"},
      {"x-gzip", "gzip"},
      {"gzip;q=0", ""},
      {"gzip; q=0.000", ""},
      {"*;q=0, identity", ""},
      {"deflate", ""},
#ifdef VEK_HAVE_BROTLI
      {"gzip, deflate, br", "br"},
      {"br;q=0.4, gzip;q=0.8", "gzip"},
      {"br;q=0, gzip", "gzip"},
      {"br", "br"},
      {"*", "br"},
      {"gzip;q=0, *", "br"},
#else
      {"br", ""},
      {"*", "gzip"},
#endif
  };
  for (const std::string& asset : assets_) {
    Answer plain = Send("GET", asset);
    ASSERT_EQ(plain.status, 200) << asset;
    const std::string identity = plain.body;
    // The asset must be large enough that its compressed copies are expected to be smaller than
    // it.
    ASSERT_GT(identity.size(), 1000u) << asset;
    EXPECT_EQ(plain.header.Get("Vary"), "Accept-Encoding") << asset;
    std::vector<std::string> tags;
    for (const Case& c : cases) {
      SCOPED_TRACE(asset + " Accept-Encoding: " + c.accept);
      std::string extra = c.accept.empty() ? "" : "Accept-Encoding: " + c.accept + "\r\n";
      Answer a = Send("GET", asset, extra);
      ASSERT_EQ(a.status, 200);
      EXPECT_EQ(a.header.Get("Content-Encoding"), c.coding);
      EXPECT_EQ(a.header.Get("Vary"), "Accept-Encoding");
      EXPECT_EQ(a.header.Get("Content-Type"), plain.header.Get("Content-Type"));
      // Content-Length must count the bytes actually sent, which for a copy are not the file's
      // size.
      EXPECT_EQ(a.header.Get("Content-Length"), std::to_string(a.body.size()));
      std::string decoded = a.body;
      if (c.coding == "gzip") {
        EXPECT_LT(a.body.size(), identity.size());
        decoded = Gunzip(a.body);
      }
#ifdef VEK_HAVE_BROTLI
      if (c.coding == "br") {
        EXPECT_LT(a.body.size(), identity.size());
        decoded = Unbrotli(a.body, identity.size());
      }
#endif
      // EXPECT_TRUE instead of EXPECT_EQ keeps a failure from printing both large bodies.
      EXPECT_TRUE(decoded == identity) << "the decoded answer differs from the file";
      std::string tag = a.header.Get("ETag");
      ASSERT_FALSE(tag.empty());
      // One tag per encoding: the same for the same coding, distinct otherwise.
      if (c.coding.empty()) {
        EXPECT_EQ(tag, plain.header.Get("ETag"));
      } else {
        EXPECT_NE(tag, plain.header.Get("ETag"));
        if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
      }
    }
#ifdef VEK_HAVE_BROTLI
    // Across all cases, each coding's copy must yield one tag, distinct from every other coding's.
    EXPECT_EQ(tags.size(), 2u) << asset << ": one tag for gzip and one for brotli";
#else
    EXPECT_EQ(tags.size(), 1u) << asset;
#endif
  }
}

// HEAD, the conditions and ranges agree with the encoding that GET picks.
TEST_F(CompressedStaticTest, HeadConditionsAndRangesFollowTheEncoding) {
  const std::string asset = assets_.at(0);
  const std::string gz = "Accept-Encoding: gzip\r\n";
  Answer get = Send("GET", asset, gz);
  ASSERT_EQ(get.header.Get("Content-Encoding"), "gzip");
  const std::string tag = get.header.Get("ETag");
  // This request has no Accept-Encoding, so it returns the file itself. Its body and ETag are what
  // ranges and unmatched tags are compared against.
  Answer identity = Send("GET", asset);

  Answer head = Send("HEAD", asset, gz);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  for (const char* h : {"Content-Encoding", "Content-Length", "Content-Type", "ETag", "Vary"}) {
    EXPECT_EQ(head.header.Get(h), get.header.Get(h)) << h;
  }

  // The gzip tag validates the gzip copy only.
  Answer same = Send("GET", asset, gz + "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(same.header.Get("ETag"), tag);
  EXPECT_EQ(same.header.Get("Vary"), "Accept-Encoding");
  // The 304 carries the copy's ETag and Vary but no Content-Encoding.
  EXPECT_EQ(same.header.Get("Content-Encoding"), "");
  // Without gzip accepted, the file itself is chosen, so the gzip tag does not match and the full
  // file comes back with 200.
  Answer other = Send("GET", asset, "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.header.Get("Content-Encoding"), "");
  EXPECT_TRUE(other.body == identity.body);
  Answer head304 = Send("HEAD", asset, gz + "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(head304.status, 304);

  // A range counts in the file's own bytes, whatever the client accepts.
  Answer part = Send("GET", asset, gz + "Range: bytes=10-19\r\n");
  EXPECT_EQ(part.status, 206);
  // The ranged answer is unencoded and carries the identity ETag, even though gzip is accepted.
  EXPECT_EQ(part.header.Get("Content-Encoding"), "");
  EXPECT_EQ(part.header.Get("Vary"), "Accept-Encoding");
  EXPECT_EQ(part.header.Get("ETag"), identity.header.Get("ETag"));
  EXPECT_EQ(part.header.Get("Content-Range"),
            "bytes 10-19/" + std::to_string(identity.body.size()));
  EXPECT_EQ(part.body, identity.body.substr(10, 10));
}

// Files without copies (binary, or too small to gain) are answered as
// before: no encoding and no Vary.
TEST_F(CompressedStaticTest, FilesWithoutCopiesStayPlain) {
  for (const char* path : {"/apple-touch-icon.png", "/robots.txt", "/favicon.ico"}) {
    SCOPED_TRACE(path);
    Answer a = Send("GET", path, "Accept-Encoding: gzip, br\r\n");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header.Get("Content-Encoding"), "");
    // ServeNegotiated returns before setting Vary for files without copies.
    EXPECT_EQ(a.header.Get("Vary"), "");
    EXPECT_TRUE(a.body == files_.Data(std::string(path).substr(1)));
  }
}

}  // namespace
}  // namespace vekplane::http
