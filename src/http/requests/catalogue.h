#ifndef VEKPLANE_HTTP_REQUESTS_CATALOGUE_H_
#define VEKPLANE_HTTP_REQUESTS_CATALOGUE_H_

// The rule lists of the catalogue handlers: channels, transcode profiles,
// bouquets, access tokens ("lines") and guide sources. Update lists start
// every attribute with "sometimes", so an absent attribute is left alone; a
// unique rule excepting "{id}" lets a record keep its own slug or suffix.
//
// Channel sources are limited to the schemes the relay's pull and proxy
// builders speak and may not hold "$": a source ends up in a media-server
// command line, where another scheme could read local files and "$NAME"
// expands the server's environment.
//
// The lists are constant; any thread.

#include <vector>

#include "httpx/validation.h"

namespace vekplane::http::requests {

// GET /access_token, both APIs.
const httpx::RuleList& IndexAccessToken();

// POST /access_token, both APIs.
const httpx::RuleList& StoreAccessToken();

// PUT /access_token/{id}, both APIs.
const httpx::RuleList& UpdateAccessToken();

// GET /bouquet, both APIs.
const httpx::RuleList& IndexBouquet();

// POST /bouquet, both APIs.
const httpx::RuleList& StoreBouquet();

// PUT /bouquet/{id}, both APIs.
const httpx::RuleList& UpdateBouquet();

// GET /channel/{id}/recording, both APIs.
const httpx::RuleList& IndexRecording();

// GET /channel, both APIs.
const httpx::RuleList& IndexChannel();

// POST /channel, both APIs.
const httpx::RuleList& StoreChannel();

// PUT /channel/{id}, both APIs.
const httpx::RuleList& UpdateChannel();

// POST /channel/{id}/switch-source, both APIs.
const httpx::RuleList& SwitchSource();

// POST /api/admin/channel/{id}/watermark.
const httpx::RuleList& UploadWatermark();

// POST /epg_source, both APIs.
const httpx::RuleList& StoreEpgSource();

// PUT /epg_source/{id}, both APIs.
const httpx::RuleList& UpdateEpgSource();

// GET /transcode_profile, both APIs.
const httpx::RuleList& IndexTranscodeProfile();

// POST /transcode_profile, both APIs.
const httpx::RuleList& StoreTranscodeProfile();

// PUT /transcode_profile/{id}, both APIs.
const httpx::RuleList& UpdateTranscodeProfile();

}  // namespace vekplane::http::requests

#endif  // VEKPLANE_HTTP_REQUESTS_CATALOGUE_H_
