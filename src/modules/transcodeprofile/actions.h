#ifndef VEKPLANE_MODULES_TRANSCODEPROFILE_ACTIONS_H_
#define VEKPLANE_MODULES_TRANSCODEPROFILE_ACTIONS_H_

// The use cases of transcode profiles. A profile's fields end up in the
// media-server configuration of every channel linked to it, so an update or
// a deletion reconciles those channels' paths once its write has committed.
// That reconciliation is best effort: it stops at the first channel that
// fails, reports nothing, and the periodic full sync puts the rest right.
// No use case records an event.
//
//   VEK_TRY(auto profile, m->FindTranscodeProfileByID.Execute(id));
//   VEK_TRY(auto updated, m->UpdateTranscodeProfile.Execute(*profile, data));
//
// Each holds only a pointer to its Module; any thread, no lock of its own.

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "models/page.h"
#include "models/transcode_profile.h"
#include "modules/transcodeprofile/data.h"

namespace vekplane::modules::transcodeprofile {

class Module;

class CreateTranscodeProfileAction {
 public:
  explicit CreateTranscodeProfileAction(Module* m) : m_(m) {}
  // Inserts with timestamps and returns the row read back. No channel links
  // the new profile yet, so nothing is reconciled. A suffix taken meanwhile
  // fails on the unique index and comes back as the database error.
  Result<std::optional<models::TranscodeProfile>> Execute(
      const CreateTranscodeProfileData& data) const;

 private:
  Module* m_;
};

class UpdateTranscodeProfileAction {
 public:
  explicit UpdateTranscodeProfileAction(Module* m) : m_(m) {}
  // Writes the columns sent (none: no write, no updated_at), then re-syncs
  // every channel linked to the profile, by id, also when nothing was
  // written; returns the profile read again without its channel count.
  Result<std::optional<models::TranscodeProfile>> Execute(
      const models::TranscodeProfile& profile, const UpdateTranscodeProfileData& data) const;

 private:
  Module* m_;
};

class DeleteTranscodeProfileAction {
 public:
  explicit DeleteTranscodeProfileAction(Module* m) : m_(m) {}
  // Reads the linked channels, deletes the links and the row in one
  // transaction, then re-syncs each of those channels without the profile.
  // Errors before the commit are returned; none after it.
  Error Execute(const models::TranscodeProfile& profile) const;

 private:
  Module* m_;
};

class FindTranscodeProfileByIdQuery {
 public:
  explicit FindTranscodeProfileByIdQuery(Module* m) : m_(m) {}
  // With its channel count; HTTPError 404 "Transcode profile not found".
  Result<models::TranscodeProfile> Execute(int64_t id) const;

 private:
  Module* m_;
};

class ListTranscodeProfilesQuery {
 public:
  explicit ListTranscodeProfilesQuery(Module* m) : m_(m) {}
  // One page, highest video bitrate first, each with its channel count.
  Result<models::Page<models::TranscodeProfile>> Execute(const TranscodeProfileListData& data) const;

 private:
  Module* m_;
};

}  // namespace vekplane::modules::transcodeprofile

#endif  // VEKPLANE_MODULES_TRANSCODEPROFILE_ACTIONS_H_
