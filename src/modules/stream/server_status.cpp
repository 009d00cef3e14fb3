/*
 * Converts server and path snapshots to the Object form the cache stores, and reads that form back
 * strictly. It also looks up one path and lists all paths in the snapshot's recorded order.
 * ToObject and ToValue write every field under snake_case keys. The FromValue overloads treat
 * absent or null members as defaults but reject any member of the wrong kind, so a bad cache entry
 * yields false instead of a half-filled snapshot.
 */
#include "modules/stream/server_status.h"

#include "modules/stream/loose.h"

namespace vekplane::modules::stream {

namespace {

// Strict readers of the cached form: a member of the wrong kind makes the
// whole entry unreadable, so the query builds a fresh snapshot instead.
bool readBool(const Map& m, std::string_view key, bool* out) {
  const Value* v = field(m, key);
  // An absent or null member leaves *out at its default and still succeeds; only a present value
  // of another kind fails.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_bool()) return false;
  *out = *v->if_bool();
  return true;
}

bool readInt(const Map& m, std::string_view key, int64_t* out) {
  const Value* v = field(m, key);
  if (v == nullptr || v->is_null()) return true;
  // Both integer and double encodings are accepted. wholeNum truncates a double and holds it
  // within the int64 range.
  if (!v->is_double() && !v->is_int()) return false;
  *out = wholeNum(v);
  return true;
}

bool readText(const Map& m, std::string_view key, std::string* out) {
  const Value* v = field(m, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = *v->if_string();
  return true;
}

bool readOptText(const Map& m, std::string_view key, std::optional<std::string>* out) {
  const Value* v = field(m, key);
  // Unlike readText, absence resets the optional, so a missing online_since or version reads as
  // none.
  if (v == nullptr || v->is_null()) {
    out->reset();
    return true;
  }
  if (!v->is_string()) return false;
  *out = *v->if_string();
  return true;
}

bool readTexts(const Map& m, std::string_view key, std::vector<std::string>* out) {
  const Value* v = field(m, key);
  if (v == nullptr || v->is_null()) return true;
  const List* l = v->if_list();
  if (l == nullptr) return false;
  // The vector is cleared only once the member is known to be a list. If a non-text element then
  // fails the read, the caller discards the partly filled vector along with its local.
  out->clear();
  for (const Value& e : *l) {
    if (!e.is_string()) return false;
    out->push_back(*e.if_string());
  }
  return true;
}

}  // namespace

Object PathStatusData::ToObject() const {
  List tracks(Tracks.begin(), Tracks.end());
  return Obj({"name", Name, "online", Online, "available", Available, "online_since", OnlineSince,
              "source_type", SourceType, "readers", Readers, "inbound_bytes", InboundBytes,
              "outbound_bytes", OutboundBytes, "inbound_kbps", InboundKbps, "outbound_kbps",
              OutboundKbps, "tracks", std::move(tracks)});
}

// A path missing from the snapshot comes back as a zero PathStatusData carrying only the asked
// name, so callers need no presence check.
PathStatusData ServerStatusData::Path(std::string_view name) const {
  auto it = Paths.find(name);
  if (it != Paths.end()) return it->second;
  PathStatusData zero;
  zero.Name = std::string(name);
  return zero;
}

std::vector<PathStatusData> ServerStatusData::OrderedPaths() const {
  std::vector<PathStatusData> out;
  for (const std::string& name : PathOrder) {
    auto it = Paths.find(name);
    if (it != Paths.end()) out.push_back(it->second);
  }
  // When PathOrder names none of the paths (for example when it is empty), the map's own key order
  // is used instead.
  if (out.empty()) {
    for (const auto& [name, p] : Paths) out.push_back(p);
  }
  return out;
}

Object ServerStatusData::ToObject() const {
  Object paths;
  for (const auto& [name, p] : Paths) paths.Set(name, p.ToObject());
  List order(PathOrder.begin(), PathOrder.end());
  return Obj({"reachable", Reachable, "version", Version, "error", Error, "ingress_bytes",
              IngressBytes, "egress_bytes", EgressBytes, "ingress_kbps", IngressKbps, "egress_kbps",
              EgressKbps, "paths", std::move(paths), "path_order", std::move(order)});
}

Value ToValue(const ServerStatusData& s) { return s.ToObject(); }

bool FromValue(const Value& v, PathStatusData* out) {
  const Map* m = v.if_map();
  if (m == nullptr) return false;
  PathStatusData p;
  bool ok = readText(*m, "name", &p.Name) && readBool(*m, "online", &p.Online) &&
            readBool(*m, "available", &p.Available) && readOptText(*m, "online_since", &p.OnlineSince) &&
            readText(*m, "source_type", &p.SourceType) && readInt(*m, "readers", &p.Readers) &&
            readInt(*m, "inbound_bytes", &p.InboundBytes) && readInt(*m, "outbound_bytes", &p.OutboundBytes) &&
            readInt(*m, "inbound_kbps", &p.InboundKbps) && readInt(*m, "outbound_kbps", &p.OutboundKbps) &&
            readTexts(*m, "tracks", &p.Tracks);
  // Parsing goes into a local, so *out is untouched on any failure.
  if (!ok) return false;
  *out = std::move(p);
  return true;
}

bool FromValue(const Value& v, ServerStatusData* out) {
  const Map* m = v.if_map();
  if (m == nullptr) return false;
  ServerStatusData s;
  bool ok = readBool(*m, "reachable", &s.Reachable) && readOptText(*m, "version", &s.Version) &&
            readOptText(*m, "error", &s.Error) && readInt(*m, "ingress_bytes", &s.IngressBytes) &&
            readInt(*m, "egress_bytes", &s.EgressBytes) && readInt(*m, "ingress_kbps", &s.IngressKbps) &&
            readInt(*m, "egress_kbps", &s.EgressKbps) && readTexts(*m, "path_order", &s.PathOrder);
  if (!ok) return false;
  if (const Value* paths = field(*m, "paths"); paths != nullptr && !paths->is_null()) {
    const Map* pm = paths->if_map();
    if (pm == nullptr) return false;
    for (const auto& [name, pv] : *pm) {
      // Each nested path must parse as well; one bad entry rejects the whole snapshot.
      if (!FromValue(pv, &s.Paths[name])) return false;
    }
  }
  *out = std::move(s);
  return true;
}

}  // namespace vekplane::modules::stream
