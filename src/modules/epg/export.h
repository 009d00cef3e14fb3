#ifndef VEKPLANE_MODULES_EPG_EXPORT_H_
#define VEKPLANE_MODULES_EPG_EXPORT_H_

// Reading the stored guide: BuildXmltvQuery writes the XMLTV document that
// viewers' players fetch (the channels a line reaches, with their
// programmes from six hours ago onward); GetChannelGuideQuery gives the
// admin API a channel's programme on air, the next one and those of the
// coming hours.
//
//   VEK_TRY(std::string xml, m->BuildXmltv.Execute(line));  // nullptr: no line
//
// Both read only; they hold a pointer to their Module and no state: any
// thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "models/access_token.h"
#include "models/channel.h"
#include "models/epg.h"

namespace vekplane::modules::epg {

class Module;

class BuildXmltvQuery {
 public:
  explicit BuildXmltvQuery(Module* m) : m_(m) {}
  // The document for the line (a usable one), or for a request without one
  // (nullptr: the enabled public channels).
  Result<std::string> Execute(const models::AccessToken* line) const;

  // The channel's guide id, written in its channel element and in each of
  // its programmes: the M3U playlist's tvg-id.
  static std::string ChannelID(const models::Channel& channel) { return channel.GuideID(); }

  // Escaping of attribute values: & < > and the double quote as entities;
  // characters outside the XML character range and bytes that are not UTF-8
  // as U+FFFD (either would make the document ill-formed); everything else,
  // the apostrophe, tab and line breaks too, as it is.
  static std::string attr(std::string_view s);
  // Escaping of element text: & < > " ' and tab, line feed and carriage
  // return as references; characters outside the XML character range and
  // bytes that are not UTF-8 as U+FFFD.
  static std::string text(std::string_view s);

 private:
  Module* m_;
};

class GetChannelGuideQuery {
 public:
  explicit GetChannelGuideQuery(Module* m) : m_(m) {}
  // The programmes that end after now and start before now plus `hours`
  // (24 when 0 or less), by start.
  Result<std::vector<models::EpgProgramme>> Execute(const models::Channel& channel, int64_t hours) const;
  // The programme on air now (the earliest start of overlapping ones).
  Result<std::optional<models::EpgProgramme>> Now(const models::Channel& channel) const;
  // The first programme starting after now.
  Result<std::optional<models::EpgProgramme>> Next(const models::Channel& channel) const;

 private:
  Module* m_;
};

}  // namespace vekplane::modules::epg

#endif  // VEKPLANE_MODULES_EPG_EXPORT_H_
