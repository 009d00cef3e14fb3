/*
 * Builds the catalogue handlers' rule lists. Each list is held in a function-local static, so the
 * RuleList is constructed on the first call, once even when several threads make that first call
 * together, and every later call returns the same object. Each entry pairs an attribute with a
 * pipe-separated rule string, and "x.*" means each element of array x. Store and Update lists for
 * one record carry the same bounds and must be changed together. The name given to each list must
 * be unique across the tree and must appear in AllRuleLists.
 */
#include "http/requests/catalogue.h"

namespace vekplane::http::requests {

// per_page is bounded to 1..100, so 101 is refused; the Index lists here all share that bound.
const httpx::RuleList& IndexAccessToken() {
  static const httpx::RuleList rules("IndexAccessToken", {
      {"search", "nullable|string|max:255"},
      {"is_active", "nullable|boolean"},
      {"per_page", "nullable|integer|min:1|max:100"},
  });
  return rules;
}

// A token is optional; when sent it must be 16 to 64 letters or digits that are not already in
// access_tokens.token, so "abc" fails on length. bouquet_ids may hold at most 100 ids (101 fails),
// and each must name a bouquets row, with a miss reported under its index, such as bouquet_ids.0.
const httpx::RuleList& StoreAccessToken() {
  static const httpx::RuleList rules("StoreAccessToken", {
      {"name", "required|string|max:255"},
      {"token", "nullable|string|min:16|max:64|alpha_num|unique:access_tokens,token"},
      {"is_active", "nullable|boolean"},
      {"expires_at", "nullable|date"},
      {"max_sessions", "nullable|integer|min:1|max:1000"},
      {"notes", "nullable|string|max:2000"},
      {"bouquet_ids", "nullable|array|max:100"},
      {"bouquet_ids.*", "integer|exists:bouquets,id"},
  });
  return rules;
}

// This list names no token attribute, so a token sent with an update never reaches the handler;
// expires_at and max_sessions still accept an explicit null.
const httpx::RuleList& UpdateAccessToken() {
  static const httpx::RuleList rules("UpdateAccessToken", {
      {"name", "sometimes|required|string|max:255"},
      {"is_active", "sometimes|boolean"},
      {"expires_at", "sometimes|nullable|date"},
      {"max_sessions", "sometimes|nullable|integer|min:1|max:1000"},
      {"notes", "sometimes|nullable|string|max:2000"},
      {"bouquet_ids", "sometimes|array|max:100"},
      {"bouquet_ids.*", "integer|exists:bouquets,id"},
  });
  return rules;
}

const httpx::RuleList& IndexBouquet() {
  static const httpx::RuleList rules("IndexBouquet", {
      {"search", "nullable|string|max:255"},
      {"per_page", "nullable|integer|min:1|max:100"},
  });
  return rules;
}

// sort_order is bounded to plus or minus 100000, and a bouquet may list up to 1000 channels (1001
// fails), each an existing channels.id.
const httpx::RuleList& StoreBouquet() {
  static const httpx::RuleList rules("StoreBouquet", {
      {"name", "required|string|max:255"},
      {"description", "nullable|string|max:1000"},
      {"sort_order", "nullable|integer|min:-100000|max:100000"},
      {"channel_ids", "nullable|array|max:1000"},
      {"channel_ids.*", "integer|exists:channels,id"},
  });
  return rules;
}

const httpx::RuleList& UpdateBouquet() {
  static const httpx::RuleList rules("UpdateBouquet", {
      {"name", "sometimes|required|string|max:255"},
      {"description", "sometimes|nullable|string|max:1000"},
      {"sort_order", "sometimes|integer|min:-100000|max:100000"},
      {"channel_ids", "sometimes|array|max:1000"},
      {"channel_ids.*", "integer|exists:channels,id"},
  });
  return rules;
}

// Both bounds are optional dates; end is compared with start, so an end earlier than the start is
// refused on end.
const httpx::RuleList& IndexRecording() {
  static const httpx::RuleList rules("IndexRecording", {
      {"start", "nullable|date"},
      {"end", "nullable|date|after:start"},
  });
  return rules;
}

const httpx::RuleList& IndexChannel() {
  static const httpx::RuleList rules("IndexChannel", {
      {"search", "nullable|string|max:255"},
      {"is_enabled", "nullable|boolean"},
      {"source_type", "nullable|integer|in:1,2"},
      {"group", "nullable|string|max:255"},
      {"per_page", "nullable|integer|min:1|max:100"},
  });
  return rules;
}

const httpx::RuleList& StoreChannel() {
  static const httpx::RuleList rules("StoreChannel", {
      {"name", "required|string|max:255"},
      {"slug", "nullable|string|max:64|regex:/^[a-z0-9][a-z0-9-]*$/|unique:channels,slug"},
      {"source_type", "required|integer|in:1,2"},
      {"source_url", R"(required_if:source_type,2|nullable|string|max:2048|regex:/^(rtmps?|rtsps?|srt|udp|rtp|https?|wheps?):\/\/[^\s\'$]+$/i)"},
      {"pull_mode", "nullable|integer|in:1,2,3"},
      {"source_args", R"(nullable|string|max:1024|regex:/^[^\'\n\r;&|`$]*$/|ffmpeg_input_args)"},
      {"backup_source_url", R"(nullable|string|max:2048|regex:/^(rtmps?|rtsps?|srt|udp|rtp|https?|wheps?):\/\/[^\s\'$]+$/i)"},
      {"failover_enabled", "nullable|boolean"},
      {"stream_key", "nullable|string|min:8|max:64|alpha_dash"},
      {"is_enabled", "nullable|boolean"},
      {"is_public", "nullable|boolean"},
      {"on_demand", "nullable|boolean"},
      {"dvr_enabled", "nullable|boolean"},
      {"dvr_retention_hours", "nullable|integer|min:1|max:8760"},
      {"watermark_enabled", "nullable|boolean"},
      {"watermark_position", "nullable|integer|in:1,2,3,4,5"},
      {"watermark_margin", "nullable|integer|min:0|max:500"},
      {"watermark_width_percent", "nullable|integer|min:0|max:100"},
      {"watermark_opacity", "nullable|integer|min:1|max:100"},
      {"group_title", "nullable|string|max:255"},
      {"logo_url", "nullable|url|max:2048"},
      {"epg_id", "nullable|string|max:255"},
      {"sort_order", "nullable|integer|min:-100000|max:100000"},
      {"transcode_profile_ids", "nullable|array|max:8"},
      {"transcode_profile_ids.*", "integer|exists:transcode_profiles,id"},
  });
  return rules;
}

// "{id}" in the slug's unique rule takes the route's id parameter, so the channel being updated
// may keep its own slug while another channel's slug is refused. Unlike in StoreChannel, a slug
// that is sent must have a value. stream_key is not named, so this list cannot change it.
const httpx::RuleList& UpdateChannel() {
  static const httpx::RuleList rules("UpdateChannel", {
      {"name", "sometimes|required|string|max:255"},
      {"slug", "sometimes|required|string|max:64|regex:/^[a-z0-9][a-z0-9-]*$/|unique:channels,slug,{id}"},
      {"source_type", "sometimes|required|integer|in:1,2"},
      {"source_url", R"(sometimes|nullable|string|max:2048|regex:/^(rtmps?|rtsps?|srt|udp|rtp|https?|wheps?):\/\/[^\s\'$]+$/i)"},
      {"pull_mode", "sometimes|integer|in:1,2,3"},
      {"source_args", R"(sometimes|nullable|string|max:1024|regex:/^[^\'\n\r;&|`$]*$/|ffmpeg_input_args)"},
      {"backup_source_url", R"(sometimes|nullable|string|max:2048|regex:/^(rtmps?|rtsps?|srt|udp|rtp|https?|wheps?):\/\/[^\s\'$]+$/i)"},
      {"failover_enabled", "sometimes|boolean"},
      {"is_enabled", "sometimes|boolean"},
      {"is_public", "sometimes|boolean"},
      {"on_demand", "sometimes|boolean"},
      {"dvr_enabled", "sometimes|boolean"},
      {"dvr_retention_hours", "sometimes|integer|min:1|max:8760"},
      {"watermark_enabled", "sometimes|boolean"},
      {"watermark_position", "sometimes|integer|in:1,2,3,4,5"},
      {"watermark_margin", "sometimes|integer|min:0|max:500"},
      {"watermark_width_percent", "sometimes|integer|min:0|max:100"},
      {"watermark_opacity", "sometimes|integer|min:1|max:100"},
      {"group_title", "sometimes|nullable|string|max:255"},
      {"logo_url", "sometimes|nullable|url|max:2048"},
      {"epg_id", "sometimes|nullable|string|max:255"},
      {"sort_order", "sometimes|integer|min:-100000|max:100000"},
      {"transcode_profile_ids", "sometimes|array|max:8"},
      {"transcode_profile_ids.*", "integer|exists:transcode_profiles,id"},
  });
  return rules;
}

// Only 1 or 2 pass; 3 is refused.
const httpx::RuleList& SwitchSource() {
  static const httpx::RuleList rules("SwitchSource", {
      {"source", "required|integer|in:1,2"},
  });
  return rules;
}

const httpx::RuleList& UploadWatermark() {
  static const httpx::RuleList rules("UploadWatermark", {
      {"image", "required|file|mimes:png,jpg,jpeg,webp|max:2048"},
  });
  return rules;
}

const httpx::RuleList& StoreEpgSource() {
  static const httpx::RuleList rules("StoreEpgSource", {
      {"name", "required|string|max:255"},
      {"url", "required|url:http,https|max:2048"},
      {"is_enabled", "nullable|boolean"},
  });
  return rules;
}

const httpx::RuleList& UpdateEpgSource() {
  static const httpx::RuleList rules("UpdateEpgSource", {
      {"name", "sometimes|required|string|max:255"},
      {"url", "sometimes|required|url:http,https|max:2048"},
      {"is_enabled", "sometimes|boolean"},
  });
  return rules;
}

const httpx::RuleList& IndexTranscodeProfile() {
  static const httpx::RuleList rules("IndexTranscodeProfile", {
      {"search", "nullable|string|max:255"},
      {"per_page", "nullable|integer|min:1|max:100"},
  });
  return rules;
}

// A suffix is lower-case letters and digits only ("hd-1" fails, "hd720" passes), may not be wm or
// src, and must be unused in transcode_profiles. preset must be one of the nine listed names, so
// "placebo" fails. extra_args passes the same character regex as a channel's source_args and then
// ffmpeg_output_args.
const httpx::RuleList& StoreTranscodeProfile() {
  static const httpx::RuleList rules("StoreTranscodeProfile", {
      {"name", "required|string|max:255"},
      {"suffix", "required|string|max:32|regex:/^[a-z0-9]+$/|not_in:wm,src|unique:transcode_profiles,suffix"},
      {"video_codec", "nullable|integer|in:1,2,3"},
      {"width", "nullable|integer|min:16|max:7680"},
      {"height", "nullable|integer|min:16|max:4320"},
      {"video_bitrate_kbps", "nullable|integer|min:50|max:100000"},
      {"fps", "nullable|integer|min:1|max:120"},
      {"preset", "nullable|string|in:ultrafast,superfast,veryfast,faster,fast,medium,slow,slower,veryslow"},
      {"audio_codec", "nullable|integer|in:1,2,3"},
      {"audio_bitrate_kbps", "nullable|integer|min:16|max:1024"},
      {"extra_args", R"(nullable|string|max:1024|regex:/^[^\'\n\r;&|`$]*$/|ffmpeg_output_args)"},
  });
  return rules;
}

// The suffix's unique rule excepts the route's "{id}", so a profile keeps its own suffix but
// cannot take another profile's.
const httpx::RuleList& UpdateTranscodeProfile() {
  static const httpx::RuleList rules("UpdateTranscodeProfile", {
      {"name", "sometimes|required|string|max:255"},
      {"suffix", "sometimes|required|string|max:32|regex:/^[a-z0-9]+$/|not_in:wm,src|unique:transcode_profiles,suffix,{id}"},
      {"video_codec", "sometimes|integer|in:1,2,3"},
      {"width", "sometimes|nullable|integer|min:16|max:7680"},
      {"height", "sometimes|nullable|integer|min:16|max:4320"},
      {"video_bitrate_kbps", "sometimes|integer|min:50|max:100000"},
      {"fps", "sometimes|nullable|integer|min:1|max:120"},
      {"preset", "sometimes|string|in:ultrafast,superfast,veryfast,faster,fast,medium,slow,slower,veryslow"},
      {"audio_codec", "sometimes|integer|in:1,2,3"},
      {"audio_bitrate_kbps", "sometimes|integer|min:16|max:1024"},
      {"extra_args", R"(sometimes|nullable|string|max:1024|regex:/^[^\'\n\r;&|`$]*$/|ffmpeg_output_args)"},
  });
  return rules;
}

}  // namespace vekplane::http::requests
