#include "modules/epg/export.h"

#include <cstdio>
#include <unordered_map>

#include "base/text.h"
#include "clock/clock.h"
#include "config/config.h"
#include "models/reach.h"
#include "modules/epg/module.h"

namespace vekplane::modules::epg {

namespace {

constexpr int64_t kListedAfterSeconds = 6 * 3600;

bool InXMLRange(char32_t r) {
  if (r < 0x20) return r == 0x09 || r == 0x0A || r == 0x0D;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  return r != 0xFFFE && r != 0xFFFF && r <= 0x10FFFF;
}

// Appends `s` escaped: `special` gives the replacement of an ASCII byte (or
// nullptr to keep it); other characters outside the XML range and invalid
// bytes become U+FFFD.
template <class Special>
void Escape(std::string& out, std::string_view s, Special special) {
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  auto flush = [&](size_t upto) {
    if (upto > run) out.append(s.data() + run, upto - run);
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const char* rep = special(c);
      if (rep == nullptr && (c >= 0x20 || c == 0x09 || c == 0x0A || c == 0x0D)) {
        ++i;
        continue;
      }
      flush(i);
      out += rep != nullptr ? rep : "\xEF\xBF\xBD";
      run = ++i;
      continue;
    }
    base::Rune r = base::DecodeRune(s, i);
    // DecodeRune gives U+FFFD of width 1 for an invalid byte; a real U+FFFD
    // is three bytes long and stays.
    bool bad = (r.r == base::kReplacementChar && r.width == 1) || !InXMLRange(r.r);
    if (bad) {
      flush(i);
      out += "\xEF\xBF\xBD";
      i += r.width;
      run = i;
      continue;
    }
    i += r.width;
  }
  flush(i);
}

const char* AttrSpecial(unsigned char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    default: return nullptr;
  }
}

const char* TextSpecial(unsigned char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&#34;";
    case '\'': return "&#39;";
    case '\t': return "&#x9;";
    case '\n': return "&#xA;";
    case '\r': return "&#xD;";
    default: return nullptr;
  }
}

void AppendTime(std::string& out, Time t) {
  base::Civil c = t.ToCivil();
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04lld%02d%02d%02d%02d%02d +0000", static_cast<long long>(c.year),
                        c.month, c.day, c.hour, c.minute, c.second);
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

std::string BuildXmltvQuery::attr(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  Escape(out, s, AttrSpecial);
  return out;
}

std::string BuildXmltvQuery::text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  Escape(out, s, TextSpecial);
  return out;
}

Result<std::string> BuildXmltvQuery::Execute(const models::AccessToken* line) const {
  const models::Q& q = m_->App->Q;
  VEK_TRY(std::vector<models::Channel> channels, models::ChannelsReachedBy(q, line));
  std::vector<int64_t> ids;
  ids.reserve(channels.size());
  std::unordered_map<int64_t, std::string> guide_ids;
  for (const models::Channel& c : channels) {
    ids.push_back(c.ID);
    guide_ids.emplace(c.ID, ChannelID(c));
  }
  VEK_TRY(std::vector<models::EpgProgramme> programmes,
          models::ProgrammesForChannelsEndingAfter(q, ids, clock::Now().AddSeconds(-kListedAfterSeconds)));

  std::string out;
  out.reserve(256 + channels.size() * 128 + programmes.size() * 256);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv generator-info-name=\"";
  Escape(out, config::Get()->App.Name, AttrSpecial);
  out += "\">\n";
  for (const models::Channel& c : channels) {
    out += " <channel id=\"";
    Escape(out, guide_ids[c.ID], AttrSpecial);
    out += "\">\n  <display-name>";
    Escape(out, c.Name, TextSpecial);
    out += "</display-name>\n";
    if (c.LogoURL && !c.LogoURL->empty()) {
      out += "  <icon src=\"";
      Escape(out, *c.LogoURL, AttrSpecial);
      out += "\"/>\n";
    }
    out += " </channel>\n";
  }
  for (const models::EpgProgramme& p : programmes) {
    out += " <programme start=\"";
    AppendTime(out, p.StartsAt);
    out += "\" stop=\"";
    AppendTime(out, p.EndsAt);
    out += "\" channel=\"";
    Escape(out, guide_ids[p.ChannelID], AttrSpecial);
    out += "\">\n  <title>";
    Escape(out, p.Title, TextSpecial);
    out += "</title>\n";
    if (p.Description && !p.Description->empty()) {
      out += "  <desc>";
      Escape(out, *p.Description, TextSpecial);
      out += "</desc>\n";
    }
    if (p.Category && !p.Category->empty()) {
      out += "  <category>";
      Escape(out, *p.Category, TextSpecial);
      out += "</category>\n";
    }
    out += " </programme>\n";
  }
  out += "</tv>\n";
  return out;
}

Result<std::vector<models::EpgProgramme>> GetChannelGuideQuery::Execute(const models::Channel& channel,
                                                                        int64_t hours) const {
  if (hours <= 0) hours = 24;
  const Time now = clock::Now();
  return models::ProgrammesBetween(m_->App->Q, channel.ID, now, now.AddSeconds(hours * 3600));
}

Result<std::optional<models::EpgProgramme>> GetChannelGuideQuery::Now(const models::Channel& channel) const {
  return models::ProgrammeAiringAt(m_->App->Q, channel.ID, clock::Now());
}

Result<std::optional<models::EpgProgramme>> GetChannelGuideQuery::Next(const models::Channel& channel) const {
  return models::ProgrammeAfter(m_->App->Q, channel.ID, clock::Now());
}

}  // namespace vekplane::modules::epg
