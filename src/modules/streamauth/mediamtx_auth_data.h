#ifndef VEKPLANE_MODULES_STREAMAUTH_MEDIAMTX_AUTH_DATA_H_
#define VEKPLANE_MODULES_STREAMAUTH_MEDIAMTX_AUTH_DATA_H_

// MediaMtxAuthData is one call of MediaMTX's authentication hook: who asks
// (the credentials and address MediaMTX received), for what ("publish",
// "read", "playback", "api", "metrics", "pprof") and on which path. Every
// field is text, empty when MediaMTX sent none. A plain value; its methods
// are pure and safe from any thread.

#include <string>

namespace vekplane::modules::streamauth {

struct MediaMtxAuthData {
  std::string User{};
  std::string Password{};
  std::string Token{};
  std::string IP{};
  std::string Action{};
  std::string Path{};
  std::string Protocol{};
  std::string Query{};  // the raw query of the client's URL

  // The secret the client offered: the first non-empty of the first values
  // of "key", "token", "pass" and "password" in Query when it parses as a
  // whole; else Password when not empty; else Token.
  std::string Credential() const;
  // Exactly "127.0.0.1", "::1" or "localhost": MediaMTX's own children
  // connect that way, and no other spelling of a loopback address counts.
  bool IsLoopback() const;
};

}  // namespace vekplane::modules::streamauth

#endif  // VEKPLANE_MODULES_STREAMAUTH_MEDIAMTX_AUTH_DATA_H_
