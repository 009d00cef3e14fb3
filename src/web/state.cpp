/*
 * Keeps the per-request State in the request's context slot and works out who the client is and
 * the request's root URL. WithState attaches a record, and StateOf returns it or a per-thread
 * throwaway when none is attached. PeerAddress strips the port and brackets. TrustedPeer, ClientIP
 * and Root ask the process-wide configuration whether that address is a trusted proxy, and only
 * then read the X-Forwarded-* headers.
 */
#include "web/state.h"

#include <memory>

#include "base/text.h"
#include "config/config.h"

namespace vekplane::web {

// A linear scan, so with a repeated name the first pair wins; the pointer points into Values.
const std::string* RouteParams::Find(std::string_view name) const {
  for (const auto& [k, v] : Values) {
    if (k == name) return &v;
  }
  return nullptr;
}

State& WithState(httpd::Request& r, State state) { return r.SetContext(std::move(state)); }

State& StateOf(httpd::Request& r) {
  if (State* s = r.Context<State>()) return *s;
  thread_local State scratch;
  // Reset on each call, so anything written through an earlier detached StateOf on this thread is
  // gone.
  scratch = State();
  return scratch;
}

std::string PeerAddress(std::string_view addr) {
  // The last colon marks the port: "[::1]:5000" is cut to "[::1]" and the trimming below leaves
  // "::1".
  size_t colon = addr.rfind(':');
  if (colon != std::string_view::npos && colon != 0) addr = addr.substr(0, colon);
  while (!addr.empty() && (addr.front() == '[' || addr.front() == ']')) addr.remove_prefix(1);
  while (!addr.empty() && (addr.back() == '[' || addr.back() == ']')) addr.remove_suffix(1);
  return std::string(addr);
}

bool TrustedPeer(const httpd::Request& r) {
  return config::Get()->IsTrustedProxy(PeerAddress(r.RemoteAddr));
}

namespace {

// The first comma-separated item of the header's first field, trimmed.
std::string FirstItem(const httpd::Request& r, std::string_view name) {
  std::string v = r.Header.Get(name);
  std::string_view s = v;
  size_t comma = s.find(',');
  if (comma != std::string_view::npos) s = s.substr(0, comma);
  return std::string(base::TrimSpace(s));
}

}  // namespace

std::string ClientIP(const httpd::Request& r) {
  std::string peer = PeerAddress(r.RemoteAddr);
  std::shared_ptr<const config::Config> cfg = config::Get();
  if (!cfg->IsTrustedProxy(peer)) return peer;
  // Every field of the header counts: proxies may add their own field
  // instead of extending the first one.
  std::vector<std::string> items;
  for (const std::string& field : r.Header.Values("X-Forwarded-For")) {
    for (const std::string& item : base::Split(field, ",")) {
      std::string_view t = base::TrimSpace(item);
      if (!t.empty()) items.emplace_back(t);
    }
  }
  if (items.empty()) return peer;
  for (size_t i = items.size(); i-- > 0;) {
    if (!cfg->IsTrustedProxy(items[i])) return items[i];
  }
  return items.front();
}

std::string Root(const httpd::Request& r) {
  std::string scheme = r.TLS ? "https" : "http";
  std::string host = r.Host;
  if (TrustedPeer(r)) {
    std::string proto = FirstItem(r, "X-Forwarded-Proto");
    if (!proto.empty()) scheme = proto;
    std::string fwd = FirstItem(r, "X-Forwarded-Host");
    if (!fwd.empty()) host = fwd;
  }
  return scheme + "://" + host;
}

bool ExpectsJSON(const httpd::Request& r) {
  // A prefix test, so "/api" and "/apis/x" do not match.
  if (r.Path.rfind("/api/", 0) == 0) return true;
  std::string accept = r.Header.Get("Accept");
  std::string_view first = accept;
  size_t comma = first.find(',');
  if (comma != std::string_view::npos) first = first.substr(0, comma);
  size_t semi = first.find(';');
  if (semi != std::string_view::npos) first = first.substr(0, semi);
  first = base::TrimSpace(first);
  return first.find("/json") != std::string_view::npos ||
         first.find("+json") != std::string_view::npos;
}

}  // namespace vekplane::web
