#ifndef VEKPLANE_ENTRY_DOTENV_DOTENV_H_
#define VEKPLANE_ENTRY_DOTENV_DOTENV_H_

// The `.env` reader: KEY=value lines that fill the environment before the
// configuration is loaded. Each line is trimmed; empty lines and "#" lines
// are skipped; "export " is dropped; the line splits at its first "=" (none,
// or "=" first, skips it); key and value are trimmed; one pair of matching
// double or single quotes around the value is removed; nothing else is
// interpreted. A key already in the environment, even as the empty text, is
// never overridden, and of two lines with one key the first wins.
//
// A line of 65,536 bytes or more ends the reading there: what came before it
// stays applied, and one line on the error output names the file and the
// line, since every key after it is lost.
//
// Not thread-safe: it changes the process environment, so the entry calls it
// before any thread starts.

#include <functional>
#include <istream>
#include <string>
#include <string_view>

namespace vekplane::entry {

inline constexpr size_t kMaxDotEnvLine = 65536;

// Reads `in` as a `.env` file named `name` (for the message), handing every
// accepted pair to `set`, in file order, duplicates included (the setter
// keeps the first). Returns the 1-based number of the line that stopped the
// reading, or 0 when the whole input was read.
size_t ParseDotEnv(std::istream& in, const std::function<void(std::string_view key,
                                                               std::string_view value)>& set);

// Fills the environment from the file: `name` joined under APP_BASE_PATH
// when that is set and `name` is relative, else `name` itself. A file that
// cannot be opened is ignored. Never fails.
void LoadDotEnv(std::string_view name);

}  // namespace vekplane::entry

#endif  // VEKPLANE_ENTRY_DOTENV_DOTENV_H_
