/*
 * Checks digests and HMAC against fixed vectors, hex conversion over every byte value and on bad
 * input, and that ConstantTimeEqual weighs both lengths and all bytes.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

namespace vekplane::base {
namespace {

TEST(Crypto, DigestsMatchKnownVectors) {
  // FIPS 180 and RFC 4231 test vectors.
  EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha1("abc").size(), kSha1Size);
  EXPECT_EQ(Sha256("abc").size(), kSha256Size);
  // The raw digest passed through HexEncode must equal the Hex variant, tying both paths together.
  EXPECT_EQ(HexEncode(Sha256("abc")), Sha256Hex("abc"));
  EXPECT_EQ(HmacSha256Hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HmacSha256("Jefe", "what do ya want for nothing?").size(), kSha256Size);
}

TEST(Crypto, HexRoundTripsAndRefusesMalformedText) {
  // Every byte value from 0 to 255 once, so all 256 hex pairs are exercised.
  const std::string all = [] {
    std::string s;
    for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
    return s;
  }();
  const std::string hex = HexEncode(all);
  // Two digits per byte: 256 bytes give 512 digits.
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(504), "fcfdfeff");
  EXPECT_EQ(HexDecode(hex), all);
  EXPECT_EQ(HexDecode("DEADbeef"), std::string("\xde\xad\xbe\xef"));
  EXPECT_EQ(HexDecode(""), std::string());
  // "0", "abc" and " 00" have odd lengths; "0g", "g0" and "0x00" hold a byte that is not a hex
  // digit.
  for (const char* bad : {"0", "abc", "0g", "g0", " 00", "0x00"}) {
    EXPECT_FALSE(HexDecode(bad).has_value()) << bad;
  }
  EXPECT_EQ(HexDigit(10), 'a');
  EXPECT_EQ(UpperHexDigit(0x1f), 'F');
  EXPECT_EQ(HexValue('F'), 15);
  // '/' and ':' sit just below '0' and just above '9', and 'G' just past 'F', testing the edge of
  // each range.
  EXPECT_EQ(HexValue('/'), -1);
  EXPECT_EQ(HexValue(':'), -1);
  EXPECT_EQ(HexValue('G'), -1);
}

TEST(Crypto, ConstantTimeEqualComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  // Zero bytes count like any other byte: the views carry their length, so the compare does not
  // stop at the first zero.
  EXPECT_FALSE(ConstantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace vekplane::base
