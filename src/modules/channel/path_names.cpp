/*
 * Maps a path leaf back to a channel with at most two slug lookups. The whole leaf is tried as a
 * slug first. Failing that, the part before the last "_" names the owner, and the rest names
 * either the watermarked output or a linked profile's suffix.
 */
#include "modules/channel/path_names.h"

#include <utility>

#include "modules/channel/module.h"

namespace vekplane::modules::channel {

std::string ResolvedPathData::PathName() const {
  return Profile ? Channel.RenditionPathName(*Profile) : Channel.ViewerPathName();
}

bool ResolvedPathData::IsProtectedIngest() const {
  return IsIngest && !Profile && Channel.HasWatermark();
}

Result<std::optional<ResolvedPathData>> ResolvePathNameQuery::Execute(std::string_view leaf) const {
  using Resolved = std::optional<ResolvedPathData>;
  VEK_TRY(std::optional<models::Channel> whole, m_->FindChannelBySlug.Execute(leaf));
  // A whole-leaf match is an ingest and wins before any split is tried.
  if (whole) return Resolved(ResolvedPathData{std::move(*whole), std::nullopt, true});

  const size_t cut = leaf.rfind('_');
  if (cut == std::string_view::npos) return Resolved();
  VEK_TRY(std::optional<models::Channel> owner, m_->FindChannelBySlug.Execute(leaf.substr(0, cut)));
  if (!owner) return Resolved();

  const std::string_view rest = leaf.substr(cut + 1);
  if (rest == "wm") {
    if (!owner->HasWatermark()) return Resolved();
    return Resolved(ResolvedPathData{std::move(*owner), std::nullopt, false});
  }
  for (const models::TranscodeProfile& p : owner->TranscodeProfiles) {
    if (p.Suffix == rest) {
      // Copied before *owner is moved, because p refers into owner's profile list.
      models::TranscodeProfile profile = p;
      return Resolved(ResolvedPathData{std::move(*owner), std::move(profile), false});
    }
  }
  return Resolved();
}

}  // namespace vekplane::modules::channel
