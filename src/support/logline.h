#ifndef VEKPLANE_SUPPORT_LOGLINE_H_
#define VEKPLANE_SUPPORT_LOGLINE_H_

// The standard log line, the one dated form of the few messages that are
// logged rather than printed (a handler's recovered panic, a failed clean-up
// after a panel reset):
//
//   2026/03/01 12:00:00 reset: MediaMTX paths not removed: ...
//
// the machine's local date and time, a blank and the text, ended by a
// newline (added when the text has none). LogLine writes it to standard
// error in one write, so that lines of concurrent callers never interleave.
// Any thread.

#include <ctime>
#include <string>
#include <string_view>

namespace vekplane::support {

// The line for `text` at `when`, in local time.
std::string FormatLogLine(std::time_t when, std::string_view text);

// FormatLogLine at the system clock's current time, written to standard
// error. A failing write is dropped: there is nowhere left to report it.
void LogLine(std::string_view text);

}  // namespace vekplane::support

#endif  // VEKPLANE_SUPPORT_LOGLINE_H_
