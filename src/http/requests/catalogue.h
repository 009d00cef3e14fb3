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
const std::vector<httpx::Rule>& IndexAccessToken();

// POST /access_token, both APIs.
const std::vector<httpx::Rule>& StoreAccessToken();

// PUT /access_token/{id}, both APIs.
const std::vector<httpx::Rule>& UpdateAccessToken();

// GET /bouquet, both APIs.
const std::vector<httpx::Rule>& IndexBouquet();

// POST /bouquet, both APIs.
const std::vector<httpx::Rule>& StoreBouquet();

// PUT /bouquet/{id}, both APIs.
const std::vector<httpx::Rule>& UpdateBouquet();

// GET /channel/{id}/recording, both APIs.
const std::vector<httpx::Rule>& IndexRecording();

// GET /channel, both APIs.
const std::vector<httpx::Rule>& IndexChannel();

// POST /channel, both APIs.
const std::vector<httpx::Rule>& StoreChannel();

// PUT /channel/{id}, both APIs.
const std::vector<httpx::Rule>& UpdateChannel();

// POST /channel/{id}/switch-source, both APIs.
const std::vector<httpx::Rule>& SwitchSource();

// POST /api/admin/channel/{id}/watermark.
const std::vector<httpx::Rule>& UploadWatermark();

// POST /epg_source, both APIs.
const std::vector<httpx::Rule>& StoreEpgSource();

// PUT /epg_source/{id}, both APIs.
const std::vector<httpx::Rule>& UpdateEpgSource();

// GET /transcode_profile, both APIs.
const std::vector<httpx::Rule>& IndexTranscodeProfile();

// POST /transcode_profile, both APIs.
const std::vector<httpx::Rule>& StoreTranscodeProfile();

// PUT /transcode_profile/{id}, both APIs.
const std::vector<httpx::Rule>& UpdateTranscodeProfile();

}  // namespace vekplane::http::requests

#endif  // VEKPLANE_HTTP_REQUESTS_CATALOGUE_H_
