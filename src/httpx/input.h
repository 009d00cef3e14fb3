#ifndef VEKPLANE_HTTPX_INPUT_H_
#define VEKPLANE_HTTPX_INPUT_H_

// The request's input as one value: a JSON, multipart or URL-encoded body
// merged with the query string (ParseInput), with bracketed form keys turned
// into lists and objects and every text trimmed (blank texts become null);
// and the loose conversions ToString, ToInt, ToBool and IsNumeric through
// which callers read values whose kind varies. An Input belongs to one
// request; the conversions are pure.

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/header.h"
#include "base/result.h"
#include "base/value.h"
#include "httpd/request.h"

namespace vekplane::httpx {

// One file of a multipart body (Go's multipart.FileHeader). Its bytes are in
// memory or in a temporary file that is removed when the request ends; open
// it before then. Copies share the same bytes.
class UploadedFile {
 public:
  UploadedFile() = default;
  static UploadedFile InMemory(std::string filename, base::Header header, std::string data);
  static UploadedFile OnDisk(std::string filename, base::Header header, int64_t size, std::string path);

  // A reader over the file's bytes; an error when the temporary file is gone.
  Result<std::unique_ptr<std::istream>> Open() const;

  std::string Filename;   // the sent file name reduced to its base name
  base::Header Header;   // the part's header fields ("Content-Type", ...)
  int64_t Size = 0;       // bytes

  // The temporary file holding the bytes; empty when they are in memory.
  const std::string& TempPath() const { return path_; }

 private:
  std::shared_ptr<const std::string> data_;
  std::string path_;
};

struct Input {
  // Field name -> value: a text, null, a List, a Map (of bracketed form keys
  // or JSON objects), a Number (a JSON number as its literal text) or a bool.
  Map Data;
  // Field name (without a trailing "[]") -> the first file sent under it.
  std::map<std::string, UploadedFile, std::less<>> Files;

  // Whether Data holds `key`, also when its value is null.
  bool Has(std::string_view key) const { return Data.find(key) != Data.end(); }
  // The value of `key`; null when absent.
  Value Get(std::string_view key) const;
  // ToString of Get(key).
  std::string String(std::string_view key) const;
};

// Parses the request's input; never fails: a body that cannot be read or
// parsed contributes nothing. Reads the request's Body (a JSON body at most
// 32 MiB, a URL-encoded one of POST, PUT or PATCH at most 10 MiB, a multipart
// one with 32 MiB of memory for its files, more going to temporary files
// that are removed when the request ends).
Input ParseInput(httpd::Request& r);

inline constexpr size_t kMaxJSONBytes = 32 << 20;
// A JSON body costs many times its size while it is parsed: bodies larger
// than kLargeJSONBytes are read past that point and parsed only
// kLargeJSONAtOnce at a time across the process; the others wait their turn.
inline constexpr size_t kLargeJSONBytes = 1 << 20;
inline constexpr int kLargeJSONAtOnce = 2;
inline constexpr size_t kMaxFormBytes = 10 << 20;
inline constexpr int64_t kMultipartMemory = 32 << 20;

// Loose conversions; none fails.
// int64 as decimal; text as is; double in shortest positional form (2 for
// 2.0); true "1"; false ""; a Number its text; anything else "".
std::string ToString(const Value& v);
// int64 itself; text: the leading run of sign and digit characters after
// trimming, as a decimal integer (0 when it does not parse, the nearest bound
// when out of range); double truncated toward zero (saturating, NaN 0);
// true 1; a Number its integer or truncated float value; anything else 0.
int64_t ToInt(const Value& v);
// int64 or double equal to 1; text "1", "on", "yes" or "true" after trimming,
// in any case; bool itself; a Number whose text is exactly "1".
bool ToBool(const Value& v);
// A Number, int64 or double; a text that is, trimmed, a complete
// floating-point literal within range (decimal with optional "_" between
// digits, hex with a "p" exponent, inf, infinity, nan).
bool IsNumeric(const Value& v);

}  // namespace vekplane::httpx

#endif  // VEKPLANE_HTTPX_INPUT_H_
