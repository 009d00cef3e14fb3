// The support login: token reading, Ed25519 verification (an RFC 8032
// vector and a key pair made here through OpenSSL), the refusals in their
// order, one-time use from many threads with both cache stores on both
// dialects, the life of the one-time mark, the event, and the installation
// identity file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "app/app_key.h"
#include "app/testapp.h"
#include "base/base64.h"
#include "base/text.h"
#include "clock/clock.h"
#include "dbx/testdb.h"
#include "httpx/errors.h"
#include "httpx/json.h"
#include "models/event.h"
#include "models/user.h"
#include "modules/event/module.h"
#include "modules/integration/module.h"
#include "modules/setting/settings.h"
#include "modules/supportaccess/module.h"
#include "testing/ed25519_signer.h"
#include "testing/testing.h"
#include "testing/ok.h"

namespace vekplane::modules::supportaccess {
namespace {

// The fixed Unix time that every login test runs at through ScopedFakeTime; link expiries are
// written relative to it.
constexpr int64_t kNow = 1790000000;
// The text given to FixedIdentity in Stack; NewLink puts it in lk by default, so links match this
// panel.
const std::string kInstallation = "inst-7f3a";

// Turns hex text into raw bytes, two digits per byte.
std::string Hex2Bytes(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Converts standard Base64 to the URL-safe alphabet and drops the padding, e.g. "Pz8/Pj4+" becomes
// "Pz8_Pj4-" and "YQ==" becomes "YQ".
std::string UrlSafeUnpadded(std::string b64) {
  for (char& c : b64) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

using Signer = testing::Ed25519Signer;

// A link: the payload is written in the standard padded alphabet or the
// URL-safe unpadded one, and signed as written.
struct Link {
  Object claims;
  bool urlSafe = false;
  // Signs exactly the payload text that goes into the token, so the URL-safe form signs the
  // converted payload; the signature is then converted too, and the two halves are joined by one
  // dot.
  std::string Token(const Signer& s) const {
    std::string payload = base::Base64Encode(httpx::Encode(Value(claims), httpx::PlainEscaping));
    std::string sig = base::Base64Encode(s.Sign(urlSafe ? UrlSafeUnpadded(payload) : payload));
    if (urlSafe) {
      payload = UrlSafeUnpadded(payload);
      sig = UrlSafeUnpadded(sig);
    }
    return payload + "." + sig;
  }
};

// The claims a verifying link needs; by is the agent name that ends up in the event message.
Link NewLink(std::string jti, int64_t exp, std::string lk = kInstallation) {
  return Link{Obj({"lk", lk, "exp", exp, "jti", jti, "by", "Jane"})};
}

// Flattens an outcome to one string that can be compared: empty on success, "<status> <message>"
// for an HTTPError, otherwise "error: " plus the message.
std::string RefusalOf(const Result<models::User>& r) {
  if (r.ok()) return "";
  if (const httpx::HTTPError* h = r.error().As<httpx::HTTPError>())
    return std::to_string(h->Status) + " " + h->Message;
  return "error: " + r.error().Message();
}

// ---- reading tokens ----

std::string Payload(std::string_view json) { return base::Base64Encode(json); }

// A table of tokens for SupportTokenDataFromToken: which ones read at all, and which claim values
// come out, including how numbers, true, long strings and a missing or empty by turn into text.
TEST(SupportToken, Reading) {
  struct Case {
    const char* name;
    std::string token;
    bool ok;
    std::string lk, jti, by;
    int64_t exp;
  };
  // Eighty characters, longer than the 64 that jti is expected to be cut to.
  const std::string jti80(80, 'j');
  const std::vector<Case> cases = {
      {"plain", Payload(R"({"lk":"a","exp":5,"jti":"j1","by":"  Ann  ","x":[1]})") + ".sig", true,
       "a", "j1", "Ann", 5},
      {"numbers give their integer digits", Payload(R"({"lk":12.9,"exp":7.8,"jti":-3.5})") + ".s",
       true, "12", "-3", "Support", 7},
      {"true reads 1, exp its leading digits",
       Payload(R"({"lk":true,"exp":"1700000000abc","jti":"k","by":""})") + ".s", true, "1", "k",
       "Support", 1700000000},
      {"jti cut to 64, by to 100",
       Payload(R"({"lk":"a","exp":1,"jti":")" + jti80 + R"(","by":")" + std::string(120, 'b') +
               R"("})") + ".s",
       true, "a", jti80.substr(0, 64), std::string(100, 'b'), 1},
      {"second dot stays in the signature", Payload(R"({"lk":"a","exp":1,"jti":"j"})") + ".s.t",
       true, "a", "j", "Support", 1},
      {"unpadded url-safe payload", UrlSafeUnpadded(Payload(R"({"lk":"a>?","exp":1,"jti":"j"})")) + ".",
       true, "a>?", "j", "Support", 1},
      {"no dot", Payload(R"({"lk":"a","exp":1,"jti":"j"})"), false, "", "", "", 0},
      {"not base64", "@@@.s", false, "", "", "", 0},
      {"array", Payload("[1]") + ".s", false, "", "", "", 0},
      {"null", Payload("null") + ".s", false, "", "", "", 0},
      {"text", Payload(R"("x")") + ".s", false, "", "", "", 0},
      {"bad json", Payload("{") + ".s", false, "", "", "", 0},
      {"lk empty", Payload(R"({"lk":"","exp":1,"jti":"j"})") + ".s", false, "", "", "", 0},
      {"lk an object", Payload(R"({"lk":{},"exp":1,"jti":"j"})") + ".s", false, "", "", "", 0},
      {"exp zero", Payload(R"({"lk":"a","exp":0,"jti":"j"})") + ".s", false, "", "", "", 0},
      {"exp missing", Payload(R"({"lk":"a","jti":"j"})") + ".s", false, "", "", "", 0},
      {"jti false", Payload(R"({"lk":"a","exp":1,"jti":false})") + ".s", false, "", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SupportTokenData> d = SupportTokenDataFromToken(c.token);
    ASSERT_EQ(d.has_value(), c.ok);
    if (!d) continue;
    EXPECT_EQ(d->InstallationID, c.lk);
    EXPECT_EQ(d->TokenID, c.jti);
    EXPECT_EQ(d->AgentName, c.by);
    EXPECT_EQ(d->ExpiresAt, c.exp);
    // The token's two halves are kept verbatim, so joining them with a dot rebuilds the input,
    // even when the signature holds a second dot.
    EXPECT_EQ(d->Payload + "." + d->Signature, c.token);
  }
}

// Decoding accepts both alphabets and padded or unpadded input; a lone leftover character, padding
// in the middle or a foreign character makes it fail.
TEST(SupportToken, TolerantBase64) {
  EXPECT_EQ(DecodeTolerantBase64("Pz8_Pj4-"), "?\?\?>>>");
  EXPECT_EQ(DecodeTolerantBase64("Pz8/Pj4+"), "?\?\?>>>");
  EXPECT_EQ(DecodeTolerantBase64("YQ=="), "a");
  EXPECT_EQ(DecodeTolerantBase64("YQ"), "a");
  EXPECT_EQ(DecodeTolerantBase64("YQ="), "a") << "short padding is removed and read unpadded";
  EXPECT_EQ(DecodeTolerantBase64(""), "");
  EXPECT_FALSE(DecodeTolerantBase64("Y"));
  EXPECT_FALSE(DecodeTolerantBase64("Y=Q="));
  EXPECT_FALSE(DecodeTolerantBase64("YQ.x"));
}

// ---- verification ----

TEST(SignatureVerifierTest, Rfc8032Vector) {
  // RFC 8032 section 7.1, TEST 2 (a one-byte message, 0x72).
  const std::string pub = Hex2Bytes("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::string sig = Hex2Bytes(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  // The key is given with surrounding spaces and a newline, which the verifier is expected to
  // accept.
  SignatureVerifier v("  " + base::Base64Encode(pub) + "\n");
  ASSERT_TRUE(v.HasKey());
  EXPECT_TRUE(v.Verify("r", base::Base64Encode(sig)));
  // The same signature in the URL-safe unpadded form must verify too.
  EXPECT_TRUE(v.Verify("r", UrlSafeUnpadded(base::Base64Encode(sig))));
  EXPECT_FALSE(v.Verify("s", base::Base64Encode(sig)));
  std::string flipped = sig;
  // Flipping one bit of the signature must break verification.
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  EXPECT_FALSE(v.Verify("r", base::Base64Encode(flipped)));
  // A signature one byte short must be refused.
  EXPECT_FALSE(v.Verify("r", base::Base64Encode(sig.substr(0, 63))));
}

// A freshly made key verifies in both alphabets, while an empty, blank, non-Base64, 31-byte or
// 33-byte key leaves the verifier with no key, so nothing verifies.
TEST(SignatureVerifierTest, KeysThatVerifyNothing) {
  Signer s;
  const std::string sig = base::Base64Encode(s.Sign("payload"));
  ASSERT_TRUE(SignatureVerifier(s.PublicKey()).Verify("payload", sig));
  ASSERT_TRUE(SignatureVerifier(UrlSafeUnpadded(s.PublicKey())).Verify("payload", sig));
  for (const std::string& key : {std::string(), std::string("   "), std::string("not base64!"),
                                 base::Base64Encode(std::string(31, 'k')),
                                 base::Base64Encode(std::string(33, 'k'))}) {
    SignatureVerifier v(key);
    EXPECT_FALSE(v.HasKey()) << key;
    EXPECT_FALSE(v.Verify("payload", sig)) << key;
  }
}

// ---- the login ----

struct Stack {
  // Members are initialised in declaration order, so integration exists before events uses it, and
  // settings, verifier and identity exist before New takes pointers to them.
  explicit Stack(app::App* app, const std::string& publicKey)
      : integration(integration::New(app)),
        events(event::New(app, integration.get())),
        settings(std::make_unique<setting::Settings>(app)),
        verifier(publicKey),
        identity(kInstallation),
        m(New(app, settings.get(), events.get(), &verifier, &identity)) {}
  std::unique_ptr<integration::Module> integration;
  std::unique_ptr<event::Module> events;
  std::unique_ptr<setting::Settings> settings;
  SignatureVerifier verifier;
  FixedIdentity identity;
  std::unique_ptr<Module> m;
};

// (dialect, cache store)
class SupportLoginTest : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {
 protected:
  // Each parameter pair picks the database dialect and the CACHE_STORE that the one-time marks go
  // to; the Stack is built over the migrated app.
  void SetUp() override {
    app_ = testapp::NewMigrated(std::get<0>(GetParam()),
                                {{"CACHE_STORE", std::get<1>(GetParam())}, {"BCRYPT_ROUNDS", "4"}});
    ASSERT_TRUE(app_);
    stack_ = std::make_unique<Stack>(app_.get(), signer_.PublicKey());
  }
  // The stack is dropped first because its modules hold a raw pointer to the app, which is closed
  // only afterwards.
  void TearDown() override {
    stack_.reset();
    if (app_) (void)app_->Close();
  }
  void AddAdmin(const std::string& name) {
    models::Attrs a;
    a.Set("name", name).Set("email", name + "@example.com").Set("password", "x");
    ASSERT_TRUE(models::CreateUser(app_->Q, a).ok());
  }
  // Reads the token and runs the action on the given module, or on the stack's by default, so a
  // second Module can share the same cache and settings.
  Result<models::User> Open(const std::string& token, const Module* m = nullptr) {
    return (m ? m : stack_->m.get())->OpenSupportSession.Execute(SupportTokenDataFromToken(token));
  }
  void SetEnabled(bool on) {
    ASSERT_OK(stack_->settings->Put(Obj({"support_access_enabled", on})));
  }

  // Time is frozen at kNow for the whole test, and tests move it with Set to age the marks.
  clock::ScopedFakeTime time_{Time::FromUnix(kNow, 0)};
  Signer signer_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<Stack> stack_;
};

TEST_P(SupportLoginTest, LinksAndOutcomes) {
  AddAdmin("first");
  AddAdmin("second");
  // The largest exp - now these cases expect the configured SupportLinkMaxTTL to allow: exp equal
  // to now or to now + 3600 still opens, and one second past either bound is refused.
  const int64_t max = 3600;

  // A payload whose standard form holds "+" or "/" and padding, so that the
  // two alphabets really differ.
  Link both = NewLink("alphabets", kNow + 100);
  // Grows by until its standard Base64 holds + or / and ends in padding, so the URL-safe token
  // really differs; the search stops after at most 40 tries.
  for (int k = 0; k < 40; ++k) {
    both.claims.Set("by", std::string(k, '?') + ">>>???");
    std::string b64 = base::Base64Encode(httpx::Encode(Value(both.claims), httpx::PlainEscaping));
    if (b64.find_first_of("+/") != std::string::npos && b64.back() == '=') break;
  }
  Link urlSafe = both;
  urlSafe.urlSafe = true;
  // A different jti gives each of the two alphabet links its own one-time mark, so both can open.
  urlSafe.claims.Set("jti", "alphabets-url");
  std::string urlToken = urlSafe.Token(signer_);
  ASSERT_NE(urlToken.find_first_of("-_"), std::string::npos);
  ASSERT_EQ(urlToken.find_first_of("+/="), std::string::npos);

  // A valid link for the "second dot" case, which fails verification only because ".x" is added to
  // its signature.
  const std::string validForDot = NewLink("dotted", kNow + 100).Token(signer_);
  struct Case {
    const char* name;
    std::string token;
    std::string want;  // "" when a session opens
  };
  // The cases run in order and share one cache, so "used again" is refused only because "exp =
  // now" spent the same jti earlier.
  const std::vector<Case> cases = {
      {"url-safe unpadded", urlToken, ""},
      {"standard padded", both.Token(signer_), ""},
      {"malformed", "no-dot-here", "403 Malformed support link"},
      {"second dot", validForDot + ".x", "403 Support link signature does not verify"},
      {"signed by another key", NewLink("other-key", kNow + 100).Token(Signer()),
       "403 Support link signature does not verify"},
      {"another lk", NewLink("elsewhere", kNow + 100, kInstallation + "x").Token(signer_),
       "403 Support link was issued for another server"},
      {"lk a prefix", NewLink("prefix", kNow + 100, kInstallation.substr(0, 4)).Token(signer_),
       "403 Support link was issued for another server"},
      {"exp = now", NewLink("exp-now", kNow).Token(signer_), ""},
      {"exp = now + max", NewLink("exp-max", kNow + max).Token(signer_), ""},
      {"exp = now - 1", NewLink("exp-past", kNow - 1).Token(signer_), "403 Support link has expired"},
      {"exp = now + max + 1", NewLink("exp-far", kNow + max + 1).Token(signer_),
       "403 Support link has expired"},
      {"used again", NewLink("exp-now", kNow).Token(signer_),
       "403 Support link has already been used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<models::User> r = Open(c.token);
    EXPECT_EQ(RefusalOf(r), c.want);
    // Two administrators exist, and success must return the one created first.
    if (r.ok()) {
      EXPECT_EQ(r->Name, "first") << "the oldest administrator";
    }
  }

  // Without a configured key no link verifies, not even a good one.
  SignatureVerifier none("");
  // A second Module over the same app, settings and identity but with a keyless verifier; it
  // refuses at the signature step, before the cache Add, so the link stays unspent.
  Module keyless(app_.get(), stack_->settings.get(), stack_->events.get(), &none,
                 &stack_->identity);
  EXPECT_EQ(RefusalOf(Open(NewLink("keyless", kNow + 100).Token(signer_), &keyless)),
            "403 Support link signature does not verify");
  EXPECT_EQ(RefusalOf(Open(NewLink("keyless", kNow + 100).Token(signer_))), "")
      << "the refused link was not spent";
}

// The setting is checked after parsing but before the cache, so the refused link still opens once
// support access is turned back on.
TEST_P(SupportLoginTest, DisabledRefusesWithoutSpending) {
  AddAdmin("first");
  const std::string token = NewLink("while-off", kNow + 100).Token(signer_);
  SetEnabled(false);
  EXPECT_EQ(RefusalOf(Open(token)), "403 Support access is disabled in this panel");
  EXPECT_EQ(RefusalOf(Open("garbage")), "403 Malformed support link") << "malformed comes first";
  SetEnabled(true);
  EXPECT_EQ(RefusalOf(Open(token)), "");
}

// The administrator check comes after the mark is added, so a link refused for lack of an
// administrator cannot be used again even once one exists.
TEST_P(SupportLoginTest, NoAdministratorSpendsTheLink) {
  const std::string token = NewLink("early", kNow + 100).Token(signer_);
  EXPECT_EQ(RefusalOf(Open(token)), "403 The panel has no administrator yet");
  AddAdmin("late");
  EXPECT_EQ(RefusalOf(Open(token)), "403 Support link has already been used");
}

// Sixteen threads wait on a barrier so their calls overlap; in each of three rounds with a fresh
// jti exactly one opens and the other fifteen get "already been used", for each dialect and store.
TEST_P(SupportLoginTest, SixteenThreadsOpenOneSession) {
  AddAdmin("first");
  constexpr int kThreads = 16;
  for (int round = 0; round < 3; ++round) {
    const std::string token = NewLink("race-" + std::to_string(round), kNow + 300).Token(signer_);
    std::barrier start(kThreads);
    std::atomic<int> opened{0}, used{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The counters are atomic because every thread updates them; any other refusal text counts
      // in neither, which makes the totals fail.
      threads.emplace_back([&] {
        start.arrive_and_wait();
        std::string r = RefusalOf(Open(token));
        if (r.empty()) ++opened;
        else if (r == "403 Support link has already been used") ++used;
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(opened.load(), 1);
    EXPECT_EQ(used.load(), kThreads - 1);
  }
}

// A link 10 s from expiry gets the 60 s minimum mark, so it is present at kNow + 59 and gone at
// kNow + 60; one 600 s out keeps its mark until kNow + 600.
TEST_P(SupportLoginTest, MarkOfAShortLinkLivesSixtySeconds) {
  AddAdmin("first");
  ASSERT_EQ(RefusalOf(Open(NewLink("short", kNow + 10).Token(signer_))), "");
  ASSERT_EQ(RefusalOf(Open(NewLink("long", kNow + 600).Token(signer_))), "");
  time_.Set(Time::FromUnix(kNow + 59, 0));
  EXPECT_TRUE(app_->Cache->Has("support-link:short"));
  time_.Set(Time::FromUnix(kNow + 60, 0));
  EXPECT_FALSE(app_->Cache->Has("support-link:short"));
  EXPECT_TRUE(app_->Cache->Has("support-link:long")) << "a longer link keeps its mark until exp";
  time_.Set(Time::FromUnix(kNow + 600, 0));
  EXPECT_FALSE(app_->Cache->Has("support-link:long"));
}

// The padded agent name must be trimmed before it goes into the message, and the event is recorded
// with no channel.
TEST_P(SupportLoginTest, RecordsTheEventExactly) {
  AddAdmin("first");
  Link l = NewLink("evt", kNow + 100);
  l.claims.Set("by", "  Jane Doe  ");
  ASSERT_EQ(RefusalOf(Open(l.Token(signer_))), "");
  Result<models::Page<models::Event>> events = models::ListEvents(app_->Q, {}, 1, 10);
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->Items.size(), 1u);
  const models::Event& e = events->Items[0];
  // The level this WARN event is expected to be stored with.
  EXPECT_EQ(e.Level, 3);
  EXPECT_EQ(e.Type, "support.login");
  EXPECT_EQ(e.Message, "Support session opened by Jane Doe (management server)");
  EXPECT_FALSE(e.ChannelID);
}

// Runs every login test for each dialect crossed with the memory and database cache stores, with
// names of the form dialect_store.
INSTANTIATE_TEST_SUITE_P(
    DialectsAndStores, SupportLoginTest,
    ::testing::Combine(dbx::testdb::Dialects(), ::testing::Values("memory", "database")),
    [](const ::testing::TestParamInfo<std::tuple<std::string, std::string>>& info) {
      return std::get<0>(info.param) + "_" + std::get<1>(info.param);
    });

// ---- the identity file ----

TEST(InstallationIdentityFile, MadeOnceOwnerOnlyUnderTheStorageFolder) {
  // An environment that returns empty text for every key leaves the storage folder at
  // base/storage.
  const std::string base = vekplane::testing::TempDir();
  config::Config c = config::Load([](std::string_view) { return std::string(); }, base);
  const std::string path = InstallationIDPath(c);
  EXPECT_EQ(path, base + "/storage/app/installation.id");

  Result<std::string> first = EnsureInstallationID(c);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->size(), kInstallationIDLength);
  // Only the permission bits are compared, expecting read and write for the owner alone.
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second call reads the file back instead of making a new identifier.
  Result<std::string> again = EnsureInstallationID(c);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
}

// With the storage folder elsewhere the identity lives there, and one an
// earlier version kept under the base folder is carried over, not replaced.
TEST(InstallationIdentityFile, FollowsTheStoragePath) {
  const std::string base = vekplane::testing::TempDir();
  const std::string storage = vekplane::testing::TempDir() + "/volume";
  config::Config c = config::Load(
      [&](std::string_view key) { return key == "STORAGE_PATH" ? storage : std::string(); }, base);
  EXPECT_EQ(InstallationIDPath(c), storage + "/app/installation.id");
  Result<std::string> made = EnsureInstallationID(c);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  // Nothing may be created under the base folder when STORAGE_PATH points elsewhere.
  EXPECT_FALSE(std::filesystem::exists(base + "/storage")) << "wrote under the base folder";

  // A second base folder holding the earlier-version file, with the storage path elsewhere, so
  // that text is carried over with its newline trimmed.
  const std::string moved = vekplane::testing::TempDir();
  std::filesystem::create_directories(moved + "/storage/app");
  std::ofstream(moved + "/storage/app/installation.id") << "KeptFromBefore\n";
  const std::string other = vekplane::testing::TempDir() + "/volume";
  config::Config d = config::Load(
      [&](std::string_view key) { return key == "STORAGE_PATH" ? other : std::string(); }, moved);
  Result<std::string> kept = EnsureInstallationID(d);
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  EXPECT_EQ(*kept, "KeptFromBefore");
  // A second call must give the same text as the first.
  EXPECT_EQ(EnsureInstallationID(d).value_or(""), "KeptFromBefore");
}

}  // namespace
}  // namespace vekplane::modules::supportaccess
