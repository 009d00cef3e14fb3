#ifndef VEKPLANE_HTTPX_VALIDATION_RULES_H_
#define VEKPLANE_HTTPX_VALIDATION_RULES_H_

// What each built-in rule of the validation language checks and the message
// it gives on failure, with the tests behind them: emptiness, the measures of
// "min" and "max", e-mail addresses, URLs and delimited patterns. Rule names
// match exactly and case-sensitively. A rule compiles once into its check,
// its parameters read and its pattern compiled then. The fixed patterns and
// tables are built once, on first use, and only read afterwards; everything
// here is safe to call from any thread.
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
//   file         an upload under the name                   "The %s field must be a file."
//   mimes:a,b    the upload's sniffed type has an extension  "The %s field must be a file of type: %s."
//   unique:t,c,except,except_col   count is 0 (or no checker, or a failed count)
//                "The %s has already been taken."
//   exists:t,c   count is not 0 (or no checker)             "The selected %s is invalid."
//
// "bail", "nullable" and "sometimes" are markers; "present", "filled",
// "accepted" and "image" have no check of their own.
//
// Malformed parameters: a "min", "max" or "max_bytes" limit that is not a
// number, a "regex" pattern that compileDelimitedRegex refuses, "required_if"
// or "after" without the other attribute, "unique" or "exists" without a
// table or with a table or column name that IsSafeIdentifier refuses.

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

// How a rule text is read when it does not compile cleanly: kStrict gives
// the error; kAsWritten builds the check the rule makes as it stands (a
// pattern that does not compile fails every value, a limit that is not a
// number reads as 0).
enum class RuleMode { kStrict, kAsWritten };

// The check of the built-in rule `name`: none when no built-in rule has the
// name; a null check for the markers and the rules without a check of their
// own; an error naming what is wrong with malformed parameters (kStrict
// only).
std::optional<Result<RuleCheck>> compileBuiltinRule(std::string_view name,
                                                    const std::vector<std::string>& params,
                                                    RuleMode mode);

// Whether `name` is a built-in rule (markers included).
bool IsBuiltinRule(std::string_view name);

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
