#ifndef VEKPLANE_HTTPX_VALIDATION_RULES_H_
#define VEKPLANE_HTTPX_VALIDATION_RULES_H_

// What each rule of the validation language checks and the message it gives
// on failure, with the tests behind them: emptiness, the measures of "min"
// and "max", e-mail addresses, URLs and delimited patterns. Rule names match
// exactly and case-sensitively. The fixed patterns and tables are built once,
// on first use, and only read afterwards; everything here is safe to call
// from any thread.
//
//   rule         passes when                                message
//   required     present, and an upload or a non-empty value "The %s field is required."
//   required_if  other's text differs from the expected text, or present and not empty
//                "The %s field is required when %s is %s."
//   string       a text                                     "The %s field must be a string."
//                ... of valid UTF-8 without NUL  "The %s field must be valid UTF-8 text without NUL characters."
//   integer      not a bool, text matches ^[+-]?\d+$        "The %s field must be an integer."
//   numeric      IsNumeric                                  "The %s field must be a number."
//   boolean      bool; 0 or 1 as number, text or JSON number "The %s field must be true or false."
//   array        a list or an indexed object                "The %s field must be an array."
//   email        a text and validEmail                      "The %s field must be a valid email address."
//   url          a text and validURL                        "The %s field must be a valid URL."
//   date         ParseDate reads it                         "The %s field must be a valid date."
//   after:o      both read as dates, value strictly later   "The %s field must be a date after %s."
//   in:a,b       text equals a parameter                    "The selected %s is invalid."
//   not_in:a,b   text equals no parameter                   "The selected %s is invalid."
//   min:n, max:n by sizeOf (kilobytes, items, number, characters)
//   max_bytes:n  the text's UTF-8 length is at most n bytes  "The %s field must not be greater than %s bytes."
//   alpha_num    ^[\pL\pM\pN]+$                             "The %s field must only contain letters and numbers."
//   alpha_dash   ^[\pL\pM\pN_-]+$  "The %s field must only contain letters, numbers, dashes, and underscores."
//   confirmed    <attr>_confirmation not null, same text     "The %s field confirmation does not match."
//   regex:/p/f   the pattern matches somewhere              "The %s field format is invalid."
//   ffmpeg_input_args, ffmpeg_output_args   a text of listed ffmpeg options (ffmpeg_args.h),
//                or not a text                              "The %s option "-y" is not allowed." ...
//   file         an upload under the name                   "The %s field must be a file."
//   mimes:a,b    the upload's sniffed type has an extension  "The %s field must be a file of type: %s."
//   unique:t,c,except,except_col   count is 0 (or no checker, or a failed count)
//                "The %s has already been taken."
//   exists:t,c   count is not 0 (or no checker)             "The selected %s is invalid."
//
// "bail", "nullable" and "sometimes" are markers; "present", "filled",
// "accepted" and "image" have no check of their own.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/result.h"
#include "base/value.h"
#include "httpx/input.h"
#include "httpx/validation.h"

namespace vekplane::httpx {

// Everything one rule's check looks at.
struct CheckContext {
  const Validator& v;
  std::string_view attribute;  // the input name (key.0 for list elements)
  const Value& value;
  bool present;
  const std::vector<parsedRule>& rules;  // all rules of the attribute
  const Map& data;                       // the whole input data
  bool numeric;                          // the rules hold "integer" or "numeric"
  const UploadedFile* file;              // the upload under the attribute's name
  std::string display;                   // displayName(attribute)
};

// Passes (none) or gives the rule's one message.
std::optional<std::string> check(const CheckContext& c, std::string_view name,
                                 const std::vector<std::string>& params);

// Whether `name` is a rule the engine knows (markers included).
bool IsKnownRule(std::string_view name);

// Null, a blank text, an empty list or an indexed object without entries.
bool isEmpty(const Value& value);

enum class SizeKind { kFile, kNumeric, kArray, kString };
struct Size {
  SizeKind kind;
  double size;
};
// The measure "min" and "max" compare: an upload's kilobytes (bytes / 1024),
// the number when the rules are numeric and the value IsNumeric, a list's or
// indexed object's element count, else the code points of the value's text.
Size sizeOf(const Value& value, bool numeric, const UploadedFile* file);

// A plain addr-spec (local-part "@" domain) that is the whole text: no
// display name, no comments, no quoted local part, no white space.
bool validEmail(std::string_view text);

// An absolute RFC 3986 URI with a non-empty host whose scheme (lower-cased)
// is one of `schemes` (compared lower-cased) or, when none are given, of the
// registered schemes below.
bool validURL(std::string_view text, const std::vector<std::string>& schemes);
// The URL schemes "url" accepts without parameters, lower case, sorted.
const std::vector<std::string_view>& KnownURLSchemes();

// The pattern of a "regex" rule parameter "/pattern/flags" (any delimiter
// character): "\'" and "\/" inside read as "'" and "/", the flag "i" makes it
// case-insensitive, other flags are ignored. RE2 syntax; "^" and "$" anchor at
// the text's ends only. Error "bad regex" when the parameter is not
// delimited or the pattern does not compile.
Result<std::unique_ptr<re2::RE2>> compileDelimitedRegex(std::string_view param);

}  // namespace vekplane::httpx

#endif  // VEKPLANE_HTTPX_VALIDATION_RULES_H_
