#ifndef VEKPLANE_MODULES_EPG_XMLTV_PARSER_H_
#define VEKPLANE_MODULES_EPG_XMLTV_PARSER_H_

// XmltvParser reads XMLTV guide files as a stream: Prepare unpacks a gzip
// file (every member, one after the other) beside it, Channels reads the
// channel declarations up to the first programme, Programmes hands each
// programme to a callback. Neither holds the document in memory; only the
// element being decoded is.
//
//   VEK_TRY(std::string xml, parser.Prepare(downloaded));
//   VEK_TRY(XmltvChannels channels, parser.Channels(xml));
//   VEK_RETURN_IF_ERROR(parser.Programmes(xml, [&](Programme p) { ...; return Error(); }));
//
// The XML is read strictly: only the five predefined entities and numeric
// character references are accepted (any other entity reference is an
// error, declared in a DOCTYPE or not; nothing is ever loaded from outside
// the file), the document must be UTF-8 (a declaration naming another
// encoding, or a UTF-16 or UCS-4 document, is an error), and a syntax error
// ends the pass with that error. An empty or blank file is a document
// without channels or programmes. Error texts name the line and the reader's
// message, never a piece of the document. Elements are matched by their
// local name at any depth; of a matched element only the text and CDATA that
// are its direct children count.
//
// No state between calls: any thread, many passes at once.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace vekplane::modules::epg {

// The largest download and the largest decompressed guide accepted. Real
// guides reach hundreds of megabytes; beyond this a body or a gzip bomb
// would only fill the temporary directory.
inline constexpr uint64_t kMaxGuideBytes = 2147483648ull;

// One programme as the file gives it; times in UTC.
struct Programme {
  std::string Channel;  // the channel attribute, exactly as written
  Time Start;
  Time Stop;
  std::string Title;  // trimmed; "Untitled" when missing or blank
  std::optional<std::string> Description;  // the first desc, trimmed
  std::optional<std::string> Category;     // the first category, trimmed
};

// The channels of a file: their display names (trimmed, lower-cased, in
// document order) by XMLTV id, and the ids in order of first appearance.
struct XmltvChannels {
  std::map<std::string, std::vector<std::string>, std::less<>> Names;
  std::vector<std::string> IDs;
};

class XmltvParser {
 public:
  // The path to read: `path` itself, or for a file starting with the gzip
  // signature the decompressed copy at `path` + ".xml". The copy is created
  // exclusively, owner-only, never through a symbolic link: a file already
  // at that name is an error and is left alone.
  Result<std::string> Prepare(const std::string& path) const;
  // The channels declared before the first programme element.
  Result<XmltvChannels> Channels(const std::string& path) const;
  // Every programme whose times parse, whose channel is not empty and whose
  // stop is after its start, in document order; an error from `fn` ends the
  // pass with it.
  Error Programmes(const std::string& path, const std::function<Error(Programme)>& fn) const;

  // The most decompressed bytes Prepare writes; more fail it with
  // "decompressed guide larger than N bytes". Tests lower it.
  uint64_t MaxDecompressed = kMaxGuideBytes;
};

// An XMLTV time: "YYYYMMDDhhmmss ±hhmm", "YYYYMMDDhhmmss", "YYYYMMDDhhmm
// ±hhmm", "YYYYMMDDhhmm" or "YYYYMMDD" (surrounding white space ignored; no
// offset means UTC), converted to UTC. None for anything else, an
// impossible date or time included.
std::optional<Time> parseTime(std::string_view text);

}  // namespace vekplane::modules::epg

#endif  // VEKPLANE_MODULES_EPG_XMLTV_PARSER_H_
