#ifndef VEKPLANE_MODULES_STREAM_SERVER_STATUS_H_
#define VEKPLANE_MODULES_STREAM_SERVER_STATUS_H_

// ServerStatusData is one snapshot of MediaMTX: whether it answered, its
// version, every path it lists (PathStatusData: state, viewer readers, byte
// counters and current rates) and the server's ingress and egress. It is
// what GetServerStatusQuery caches under "stream:status", in this JSON form:
//
//   {"reachable", "version", "error", "ingress_bytes", "egress_bytes",
//    "ingress_kbps", "egress_kbps", "paths": {name: path}, "path_order"}
//   path: {"name", "online", "available", "online_since", "source_type",
//          "readers", "inbound_bytes", "outbound_bytes", "inbound_kbps",
//          "outbound_kbps", "tracks"}
//
// Value types; not safe for concurrent mutation.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"

namespace vekplane::modules::stream {

struct PathStatusData {
  std::string Name;
  bool Online = false;     // online (or ready) and available
  bool Available = false;  // available (or ready)
  std::optional<std::string> OnlineSince;  // MediaMTX's time text
  std::string SourceType;                  // "" when the path has no source
  // Readers that count as viewers: the system's own loopback RTSP readers
  // and "hlsSession" readers are left out.
  int64_t Readers = 0;
  int64_t InboundBytes = 0;
  int64_t OutboundBytes = 0;
  int64_t InboundKbps = 0;
  int64_t OutboundKbps = 0;
  std::vector<std::string> Tracks;  // codec names, in MediaMTX's order

  // The keys above in that order; "online_since" null when absent and
  // "tracks" an empty list rather than null.
  Object ToObject() const;
};

struct ServerStatusData {
  // The info call, the paths list and the RTSP sessions list all answered.
  bool Reachable = false;
  std::optional<std::string> Version;
  std::optional<std::string> Error;  // the first failure, when not reachable
  int64_t IngressBytes = 0;  // inbound bytes of the ingest paths
  int64_t EgressBytes = 0;   // outbound bytes to viewers outside the host
  int64_t IngressKbps = 0;
  int64_t EgressKbps = 0;
  std::map<std::string, PathStatusData, std::less<>> Paths;
  std::vector<std::string> PathOrder;  // MediaMTX's listing order

  // The path's status; for a path MediaMTX does not list, a zero status
  // (not online, no readers, counters and rates 0) carrying the name.
  PathStatusData Path(std::string_view name) const;
  // The statuses named by PathOrder that are present, in that order; when
  // none of them is, every status of Paths.
  std::vector<PathStatusData> OrderedPaths() const;
  Object ToObject() const;
};

// The cache form and back (cache::Remember finds these by argument lookup).
// Decoding fails on a value of another shape.
Value ToValue(const ServerStatusData& s);
bool FromValue(const Value& v, ServerStatusData* out);
bool FromValue(const Value& v, PathStatusData* out);

}  // namespace vekplane::modules::stream

#endif  // VEKPLANE_MODULES_STREAM_SERVER_STATUS_H_
