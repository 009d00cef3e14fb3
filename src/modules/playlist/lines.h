#ifndef VEKPLANE_MODULES_PLAYLIST_LINES_H_
#define VEKPLANE_MODULES_PLAYLIST_LINES_H_

// The pieces every playlist text is made of: attribute and title forms that
// keep a catalogue text on its one line, the query escaping of the playlist
// URLs, the rounding and saturation of their numbers, and the reading of a
// recording's start as the playback server writes it. Pure; any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace vekplane::modules::playlist {

// A catalogue text written into a playlist line: each CR and LF becomes a
// space, so that no name can end its line and add entries of its own.
std::string oneLine(std::string_view s);
// name="value", the value on one line and without double quotes.
std::string attribute(std::string_view name, std::string_view value);
// Query-component escaping with "%20" for a space (unreserved bytes kept,
// everything else %XX in upper-case hex).
std::string rfc3986(std::string_view s);

// Rounded half away from zero; NaN gives 0 and values beyond the range of
// int64_t give its bound.
int64_t roundSaturated(double d);
// The smallest whole number not below d, with the same saturation.
int64_t ceilSaturated(double d);

// A recording's start: the local date and time as written and the offset
// it carries, in seconds east of UTC.
struct RecordingStart {
  int64_t Year = 1;
  int Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0;
  int Offset = 0;

  // "2006-01-02T15:04:05+07:00": the offset always numeric, never "Z".
  std::string Param() const;
  // "2006-01-02 15:04".
  std::string Title() const;
};

// RFC 3339 with or without a fractional second ("Z" or a numeric offset);
// the zero time (0001-01-01 00:00:00 +00:00) when the text is not one.
RecordingStart parseRecordingStart(std::string_view s);

}  // namespace vekplane::modules::playlist

#endif  // VEKPLANE_MODULES_PLAYLIST_LINES_H_
