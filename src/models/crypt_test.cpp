// Stored-secret encryption: the key derivation from APP_KEY, the "enc:"
// form with a fresh nonce, and reading back plain, foreign and damaged
// values unchanged.

#include "models/crypt.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "config/config.h"
#include "models/user.h"

namespace vekplane::models {
namespace {

// Stores a configuration with this APP_KEY for the test's life.
class ScopedAppKey {
 public:
  explicit ScopedAppKey(std::string key) : saved_(*config::Get()) {
    config::Config c = saved_;
    c.App.Key = std::move(key);
    config::Set(c);
  }
  ~ScopedAppKey() { config::Set(saved_); }

 private:
  config::Config saved_;
};

std::string Hex(const std::array<unsigned char, 32>& k) { return base::HexEncode(k); }

TEST(CryptKeyTest, DerivesFromAppKey) {
  std::string raw(32, '\0');
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(i * 7 + 1);
  const std::string b64 = "base64:" + base::Base64Encode(raw);
  struct Case {
    std::string appKey;
    std::string hashed;  // the bytes whose SHA-256 is the key
  } cases[] = {
      {b64, raw},                                  // the decoded bytes, not the text
      {"base64:not*base64", "base64:not*base64"},  // invalid Base64: the whole text
      {"base64:Zg", "base64:Zg"},                  // padding missing
      {"base64:", ""},                             // the empty rest decodes to no bytes
      {"plain secret", "plain secret"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(cryptKey(c.appKey)), hashToken(c.hashed)) << c.appKey;
  }
}

TEST(CryptTest, FreshNonceEveryTimeAndBothOpen) {
  ScopedAppKey key("base64:" + base::Base64Encode(std::string(32, 'k')));
  const std::string a = EncryptSecret("whsec_topsecret");
  const std::string b = EncryptSecret("whsec_topsecret");
  EXPECT_NE(a, b);
  for (const std::string& stored : {a, b}) {
    ASSERT_TRUE(stored.starts_with("enc:")) << stored;
    EXPECT_EQ(stored.find("topsecret"), std::string::npos);
    std::optional<std::string> sealed = base::Base64Decode(stored.substr(4));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->size(), 12 + std::string("whsec_topsecret").size() + 16);
    OpenedSecret opened = OpenSecret(stored);
    EXPECT_EQ(opened.text, "whsec_topsecret");
    EXPECT_FALSE(opened.undecryptable);
  }
  EXPECT_EQ(DecryptSecret(EncryptSecret("")), "");
}

TEST(CryptTest, EmptyAppKeyStoresInTheClear) {
  ScopedAppKey key("");
  EXPECT_EQ(EncryptSecret("whsec_plain"), "whsec_plain");
}

TEST(CryptTest, UnopenableValuesReadBackUnchanged) {
  std::string sealedUnderOther;
  {
    ScopedAppKey other("the old key");
    sealedUnderOther = EncryptSecret("s3cret");
  }
  ScopedAppKey key("the new key");
  const std::string tampered = [] {
    std::string s = EncryptSecret("s3cret");
    s[10] = s[10] == 'A' ? 'B' : 'A';
    return s;
  }();
  struct Case {
    std::string stored;
    bool undecryptable;
  } cases[] = {
      {"whsec_plain", false},    // written while APP_KEY was empty
      {"encrypted? no", false},  // no "enc:" prefix
      {"enc:***not base64***", true},
      {"enc:" + base::Base64Encode("short"), true},
      {sealedUnderOther, true},  // APP_KEY changed
      {tampered, true},
  };
  for (const Case& c : cases) {
    OpenedSecret opened = OpenSecret(c.stored);
    EXPECT_EQ(opened.text, c.stored);
    EXPECT_EQ(opened.undecryptable, c.undecryptable) << c.stored;
  }
}

}  // namespace
}  // namespace vekplane::models
